/* Helpers shared by units of the library; not exported. */
#ifndef TESK_INTERNAL_H
#define TESK_INTERNAL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Factors the packed covariance matrix chol of order n in place (dpptrf,
 * lower triangle) and reports a matrix that is not positive definite to the
 * host's xerror_ at the fatal level. Returns dpptrf's info. */
int tesk_factor_covariance(const int *n, double *chol);

#ifdef __cplusplus
}
#endif

#endif /* TESK_INTERNAL_H */
