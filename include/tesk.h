/* tesk: routines for two-dimensional geostatistics.
 *
 * Every argument is passed by address. Integers are 4-byte (int), reals are
 * 8-byte (double) except in kvvariogrm_, whose inputs and work arrays are
 * 4-byte (float). Arrays are owned by the caller, indexed from 1 in the
 * documentation, and matrices are stored column by column. Symmetric and
 * triangular matrices of order n are packed lower triangles of n(n+1)/2
 * values. Nothing is validated: each routine documents the limits its caller
 * must respect.
 *
 * Each routine's arguments are listed in order as
 *   name    (in|out|in/out|work)  type[length]  meaning; limits.
 * "in" arguments are only read, "out" arguments only written (their content
 * on entry is not used), "work" arrays are scratch whose content on return
 * means nothing to the caller. An array must hold at least the stated number
 * of elements; no routine reads or writes beyond it. Azimuths are in degrees
 * clockwise from north (the positive y axis). */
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

/* Smallest and largest distance between two points: drange[0], drange[1].
 *
 *   x       (in)   double[n]  x coordinates of the points
 *   y       (in)   double[n]  y coordinates of the points
 *   n       (in)   int        number of points; with n < 2 no point is read
 *                             and both results are NaN
 *   drange  (out)  double[2]  (1) smallest and (2) largest distance over
 *                             all pairs of points; both NaN when the
 *                             distance of some pair is not a number
 * Reports nothing. */
TESK_API void KV_rangedist2(const double *x, const double *y, const int *n,
                            double *drange);

/* Variogram cloud: counts the pairs i < j within maxdist (and, for
 * angtol < 90, within angtol degrees of the azimuth and bandwidth of its
 * line) into *npairs; with *store > 0 also lists them in dist, ipair, jpair.
 *
 *   x          (in)   double[n]  x coordinates of the points
 *   y          (in)   double[n]  y coordinates of the points
 *   n          (in)   int        number of points; 0 or 1 gives no pair
 *   azimuth    (in)   double     direction of the cloud
 *   angtol     (in)   double     angular tolerance in degrees; 90 or more
 *                                accepts every direction and ignores the
 *                                bandwidth
 *   maxdist    (in)   double     largest distance of a pair (its magnitude)
 *   bandwidth  (in)   double     largest perpendicular offset of a pair from
 *                                the direction line (for angtol < 90)
 *   dist       (out)  double[npairs]  distance of each accepted pair
 *   ipair      (out)  int[npairs]     number (from 1) of its first point
 *   jpair      (out)  int[npairs]     number of its second point, > ipair
 *   npairs     (out)  int        number of accepted pairs (at most
 *                                n(n-1)/2, saturating at INT_MAX)
 *   store      (in)   int        > 0: list the pairs in dist, ipair and
 *                                jpair, which must have room for every
 *                                accepted pair; <= 0: count only, the three
 *                                arrays are not touched
 * Call with store = 0 to count, size the arrays by npairs, and call again
 * with the same inputs and store = 1 for the same pairs in the same order.
 * Reports nothing. */
TESK_API void kvvgcloud_(const double *x, const double *y, const int *n,
                         const double *azimuth, const double *angtol,
                         const double *maxdist, const double *bandwidth,
                         double *dist, int *ipair, int *jpair, int *npairs,
                         const int *store);

