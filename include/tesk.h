/* tesk: routines for two-dimensional geostatistics.
 *
 * Every argument is passed by address. Integers are 4-byte (int), reals are
 * 8-byte (double) except in kvvariogrm_, whose inputs and work arrays are
 * 4-byte (float). Arrays are owned by the caller, indexed from 1 in the
 * documentation, and matrices are stored column by column. Symmetric and
 * triangular matrices of order n are packed lower triangles of n(n+1)/2
 * values. Nothing is validated: each routine documents the limits its caller
 * must respect. */
#ifndef TESK_H
#define TESK_H

#include <stddef.h>

/* The library's own routines are exported; everything else in it is hidden. */
#if defined(__GNUC__)
#define TESK_API __attribute__((visibility("default")))
#else
#define TESK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Variogram estimation ------------------------------------------------ */

/* Smallest and largest distance between two points: drange[0], drange[1]. */
TESK_API void KV_rangedist2(const double *x, const double *y, const int *n,
                            double *drange);

/* Variogram cloud: counts the pairs i < j within maxdist (and, for
 * angtol < 90, within angtol degrees of the azimuth and bandwidth of its
 * line) into *npairs; with *store > 0 also lists them in dist, ipair, jpair. */
TESK_API void kvvgcloud_(const double *x, const double *y, const int *n,
                         const double *azimuth, const double *angtol,
                         const double *maxdist, const double *bandwidth,
                         double *dist, int *ipair, int *jpair, int *npairs,
                         const int *store);

/* Binned experimental variograms for ndirs directions and nvgrams
 * variograms at once; results have (nlags+2)*ndirs*nvgrams elements, lag
 * class fastest, then variogram, then direction. */
TESK_API void kvvariogrm_(const int *n, const float *x, const float *y,
                          const float *datavals, const float *trimlow,
                          const float *trimhigh, const int *nlags,
                          const float *lagsize, float *lagtol, const int *ndirs,
                          const float *azimuth, const float *angtol,
                          const float *bandwidth, const int *nvgrams,
                          const int *tailstart, const int *headstart,
                          const int *vgtype, double *npairs, double *meandist,
                          double *vgvalue, double *tailmean, double *headmean,
                          double *tailvar, double *headvar, float *dircos,
                          float *dirsin, float *tolcos, const int *robust);

/* ---- Kriging ------------------------------------------------------------- */

/* Squared distance between two points under geometric anisotropy. */
TESK_API double kvanisdist2_(const double *x1, const double *y1,
                             const double *x2, const double *y2,
                             const double *angle, const double *ratio);

/* Replaces squared distances, in place, by covariances from the table
 * covtab = (step h, C(0), C(h), C(2h), ...). */
TESK_API void kvinterpcov_(double *dist2, const int *ndist,
                           const double *covtab, const int *ntab);

/* Packed covariance matrix of a point set, overwritten by its Cholesky
 * factor; reports a matrix that is not positive definite to the host. */
TESK_API void kvcholcov_(const double *x, const double *y, const int *n,
                         double *chol, const double *angle, const double *ratio,
                         const double *covtab, const int *ntab);

/* Trend design matrix (n x nterms) of a point set. */
TESK_API void kvfmat_(const double *x, const double *y, const int *n,
                      const int *powers, const int *nterms,
                      const double *xrange, const double *yrange, double *fmat,
                      double *xs, double *ys);

/* base raised to a whole power by repeated multiplication; exponent <= 0
 * gives 1. */
TESK_API double kvpowern_(const double *base, const int *exponent);

/* Maps a point onto [-1, 1] x [-1, 1] by an x range and a y range. */
TESK_API void kvscale11_(const double *xp, const double *yp,
                         const double *xrange, const double *yrange, double *xs,
                         double *ys);

/* Universal kriging fit: GLS trend coefficients and what prediction needs. */
TESK_API void kvukrige_(const double *x, const double *y, const double *z,
                        const int *n, const int *powers, const int *nterms,
                        const double *xrange, const double *yrange,
                        const double *azimuth, const double *ratio,
                        const double *covtab, const int *ntab, double *beta,
                        double *resid, double *kinvres, double *linvres,
                        double *chol, double *linvf, double *fmat, double *qr,
                        double *work, const int *nwork);

/* Kriging predictions and standard errors at new locations, from a fit. */
TESK_API void kvpredkrige_(
    const double *x, const double *y, const int *n, const int *powers,
    const int *nterms, const double *xrange, const double *yrange,
    const double *azimuth, const double *ratio, const double *covtab,
    const int *ntab, const double *chol, const double *linvf,
    const double *kinvres, const double *qr, const double *beta,
    const double *xnew, const double *ynew, const int *nnew, double *pred,
    double *se, double *cnew, double *linvc, double *fnew);

/* ---- Simulation ---------------------------------------------------------- */

/* Gaussian random field at the points: z (standard normal deviates) becomes
 * L*z, L the Cholesky factor of the points' covariance matrix. */
TESK_API void KV_rfsim(const double *x, const double *y, double *z,
                       const int *n, const double *covtab, const int *ntab);

/* KV_rfsim's core, with the packed scratch matrix chol[n(n+1)/2]. */
TESK_API void kvrfsimchol_(const double *x, const double *y, double *z,
                           const int *n, const double *covtab, const int *ntab,
                           double *chol);

/* ---- Linear-algebra routines exported under their own names ------------- */

void dgels_(const char *trans, const int *m, const int *n, const int *nrhs,
            double *a, const int *lda, double *b, const int *ldb, double *work,
            const int *lwork, int *info, size_t trans_len);

void dtpmv_(const char *uplo, const char *trans, const char *diag, const int *n,
            const double *ap, double *x, const int *incx, size_t uplo_len,
            size_t trans_len, size_t diag_len);

/* ---- Services the host provides (resolved from the loading process) ----- */

/* Zero-filled storage for count elements of size bytes, reclaimed by the
 * host after the call into the library ends. */
void *S_alloc(int count, int size);

/* Error report; at level 2 the host abandons the call into the library. */
void xerror_(const char *message, const int *length, const int *number,
             const int *level, size_t message_len);

/* Linear-algebra error hook: routine name and invalid argument position. */
void xerbla_(const char *name, const int *position, size_t name_len);

#ifdef __cplusplus
}
#endif

#endif /* TESK_H */
