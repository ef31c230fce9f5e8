/* Helpers shared by units of the library; not exported. */
#ifndef TESK_INTERNAL_H
#define TESK_INTERNAL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Squared anisotropic distance of a separation (dx, dy), with ca, sa the
 * cosine and sine of the anisotropy angle: kvanisdist2_'s arithmetic, step
 * for step (the kriging tests hold the two to the same bits), for loops
 * that form the cosine and sine once instead of once per pair. */
static inline double tesk_anisotropic_distance2(double dx, double dy, double ca,
                                                double sa, double ratio) {
  const double along = dx * ca + dy * sa;
  const double across = (dx * (-sa) + dy * ca) * ratio;
  return along * along + across * across;
}

/* Factors the packed covariance matrix chol of order n in place (dpptrf,
 * lower triangle) and reports a matrix that is not positive definite to the
 * host's xerror_ at the fatal level. Returns dpptrf's info. */
int tesk_factor_covariance(const int *n, double *chol);

#ifdef __cplusplus
}
#endif

#endif /* TESK_INTERNAL_H */