/* Binned experimental variograms for ndirs directions and nvgrams
 * variograms at once; results have (nlags+2)*ndirs*nvgrams elements, lag
 * class fastest, then variogram, then direction.
 *
 * With B = (nlags+2)*ndirs*nvgrams, the result element of lag class l
 * (1..nlags+2), variogram v and direction d is (nlags+2)*((d-1)*nvgrams +
 * (v-1)) + l. Lag class 1 is the zero lag (separations up to 1e-5, self-pairs
 * included), class k+2 the separations nearest to k*lagsize and within
 * lagtol of it, k = 0..nlags.
 *
 *   n          (in)      int        number of points
 *   x          (in)      float[n]   x coordinates
 *   y          (in)      float[n]   y coordinates
 *   datavals   (in)      float[*]   values of every variable; variable s
 *                                   (a start position) has its value at
 *                                   point p in datavals(s + p - 1)
 *   trimlow    (in)      float      values below it are not used
 *   trimhigh   (in)      float      values at or above it are not used
 *   nlags      (in)      int        number of lags; >= 0
 *   lagsize    (in)      float      lag separation distance; >= 0 (0 keeps
 *                                   only coincident points)
 *   lagtol     (in/out)  float      lag tolerance; a value <= 0 is replaced
 *                                   by lagsize/2 and written back
 *   ndirs      (in)      int        number of directions
 *   azimuth    (in)      float[ndirs]  azimuth of each direction
 *   angtol     (in)      float[ndirs]  angular half-tolerance in degrees;
 *                                   <= 0 means 45; above 90 makes the
 *                                   direction two-way (each pair used in
 *                                   both orientations)
 *   bandwidth  (in)      float[ndirs]  largest perpendicular offset of a
 *                                   pair from the direction's line
 *   nvgrams    (in)      int        number of variograms
 *   tailstart  (in)      int[nvgrams]  start position of the variable read
 *                                   at the tail; 1 <= s and
 *                                   s + n - 1 <= length of datavals
 *   headstart  (in)      int[nvgrams]  start position of the variable read
 *                                   at the head; the same limits
 *   vgtype     (in)      int[nvgrams]  estimator type: 1 semivariogram,
 *                                   2 cross-semivariogram, 3 covariance,
 *                                   4 correlogram, 5 general relative,
 *                                   6 pairwise relative, 7 of logarithms,
 *                                   8 semirodogram, 9 semimadogram; 10 and
 *                                   above the semivariogram; 0 and below
 *                                   nothing (all results 0)
 *   npairs     (out)     double[B]  number of contributions per element
 *   meandist   (out)     double[B]  mean separation distance
 *   vgvalue    (out)     double[B]  the estimate of the variogram's type
 *   tailmean   (out)     double[B]  mean of the tail values
 *   headmean   (out)     double[B]  mean of the head values
 *   tailvar    (out)     double[B]  variance of the tail values (type 4;
 *                                   0 for the other types)
 *   headvar    (out)     double[B]  variance of the head values (type 4)
 *   dircos     (work)    float[ndirs]  cosine of each direction's angle
 *   dirsin     (work)    float[ndirs]  sine of each direction's angle
 *   tolcos     (work)    float[ndirs]  cosine of each angular tolerance
 *   robust     (in)      int        0 or 1; 1 selects the robust
 *                                   (Cressie-Hawkins) estimate for type 1
 * An element without contributions is 0 in all seven result arrays; with
 * B = 0 only lagtol and the work arrays are written. Reports nothing. */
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

/* Squared distance between two points under geometric anisotropy.
 *
 *   x1, y1  (in)  double  the first point
 *   x2, y2  (in)  double  the second point
 *   angle   (in)  double  direction of the along-axis, radians anticlockwise
 *                         from the positive x axis
 *   ratio   (in)  double  factor on the component across that direction
 * Returns u*u + v*v with u the component of the separation along the
 * direction and v = ratio * the component across it; never negative, and
 * infinite for points too far apart. */
TESK_API double kvanisdist2_(const double *x1, const double *y1,
                             const double *x2, const double *y2,
                             const double *angle, const double *ratio);

/* Replaces squared distances, in place, by covariances from the table
 * covtab = (step h, C(0), C(h), C(2h), ...).
 *
 *   dist2   (in/out)  double[ndist]  on entry squared distances, on return
 *                                    the covariance for each: the line
 *                                    through the two table points from the
 *                                    nearest step on; 0 from (ntab - 2.5)*h
 *                                    on, and for a value that is negative,
 *                                    infinite or not a number
 *   ndist   (in)      int            number of values; <= 0 changes nothing
 *   covtab  (in)      double[ntab]   (1) the step h, > 0; (2) C(0);
 *                                    (k+2) C(k*h), k = 1..ntab-2
 *   ntab    (in)      int            number of table entries; <= 2 makes
 *                                    every covariance 0 */
