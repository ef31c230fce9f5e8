/* LAPACK and BLAS routines the library calls, with their Fortran calling
 * convention: every argument by address, the hidden length of each
 * character argument (size_t) after all other arguments. Internal to the
 * library; dgels_ and dtpmv_ are declared in tesk.h. */
#ifndef TESK_LINALG_H
#define TESK_LINALG_H

#include "tesk.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A positive info is the order of the leading minor that fails, counted from 1; blocked_factor
   adds its block's offset k, so failure 3 in the block at 256 becomes 259. */
void dpptrf_(const char *uplo, const int *n, double *ap, int *info,
             size_t uplo_len);
/* Overwrites the block even when it fails, so blocked_factor copies the block first for the dpptrf
   retry. */
void dpotrf_(const char *uplo, const int *n, double *a, const int *lda,
             int *info, size_t uplo_len);
/* Needs the factor dpptrf_ left, with the same uplo; b is overwritten by the solutions. */
void dpptrs_(const char *uplo, const int *n, const int *nrhs, const double *ap,
             double *b, const int *ldb, int *info, size_t uplo_len);
/* Makes no test for singularity: a zero on a non-unit diagonal is divided by. */
void dtpsv_(const char *uplo, const char *trans, const char *diag, const int *n,
            const double *ap, double *x, const int *incx, size_t uplo_len,
            size_t trans_len, size_t diag_len);
void dtrsv_(const char *uplo, const char *trans, const char *diag, const int *n,
            const double *a, const int *lda, double *x, const int *incx,
            size_t uplo_len, size_t trans_len, size_t diag_len);
/* m and n describe a before transposition, so with trans "T" x has m elements and y has n. */
void dgemv_(const char *trans, const int *m, const int *n, const double *alpha,
            const double *a, const int *lda, const double *x, const int *incx,
            const double *beta, double *y, const int *incy, size_t trans_len);
/* With side "R" and transa "T" it solves X * L^T = B in place, turning the rows below a diagonal
   block into rows of L. */
void dtrsm_(const char *side, const char *uplo, const char *transa,
            const char *diag, const int *m, const int *n, const double *alpha,
            const double *a, const int *lda, double *b, const int *ldb,
            size_t side_len, size_t uplo_len, size_t transa_len,
            size_t diag_len);
/* Touches only the uplo triangle of c, so the tile's unfilled upper part does no harm. */
void dsyrk_(const char *uplo, const char *trans, const int *n, const int *k,
            const double *alpha, const double *a, const int *lda,
            const double *beta, double *c, const int *ldc, size_t uplo_len,
            size_t trans_len);
/* c must not overlap a or b, which the separate tile ensures. */
void dgemm_(const char *transa, const char *transb, const int *m, const int *n,
            const int *k, const double *alpha, const double *a, const int *lda,
            const double *b, const int *ldb, const double *beta, double *c,
            const int *ldc, size_t transa_len, size_t transb_len);
void dcopy_(const int *n, const double *x, const int *incx, double *y,
            const int *incy);
double ddot_(const int *n, const double *x, const int *incx, const double *y,
             const int *incy);

#ifdef __cplusplus
}
#endif

#endif /* TESK_LINALG_H */
