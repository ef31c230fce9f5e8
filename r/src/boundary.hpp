// The one way from R into the C++ API. Every .Call entry point runs its
// body through boundary(), which catches every C++ exception and hands R a
// failure record instead (class "tk_failure"); the R side (call_api())
// signals it as a condition of a tk_error class. No R error jumps over a
// C++ frame: the R calls a body makes that may jump (allocation) go through
// alloc(), which turns the jump into a C++ exception (R_UnwindProtect), and
// the jump resumes after every C++ object is gone.
#ifndef TESK_R_BOUNDARY_HPP
#define TESK_R_BOUNDARY_HPP

#define R_NO_REMAP
#define S_alloc r_view_of_S_alloc
#include <Rinternals.h>
#undef S_alloc

#include <cstddef>
#include <cstdio>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "tesk/tesk.hpp"

namespace tesk_r {

// An R jump caught by alloc(), to be resumed by boundary().
struct RJump {};

// The continuation of R_UnwindProtect, made once when the package loads.
void make_unwind_token();

// Runs f() -> SEXP, a piece of R's API that may jump, and throws RJump
// instead of jumping.
void on_jump(void *, Rboolean jump);
SEXP unwind_token();
template <class F>
SEXP unwind_protect(F &&f) {
  using Fn = std::remove_reference_t<F>;
  return R_UnwindProtect([](void *p) -> SEXP { return (*static_cast<Fn *>(p))(); },
                         &f, on_jump, nullptr, unwind_token());
}

// Rf_allocVector and Rf_mkChar that throw RJump instead of jumping.
SEXP alloc(SEXPTYPE type, R_xlen_t length);
SEXP make_char(const char *text);

// A list of named results, kept protected while it lives; the elements are
// allocated by alloc() and stored at once.
class Output {
 public:
  explicit Output(const std::vector<const char *> &names);
  ~Output() { Rf_unprotect(1); }
  Output(const Output &) = delete;
  Output &operator=(const Output &) = delete;
  void set(std::size_t k, std::span<const double> values);
  void set(std::size_t k, std::span<const int> values);
  void set(std::size_t k, SEXP value) { SET_VECTOR_ELT(list_, k, value); }
  SEXP sexp() const noexcept { return list_; }

 private:
  SEXP list_;
};

// A failure record for R, made after the C++ objects of the body are gone.
struct Failure {
  const char *classes = nullptr;  // R condition classes, comma-separated
  char message[2048] = {};
  int order = 0;  // NotPositiveDefinite: the failing minor; else 0
  double location = 0;  // NegativeVariance: the location, 1-based; else 0
};
void describe(const std::exception &error, Failure &failure);
SEXP failure_record(const Failure &failure);

// Runs body() -> SEXP; returns its result, or the failure record of the
// exception it threw.
template <class Body>
SEXP boundary(Body &&body) {
  Failure failure;
  bool jumped = false;
  SEXP result = R_NilValue;
  try {
    result = body();
  } catch (const RJump &) {
    jumped = true;
  } catch (const std::exception &error) {
    describe(error, failure);
  } catch (...) {
    failure.classes = "tk_error";
    std::snprintf(failure.message, sizeof failure.message, "%s",
                  "unknown C++ exception");
  }
  if (jumped) R_ContinueUnwind(unwind_token());
  if (failure.classes != nullptr) return failure_record(failure);
  return result;
}

// Reading arguments (their types are checked by the R side; a wrong one
// throws InvalidArgument all the same).
std::span<const double> doubles(SEXP x, const char *what);
std::vector<double> double_vector(SEXP x, const char *what);
std::span<const int> integers(SEXP x, const char *what);
double number(SEXP x, const char *what);
long long whole(SEXP x, const char *what);
std::string text(SEXP x, const char *what);
bool flag(SEXP x, const char *what);
// Views of R's vectors, which stay alive for the .Call.
tesk::PointsView points(SEXP x, SEXP y);
tesk::DataView data(SEXP x, SEXP y, SEXP z);
// A trend from its exponent pairs (p1, q1, p2, q2, ...).
tesk::Trend trend(SEXP powers);

// A model from the R side's list(model, psill, range, kappa, azimuth,
// ratio[, fixed]), and back (with fixed: the fixed parameters' names
// joined by ",", "" for none).
tesk::Model model(SEXP list);
SEXP model_list(const tesk::Model &model);

// gstat's neighbourhood from nmax, nmin and maxdist; nullopt (global
// kriging) when nmax and maxdist are infinite.
std::optional<tesk::Neighbourhood> neighbourhood(SEXP nmax, SEXP nmin,
                                                 SEXP maxdist);
// The variant from the R side: drift, a named list of covariates at the
// data (R's vectors, alive for the .Call; the API copies them) or NULL;
// mean and block NULL or numbers; lognormal a flag.
tesk::KrigingVariant variant(SEXP drift, SEXP mean, SEXP block, SEXP lognormal);
// Covariates at new locations (a list, or NULL), in the order of the
// fit's drift.
std::vector<std::span<const double>> location_drift(SEXP drift);

// Runs f(); a NegativeVariance or a CoincidentPoints among `among` from
// it comes out naming its locations by `rows`, the row (1-based) of the R
// object that each location (or datum) passed came from: R leaves out rows
// (missing values, a mask) before the call.
template <class F>
auto naming_rows(SEXP rows, F &&f,
                 tesk::CoincidentPoints::Among among =
                     tesk::CoincidentPoints::Among::data) {
  const std::span<const int> row = integers(rows, "rows");
  const auto at = [&](std::size_t k) {
    return static_cast<std::size_t>(row[k] - 1);
  };
  try {
    return f();
  } catch (const tesk::NegativeVariance &e) {
    if (e.location() >= row.size()) throw;
    throw e.at(at(e.location()));
  } catch (const tesk::CoincidentPoints &e) {
    if (e.among() != among || e.second() >= row.size()) throw;
    throw e.at(at(e.first()), at(e.second()));
  }
}

// Whether R has an interrupt pending (Ctrl-C); it is taken, so the call
// that asked must stop.
bool interrupt_pending();

// How a call from R runs: `threads` from the R side (option tesk.threads),
// R's interrupt as the stop hook, and progress: none when `label` is NULL,
// on R's console as "label: 40%" when it is a string, or reported to it
// as label(done, total) when it is an R function. An error or an
// interrupt inside that function stops the call (Interrupted).
void set_run_options(tesk::RunOptions &options, SEXP threads, SEXP label);

}  // namespace tesk_r

#endif  // TESK_R_BOUNDARY_HPP
