/* Registration of the library's routines for .C, the one routine that .C
 * cannot call directly, and the header's rule codes for the R code. */
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "velk.h"

/* .C discards a function's return value, so tolerance_ is reached through
 * this loop, which also evaluates m triplets in one call. */
static void velk_r_tolerance(const float* rxy, const float* rxz, const float* ryz, const int* rule,
                             const int* m, float* out) {
  for (int k = 0; k < *m; ++k) out[k] = tolerance_(rxy + k, rxz + k, ryz + k, rule);
}

/* The tolerance rule codes of velk.h, in the order mean, min, max. */
static void velk_r_rule_codes(int* codes) {
  codes[0] = VELK_RULE_MEAN;
  codes[1] = VELK_RULE_MIN;
  codes[2] = VELK_RULE_MAX;
}

static R_NativePrimitiveArgType rule_codes_types[] = {INTSXP};
static R_NativePrimitiveArgType tolerance_types[] = {SINGLESXP, SINGLESXP, SINGLESXP,
                                                     INTSXP,    INTSXP,    SINGLESXP};
static R_NativePrimitiveArgType prune_types[] = {SINGLESXP, SINGLESXP, INTSXP,
                                                 INTSXP,    INTSXP,    INTSXP};
static R_NativePrimitiveArgType edgelist_types[] = {SINGLESXP, INTSXP, INTSXP, INTSXP, SINGLESXP};
static R_NativePrimitiveArgType localcc_types[] = {SINGLESXP, INTSXP, SINGLESXP, SINGLESXP, INTSXP};

static const R_CMethodDef c_methods[] = {
    {"velk_r_rule_codes", (DL_FUNC)&velk_r_rule_codes, 1, rule_codes_types},
    {"velk_r_tolerance", (DL_FUNC)&velk_r_tolerance, 6, tolerance_types},
    {"velk_", (DL_FUNC)&velk_, 6, prune_types},
    {"getedgelist_", (DL_FUNC)&getedgelist_, 5, edgelist_types},
    {"localcc_", (DL_FUNC)&localcc_, 5, localcc_types},
    {NULL, NULL, 0, NULL}};

void R_init_velk(DllInfo* dll) {
  R_registerRoutines(dll, c_methods, NULL, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}
