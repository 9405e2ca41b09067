! Calls the library by its plain names with no interface at all, as a
! Fortran 77 style program does: with the compiler's default convention,
! `call velk(...)` reaches velk_ and the real function tolerance reaches
! tolerance_, every argument passed by reference. Default integer and real
! must be 32-bit (no -fdefault-integer-8 or -fdefault-real-8).
program plain_names
   implicit none
   real :: tolerance
   external :: velk, getedgelist, localcc
   integer :: n, nx, rule, xlist(1), from(3), to(3), degree(3), failures
   real :: cor(3, 3), adj(3, 3), weight(3), cc(3), sumw(3)

   failures = 0
   if (abs(tolerance(0.5, 0.3, 0.2, 1) - 0.6766003) > 1.0e-6) call fail('tolerance, mean')
   if (abs(tolerance(0.5, 0.3, 0.2, 3) - 0.9415131) > 1.0e-6) call fail('tolerance, max')

   n = 3
   nx = 1
   xlist(1) = 1
   cor = reshape([1.0, 0.05, 0.8, 0.05, 1.0, 0.7, 0.8, 0.7, 1.0], [3, 3])
   adj = 1.0
   rule = 2
   call velk(cor, adj, n, xlist, nx, rule)
   if (adj(1, 2) /= 0.0 .or. adj(2, 1) /= 0.0) call fail('prune, min: link 1-2 removed')
   if (count(adj == 0.0) /= 2) call fail('prune, min: only link 1-2 removed')

   call getedgelist(cor, n, from, to, weight)
   if (any(from /= [1, 1, 2]) .or. any(to /= [2, 3, 3])) call fail('edge list pairs')
   if (any(weight /= [0.05, 0.8, 0.7])) call fail('edge list weights')

   ! The pruned network 1-3, 2-3: node 3 has two unlinked neighbours.
   sumw = 0.0
   call localcc(adj - reshape([1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0], [3, 3]), &
                n, cc, sumw, degree)
   if (any(degree /= [1, 1, 2])) call fail('degree')
   if (sumw(3) /= 0.0 .or. cc(3) /= 0.0) call fail('clustering of node 3')

   if (failures > 0) error stop 1
   print '(a)', 'plain_names: all checks passed'

contains

   subroutine fail(what)
      character(*), intent(in) :: what
      print '(2a)', 'FAILED: ', what
      failures = failures + 1
   end subroutine fail
end program plain_names
