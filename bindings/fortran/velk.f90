! velk.f90: Fortran interfaces to the VELK library.
!
! `use velk` gives explicit interfaces to the library's four routines, so the
! compiler checks every call. The routines take every argument by reference,
! as Fortran does; reals are real(c_float) (32-bit) and integers
! integer(c_int) (32-bit). Matrices are n x n and column major, exactly as a
! Fortran array cor(n, n) is stored, and nodes are numbered from 1.
!
!   velk_tolerance(rxy, rxz, ryz, rule)        tolerance of one triplet
!   velk_prune(cor, adj, n, xlist, nx, rule)   zero the links of adj that the
!                                              triplets of first nodes xlist remove
!   velk_getedgelist(cor, n, from, to, weight) upper triangle as a list of
!                                              n*(n-1)/2 links
!   velk_localcc(adj, n, cc, sumw, degree)     per-node clustering coefficient,
!                                              neighbour-value sum and degree
!
! Rule codes are VELK_RULE_MEAN, VELK_RULE_MIN and VELK_RULE_MAX, as in
! include/velk.h, which documents each routine in full. Compile this file
! with the program and link with -lVELK, e.g.  gfortran velk.f90 prog.f90 -lVELK
module velk
   use, intrinsic :: iso_c_binding, only: c_float, c_int
   implicit none
   private

   public :: velk_tolerance, velk_prune, velk_getedgelist, velk_localcc
   public :: VELK_RULE_MEAN, VELK_RULE_MIN, VELK_RULE_MAX

   ! The tolerance rule codes, as velk.h defines them.
   integer(c_int), parameter :: VELK_RULE_MEAN = 1_c_int
   integer(c_int), parameter :: VELK_RULE_MIN = 2_c_int
   integer(c_int), parameter :: VELK_RULE_MAX = 3_c_int

   interface
      ! Tolerance of the triplet x, y, z from the correlations of x-y, x-z
      ! and y-z, in that order; NaN for a rule code other than 1, 2, 3.
      function velk_tolerance(rxy, rxz, ryz, toltype) result(t) bind(C, name="tolerance_")
         import :: c_float, c_int
         real(c_float), intent(in) :: rxy, rxz, ryz
         integer(c_int), intent(in) :: toltype
         real(c_float) :: t
      end function velk_tolerance

      ! Visits every triplet x < y < z whose smallest node x is listed and
      ! stores 0.0 into both cells of each link it removes. Only the upper
      ! triangle of cor is read; adj is only written, so cells that no
      ! removal touches keep the caller's values (e.g. a copy of cor).
      subroutine velk_prune(cor, adj, n, xlist, nx, toltype) bind(C, name="velk_")
         import :: c_float, c_int
         integer(c_int), intent(in) :: n, nx, toltype
         real(c_float), intent(in) :: cor(n, n)
         real(c_float), intent(inout) :: adj(n, n)
         integer(c_int), intent(in) :: xlist(nx)
      end subroutine velk_prune

      ! Entry p is (from(p), to(p), weight(p)) = (i, j, cor(i, j)) for the
      ! pairs i < j taken row by row; the arrays hold n*(n-1)/2 entries.
      subroutine velk_getedgelist(cor, n, from, to, weight) bind(C, name="getedgelist_")
         import :: c_float, c_int
         integer(c_int), intent(in) :: n
         real(c_float), intent(in) :: cor(n, n)
         integer(c_int), intent(out) :: from(*), to(*)
         real(c_float), intent(out) :: weight(*)
      end subroutine velk_getedgelist

      ! For each node: degree, the sum of adj over ordered pairs of its
      ! neighbours and cc = sumw / (degree * (degree - 1)). sumw keeps the
      ! caller's value for a node with fewer than two neighbours.
      subroutine velk_localcc(adj, n, cc, sumw, degree) bind(C, name="localcc_")
         import :: c_float, c_int
         integer(c_int), intent(in) :: n
         real(c_float), intent(in) :: adj(n, n)
         real(c_float), intent(out) :: cc(n)
         real(c_float), intent(inout) :: sumw(n)
         integer(c_int), intent(out) :: degree(n)
      end subroutine velk_localcc
   end interface
end module velk
