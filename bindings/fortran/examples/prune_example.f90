! Prunes a three-node correlation network with the mean rule.
program prune_example
   use, intrinsic :: iso_c_binding, only: c_float, c_int
   use velk
   implicit none
   integer(c_int), parameter :: n = 3
   real(c_float) :: cor(n, n), adj(n, n)
   integer(c_int) :: xlist(n - 2), i

   ! Nodes 1 and 3, and 2 and 3, are strongly correlated; 1 and 2 barely.
   cor = reshape([1.0, 0.05, 0.8, &
                  0.05, 1.0, 0.7, &
                  0.8, 0.7, 1.0], [n, n])
   print '(a, f9.6)', 'tolerance of the triplet (mean rule):', &
      velk_tolerance(cor(1, 2), cor(1, 3), cor(2, 3), VELK_RULE_MEAN)

   adj = cor                      ! surviving links keep their correlation
   xlist = [(i, i=1, n - 2)]      ! first nodes 1 .. n-2: every triplet
   call velk_prune(cor, adj, n, xlist, size(xlist, kind=c_int), VELK_RULE_MEAN)
   do i = 1, n
      print '(3f6.2)', adj(i, :)
   end do
end program prune_example