TESK_API void kvinterpcov_(double *dist2, const int *ndist,
                           const double *covtab, const int *ntab);

/* Packed covariance matrix of a point set, overwritten by its Cholesky
 * factor; reports a matrix that is not positive definite to the host.
 *
 *   x       (in)   double[n]          x coordinates of the points
 *   y       (in)   double[n]          y coordinates of the points
 *   n       (in)   int                order of the matrix, >= 0, with
 *                                     n(n+1)/2 <= 2^31 - 1; a negative n is
 *                                     reported by LAPACK through xerbla_
 *   chol    (out)  double[n(n+1)/2]   the factor L of K = L*L^T, packed
 *                                     lower triangle
 *   angle   (in)   double             anisotropy direction in radians (see
 *                                     kvanisdist2_)
 *   ratio   (in)   double             anisotropy ratio
 *   covtab  (in)   double[ntab]       covariance table (see kvinterpcov_)
 *   ntab    (in)   int                number of table entries
 * A matrix that is not positive definite goes to xerror_ at level 2 with
 * the order of the failing leading minor as the error number. */
TESK_API void kvcholcov_(const double *x, const double *y, const int *n,
                         double *chol, const double *angle, const double *ratio,
                         const double *covtab, const int *ntab);

/* Trend design matrix (n x nterms) of a point set.
 *
 *   x       (in)   double[n]          x coordinates of the points
 *   y       (in)   double[n]          y coordinates of the points
 *   n       (in)   int                number of points
 *   powers  (in)   int[2*nterms]      exponents of term k: (2k-1) of the
 *                                     scaled x, (2k) of the scaled y; <= 0
 *                                     gives the factor 1
 *   nterms  (in)   int                number of terms
 *   xrange  (in)   double[2]          x mapped to -1 and to +1; the two
 *                                     must differ
 *   yrange  (in)   double[2]          y mapped to -1 and to +1; the two
 *                                     must differ
 *   fmat    (out)  double[n*nterms]   term k at point i in (i + (k-1)*n)
 *   xs      (work) double[n]          left holding the scaled x
 *   ys      (work) double[n]          left holding the scaled y */
TESK_API void kvfmat_(const double *x, const double *y, const int *n,
                      const int *powers, const int *nterms,
                      const double *xrange, const double *yrange, double *fmat,
                      double *xs, double *ys);

/* base raised to a whole power by repeated multiplication; exponent <= 0
 * gives 1.
 *
 *   base      (in)  double  the value
 *   exponent  (in)  int     the power; it costs one multiplication each */
TESK_API double kvpowern_(const double *base, const int *exponent);

/* Maps a point onto [-1, 1] x [-1, 1] by an x range and a y range.
 *
 *   xp, yp  (in)   double     the point
 *   xrange  (in)   double[2]  x mapped to -1 and to +1 (must differ)
 *   yrange  (in)   double[2]  y mapped to -1 and to +1 (must differ)
 *   xs, ys  (out)  double     the scaled point; not clamped */
TESK_API void kvscale11_(const double *xp, const double *yp,
                         const double *xrange, const double *yrange, double *xs,
                         double *ys);

