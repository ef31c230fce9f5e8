/* Registers the library's host entry points for .C, by their own names and
 * with the types of their arguments, so that .C refuses a vector of the
 * wrong type before the library sees it. */
/* tesk.h declares S_alloc with the library's view of it (int count); R's
 * headers declare R's own (long count). Only the entry points are needed
 * here, so tesk.h's declaration is set aside under another name. */
#define S_alloc tesk_library_view_of_S_alloc
#include "tesk.h"
#undef S_alloc

#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#define DBL REALSXP
#define I32 INTSXP
#define F32 SINGLESXP

static R_NativePrimitiveArgType rangedist_types[] = {DBL, DBL, I32, DBL};

static R_NativePrimitiveArgType vgcloud_types[] = {
    DBL, DBL, I32, DBL, DBL, DBL, DBL, DBL, I32, I32, I32, I32};

static R_NativePrimitiveArgType variogram_types[] = {
    I32,   F32, F32, F32, F32, F32, I32,   F32, F32, I32,
    F32, F32, F32, I32,   I32,   I32,   I32,   DBL,  DBL,  DBL,
    DBL,  DBL,  DBL,  DBL,  F32, F32, F32, I32};

static R_NativePrimitiveArgType interpcov_types[] = {DBL, I32, DBL, I32};

static R_NativePrimitiveArgType fmat_types[] = {
    DBL, DBL, I32, I32, I32, DBL, DBL, DBL, DBL, DBL};

static R_NativePrimitiveArgType ukrige_types[] = {
    DBL, DBL, DBL, I32,  I32,  I32,  DBL, DBL, DBL, DBL, DBL,
    I32,  DBL, DBL, DBL, DBL, DBL, DBL, DBL, DBL, DBL, I32};

static R_NativePrimitiveArgType predkrige_types[] = {
    DBL, DBL, I32,  I32,  I32,  DBL, DBL, DBL, DBL, DBL, I32,  DBL,
    DBL, DBL, DBL, DBL, DBL, DBL, I32,  DBL, DBL, DBL, DBL, DBL};

static R_NativePrimitiveArgType rfsim_types[] = {DBL, DBL, DBL,
                                                 I32,  DBL, I32};

#define ENTRY(name, types) \
    {#name, (DL_FUNC) &name, sizeof types / sizeof types[0], types}

static const R_CMethodDef c_methods[] = {
    ENTRY(KV_rangedist2, rangedist_types),
    ENTRY(kvvgcloud_, vgcloud_types),
    ENTRY(kvvariogrm_, variogram_types),
    ENTRY(kvinterpcov_, interpcov_types),
    ENTRY(kvfmat_, fmat_types),
    ENTRY(kvukrige_, ukrige_types),
    ENTRY(kvpredkrige_, predkrige_types),
    ENTRY(KV_rfsim, rfsim_types),
    {NULL, NULL, 0, NULL}};

/* The C++ API's entry points (boundary.hpp: each returns its result or a
 * failure record). */
#define CALLS(X) \
    X(tk_r_range, 2) X(tk_r_cloud, 7) X(tk_r_variogram, 17) \
    X(tk_r_check_model, 1) X(tk_r_format_model, 2) X(tk_r_parse_model, 2) \
    X(tk_r_semivariance, 4) X(tk_r_covtab, 5) X(tk_r_fit_variogram, 9) \
    X(tk_r_kriging_fit, 17) X(tk_r_predict, 7) X(tk_r_kriging_fit_info, 1) \
    X(tk_r_krige_cv, 16) X(tk_r_simulate, 8) X(tk_r_simulate_conditional, 16) \
    X(tk_r_simulate_grid, 7) X(tk_r_simulate_grid_conditional, 15) \
    X(tk_r_choose_model, 8) X(tk_r_auto_map, 10)

#define DECLARE(name, n) SEXP name();
CALLS(DECLARE)
#define CALL_ENTRY(name, n) {#name, (DL_FUNC) &name, n},
static const R_CallMethodDef call_methods[] = {CALLS(CALL_ENTRY) {NULL, NULL, 0}};

void tk_r_init(void);

void attribute_visible R_init_tesk(DllInfo *dll)
{
    tk_r_init();
    R_registerRoutines(dll, c_methods, call_methods, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
    R_forceSymbols(dll, FALSE);
}
