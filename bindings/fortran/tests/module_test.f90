! Known answers through the explicit interfaces of module velk.
program module_test
   use, intrinsic :: iso_c_binding, only: c_float, c_int
   use, intrinsic :: ieee_arithmetic, only: ieee_is_nan
   use velk
   implicit none
   integer :: failures = 0
   integer(c_int), parameter :: n = 3
   real(c_float), parameter :: r12 = 0.5, r13 = 0.3, r23 = 0.2
   real(c_float) :: cor(n, n), adj(n, n), weight(3), ring(4, 4), cc(4), sumw(4)
   integer(c_int) :: from(3), to(3), degree(4), rule, one(1) = [1]
   logical :: removed(n, n)

   ! tolerance(0.5, 0.3, 0.2) under each rule, and an unknown rule code.
   call check_near('mean', velk_tolerance(r12, r13, r23, VELK_RULE_MEAN), 0.6766003)
   call check_near('min', velk_tolerance(r12, r13, r23, VELK_RULE_MIN), 0.3026137)
   call check_near('max', velk_tolerance(r12, r13, r23, VELK_RULE_MAX), 0.9415131)
   call check('rule 9 gives NaN', ieee_is_nan(velk_tolerance(r12, r13, r23, 9_c_int)))

   ! cor(1,2) = 0.05, cor(1,3) = 0.8, cor(2,3) = 0.7; the cells below the
   ! diagonal hold other values, which the library must not read.
   cor = reshape([1.0, -9.0, -9.0, 0.05, 1.0, -9.0, 0.8, 0.7, 1.0], [n, n])
   do rule = VELK_RULE_MEAN, VELK_RULE_MAX
      adj = 1.0
      call velk_prune(cor, adj, n, one, 1_c_int, rule)
      removed = .false.
      removed(1, 2) = .true.
      removed(2, 1) = .true.
      if (rule == VELK_RULE_MAX) removed = .true.
      removed(1, 1) = .false.
      removed(2, 2) = .false.
      removed(3, 3) = .false.
      call check('prune: removed cells are 0, the others 1', all((adj == 0.0) .eqv. removed) &
                 .and. all(adj == 0.0 .or. adj == 1.0))
   end do

   call velk_getedgelist(cor, n, from, to, weight)
   call check('edge list pairs', all(from == [1, 1, 2]) .and. all(to == [2, 3, 3]))
   call check('edge list weights', all(weight == [0.05_c_float, 0.8_c_float, 0.7_c_float]))

   ! Links 1-2, 1-3, 2-3 and 3-4.
   ring = 0.0
   ring(1, 2) = 1.0; ring(1, 3) = 1.0; ring(2, 3) = 1.0; ring(3, 4) = 1.0
   ring = ring + transpose(ring)
   sumw = 0.0
   call velk_localcc(ring, 4_c_int, cc, sumw, degree)
   call check('degree', all(degree == [2, 2, 3, 1]))
   call check('sumw', all(sumw == [2.0, 2.0, 2.0, 0.0]))
   call check('cc', all(cc(1:3) == [1.0_c_float, 1.0_c_float, 1.0_c_float/3.0_c_float]) &
              .and. ieee_is_nan(cc(4)))

   if (failures > 0) error stop 1
   print '(a)', 'module_test: all checks passed'

contains

   subroutine check(what, ok)
      character(*), intent(in) :: what
      logical, intent(in) :: ok
      if (.not. ok) then
         print '(2a)', 'FAILED: ', what
         failures = failures + 1
      end if
   end subroutine check

   subroutine check_near(what, got, want)
      character(*), intent(in) :: what
      real(c_float), intent(in) :: got
      real, intent(in) :: want
      call check(what, abs(got - want) <= 1.0e-6)
   end subroutine check_near
end program module_test