/* Universal kriging fit: GLS trend coefficients and what prediction needs.
 *
 * With K = L*L^T the covariance matrix of the data points, F the trend
 * design and W = L^-1 F = QR:
 *   x        (in)   double[n]          x coordinates of the data points
 *   y        (in)   double[n]          y coordinates of the data points
 *   z        (in)   double[n]          data values
 *   n        (in)   int                number of data points; >= 1, with
 *                                      n(n+1)/2 <= 2^31 - 1
 *   powers   (in)   int[2*nterms]      trend exponent pairs (see kvfmat_)
 *   nterms   (in)   int                number of trend terms; 0 <= nterms
 *                                      <= n, terms independent over the
 *                                      data points (F of full column rank)
 *                                      for beta to mean anything
 *   xrange   (in)   double[2]          trend x range (see kvfmat_)
 *   yrange   (in)   double[2]          trend y range
 *   azimuth  (in)   double             direction of the anisotropy
 *   ratio    (in)   double             anisotropy ratio (see kvanisdist2_)
 *   covtab   (in)   double[ntab]       covariance table (see kvinterpcov_)
 *   ntab     (in)   int                number of table entries
 *   beta     (out)  double[nterms]     trend coefficients
 *   resid    (out)  double[n]          residuals r = z - F*beta
 *   kinvres  (out)  double[n]          K^-1 r (scratch before)
 *   linvres  (out)  double[n]          L^-1 r (scratch before)
 *   chol     (out)  double[n(n+1)/2]   L, packed lower triangle
 *   linvf    (out)  double[n*nterms]   W
 *   fmat     (out)  double[n*nterms]   F
 *   qr       (out)  double[n*nterms]   W as dgels leaves it: R on and
 *                                      above the diagonal
 *   work     (work) double[nwork]      dgels workspace
 *   nwork    (in)   int                entries of work; >= 2*nterms, or 1
 *                                      when nterms = 0 (more lets dgels
 *                                      block)
 * n < 1, nterms outside [0, n] and a short nwork are reported through
 * xerbla_ as KVUKRIGE with the argument's position (4, 6, 22), and nothing
 * is written. A matrix that is not positive definite goes to xerror_ at
 * level 2 (see kvcholcov_); if the host's xerror_ returns, the fit stops
 * there. kvpredkrige_ takes chol, linvf, kinvres, qr and beta unchanged. */
TESK_API void kvukrige_(const double *x, const double *y, const double *z,
                        const int *n, const int *powers, const int *nterms,
                        const double *xrange, const double *yrange,
                        const double *azimuth, const double *ratio,
                        const double *covtab, const int *ntab, double *beta,
                        double *resid, double *kinvres, double *linvres,
                        double *chol, double *linvf, double *fmat, double *qr,
                        double *work, const int *nwork);

/* Kriging predictions and standard errors at new locations, from a fit.
 *
 * Arguments 1 to 16 are those of the kvukrige_ call whose results are
 * used, unchanged:
 *   x, y       (in)   double[n]         data point coordinates
 *   n          (in)   int               number of data points; >= 1
 *   powers     (in)   int[2*nterms]     trend exponent pairs
 *   nterms     (in)   int               number of trend terms; 0..n
 *   xrange     (in)   double[2]         trend x range
 *   yrange     (in)   double[2]         trend y range
 *   azimuth    (in)   double            direction of the anisotropy
 *   ratio      (in)   double            anisotropy ratio
 *   covtab     (in)   double[ntab]      covariance table; ntab >= 2 (its
 *                                       C(0) is read directly)
 *   ntab       (in)   int               number of table entries
 *   chol       (in)   double[n(n+1)/2]  L from the fit
 *   linvf      (in)   double[n*nterms]  W from the fit
 *   kinvres    (in)   double[n]         K^-1 r from the fit
 *   qr         (in)   double[n*nterms]  qr from the fit (only R is read)
 *   beta       (in)   double[nterms]    trend coefficients from the fit
 * then:
 *   xnew       (in)   double[nnew]      x coordinates of the new locations
 *   ynew       (in)   double[nnew]      y coordinates of the new locations
 *   nnew       (in)   int               number of new locations; <= 0
 *                                       writes nothing
 *   pred       (out)  double[nnew]      predictions
 *   se         (out)  double[nnew]      standard errors; NaN where rounding
 *                                       takes the variance below 0 (at or
 *                                       next to a data point)
 *   cnew       (work) double[n]
 *   linvc      (work) double[n]
 *   fnew       (work) double[nterms]
 * The results do not depend on how the new locations are split between
 * calls. n < 1 and nterms outside [0, n] are reported through xerbla_ as
 * KVPREDKRIGE with the argument's position (3, 5), and nothing is
 * written. */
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
 * L*z, L the Cholesky factor of the points' covariance matrix.
 *
 *   x       (in)      double[n]     x coordinates of the points
 *   y       (in)      double[n]     y coordinates of the points
 *   z       (in/out)  double[n]     in: independent standard normal
 *                                   deviates; out: the field at the points
 *                                   (unchanged when the factorisation fails)
 *   n       (in)      int           number of points; >= 0 with n(n+1) <=
 *                                   2^31 - 1, otherwise reported through
 *                                   xerbla_ as KV_RFSIM, position 4
 *   covtab  (in)      double[ntab]  covariance table of Euclidean distance
 *                                   (see kvinterpcov_)
 *   ntab    (in)      int           number of table entries
 * The packed scratch matrix, n(n+1)/2 doubles, comes from S_alloc. A matrix
 * that is not positive definite goes to xerror_ at level 2 (see
 * kvcholcov_). */
TESK_API void KV_rfsim(const double *x, const double *y, double *z,
                       const int *n, const double *covtab, const int *ntab);

/* KV_rfsim's core, with the packed scratch matrix chol[n(n+1)/2].
 *
 * Arguments 1 to 6 as for KV_rfsim (n >= 0 is not checked here; a negative
 * n is reported by LAPACK through xerbla_), then
 *   chol    (out)     double[n(n+1)/2]  scratch; on success the factor L */
TESK_API void kvrfsimchol_(const double *x, const double *y, double *z,
                           const int *n, const double *covtab, const int *ntab,
                           double *chol);

/* ---- Linear-algebra routines the library calls under their own names ---- */

/* LAPACK's DGELS and BLAS's DTPMV, with their standard arguments; the
 * hidden lengths of the character arguments come last. libtesk.so does not
 * define or export them (tesk.map lists only its own routines): it calls
 * those of the LAPACK it is linked with (OpenBLAS by default), which is
 * loaded with it, so a program linked with libtesk.so, or dlsym on its
 * handle, finds them there. */
void dgels_(const char *trans, const int *m, const int *n, const int *nrhs,
            double *a, const int *lda, double *b, const int *ldb, double *work,
            const int *lwork, int *info, size_t trans_len);

void dtpmv_(const char *uplo, const char *trans, const char *diag, const int *n,
            const double *ap, double *x, const int *incx, size_t uplo_len,
            size_t trans_len, size_t diag_len);

/* ---- Services the host provides (resolved from the loading process) ----- */

/* Zero-filled storage for count elements of size bytes, reclaimed by the
 * host after the call into the library ends.
 *
 *   count, size  (in, by value)  int  the library asks for (n(n+1)/2, 8)
 * Returns storage aligned for doubles, valid until the call ends; must not
 * return without it (a host reports the shortage and abandons the call). */
void *S_alloc(int count, int size);

/* Error report; at level 2 the host abandons the call into the library.
 *
 *   message      (in)  char[length]  the text, not NUL-terminated
 *   length       (in)  int           its number of characters
 *   number       (in)  int           error number
 *   level        (in)  int           severity; 2 is fatal
 *   message_len  (in, by value)  size_t  the characters' hidden length
 * The library's one report: "Covariance matrix is not positive definite",
 * length 42, level 2, number = order of the failing leading minor. */
void xerror_(const char *message, const int *length, const int *number,
             const int *level, size_t message_len);

/* Linear-algebra error hook: routine name and invalid argument position.
 *
 *   name      (in)  char[name_len]  routine name, blank-padded, not
 *                                   NUL-terminated
 *   position  (in)  int             position of the invalid argument
 *   name_len  (in, by value)  size_t  the name's hidden length */
void xerbla_(const char *name, const int *position, size_t name_len);

#ifdef __cplusplus
}
#endif

#endif /* TESK_H */
