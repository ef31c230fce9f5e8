/*
 * Moves values between R and the tesk API and keeps R's jumps and C++ exceptions apart. Readers
 * check an R argument's type and length and return a view or a value, or throw InvalidArgument;
 * results are built through alloc(), make_char() and Output, which turn an R jump into RJump. An
 * exception that reaches boundary() is written into a Failure by describe() and becomes an R list
 * in failure_record(). The calls share one unwind token, so tk_r_init() has to run before anything
 * that allocates. Interrupts and progress functions run under R_ToplevelExec, which contains their
 * jumps.
 */
#include "boundary.hpp"

#include <R_ext/Print.h>
#include <R_ext/Utils.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace tesk_r {
namespace {

// Null until make_unwind_token() has run. unwind_protect() and boundary() have to use the same
// token: the first records a jump in it, the second resumes that jump from it.
SEXP token = nullptr;

void check_interrupt(void *) { R_CheckUserInterrupt(); }

// An R progress function and its arguments; run by R_ToplevelExec, so an
// error or an interrupt in it ends there. No C++ object lives on this path.
struct ProgressCall {
  SEXP function;
  // Doubles, since R's integers have 32 bits and a count above 2147483647 would not fit.
  double done, total;
};

// Each allocation may trigger a garbage collection, hence a protect for each value. If Rf_eval
// jumps, the unprotect is skipped and R resets the protect stack itself. The function's return
// value is ignored.
void call_progress(void *data) {
  const auto *c = static_cast<const ProgressCall *>(data);
  SEXP done = Rf_protect(Rf_ScalarReal(c->done));
  SEXP total = Rf_protect(Rf_ScalarReal(c->total));
  SEXP call = Rf_protect(Rf_lang3(c->function, done, total));
  Rf_eval(call, R_GlobalEnv);
  Rf_unprotect(3);
}

}  // namespace

void make_unwind_token() {
  // A repeated call keeps the first token. R's collector cannot see a C++ static, so the token has
  // to be registered with R_PreserveObject to survive.
  if (token == nullptr) {
    token = R_MakeUnwindCont();
    R_PreserveObject(token);
  }
}

SEXP unwind_token() { return token; }

// Called by R when the protected code jumps: the jump becomes an exception
// (as Rcpp does it), and boundary() resumes it.
void on_jump(void *, Rboolean jump) {
  // R also calls this after a normal finish, with jump FALSE; then nothing is to be done.
  if (jump) throw RJump{};
}

// The result is not protected. Store it in a protected object before the next allocation, as
// Output::set() does, or the collector may free it.
SEXP alloc(SEXPTYPE type, R_xlen_t length) {
  return unwind_protect([&] { return Rf_allocVector(type, length); });
}

// Unprotected like the result of alloc(): put it into its string vector at once.
SEXP make_char(const char *text) {
  return unwind_protect([&] { return Rf_mkChar(text); });
}

Output::Output(const std::vector<const char *> &names) {
  // The whole construction runs in one unwind_protect(), so a failed allocation at any step
  // surfaces as a single RJump, with nothing left for ~Output to undo.
  list_ = unwind_protect([&] {
    const R_xlen_t n = static_cast<R_xlen_t>(names.size());
    SEXP list = Rf_protect(Rf_allocVector(VECSXP, n));
    SEXP labels = Rf_protect(Rf_allocVector(STRSXP, n));
    for (R_xlen_t k = 0; k < n; ++k)
      SET_STRING_ELT(labels, k, Rf_mkChar(names[static_cast<std::size_t>(k)]));
    Rf_setAttrib(list, R_NamesSymbol, labels);
    // Balances the two protects above, as the lambda must leave the stack as it found it; the list
    // is protected again right after.
    Rf_unprotect(2);
    return list;
  });
  // Paired with the Rf_unprotect(1) in ~Output, which pops whatever is on top. Code running while
  // an Output lives must therefore balance its own protects, and Outputs must end in reverse order
  // of creation, as local variables do.
  Rf_protect(list_);
}

// k must be below the number of names: SET_VECTOR_ELT runs outside unwind_protect() here, and an R
// error from it would jump over C++ frames. The vector is stored before it is filled, so the
// list's protection covers it. An empty span gives a vector of length zero.
void Output::set(std::size_t k, std::span<const double> values) {
  SEXP v = alloc(REALSXP, static_cast<R_xlen_t>(values.size()));
  SET_VECTOR_ELT(list_, k, v);
  std::copy(values.begin(), values.end(), REAL(v));
}

// Flags collected as ints reach R as integers 0 and 1, not as logicals.
void Output::set(std::size_t k, std::span<const int> values) {
  SEXP v = alloc(INTSXP, static_cast<R_xlen_t>(values.size()));
  SET_VECTOR_ELT(list_, k, v);
  std::copy(values.begin(), values.end(), INTEGER(v));
}

// The API's typed errors and R's condition classes, most derived first.
void describe(const std::exception &error, Failure &failure) {
  if (const auto *e = dynamic_cast<const tesk::NotPositiveDefinite *>(&error)) {
    failure.classes = "tk_library_error,tk_numerical_error,tk_error";
    failure.order = e->order();
  } else if (dynamic_cast<const tesk::LibraryError *>(&error)) {
    failure.classes = "tk_library_error,tk_error";
  } else if (dynamic_cast<const tesk::ParseError *>(&error)) {
    failure.classes = "tk_parse_error,tk_invalid_argument,tk_error";
  } else if (dynamic_cast<const tesk::InvalidArgument *>(&error)) {
    failure.classes = "tk_invalid_argument,tk_error";
  } else if (dynamic_cast<const tesk::ResourceError *>(&error)) {
    failure.classes = "tk_resource_error,tk_error";
  } else if (const auto *e =
                 dynamic_cast<const tesk::NegativeVariance *>(&error)) {
    failure.classes = "tk_numerical_error,tk_error";
    // Shifted to R's counting: location 0 becomes 1, which leaves 0 free to mean "no location".
    failure.location = static_cast<double>(e->location()) + 1;
  } else if (dynamic_cast<const tesk::NumericalError *>(&error)) {
    failure.classes = "tk_numerical_error,tk_error";
  } else if (dynamic_cast<const tesk::Interrupted *>(&error)) {
    failure.classes = "tk_interrupted,tk_error";
  } else if (dynamic_cast<const std::bad_alloc *>(&error)) {
    failure.classes = "tk_resource_error,tk_error";
    // A fixed text replaces what(), whose wording depends on the C++ library. The return keeps the
    // last line from overwriting it.
    std::snprintf(failure.message, sizeof failure.message, "%s",
                  "not enough memory");
    return;
  } else {
    failure.classes = "tk_error";
  }
  // Cuts a long text to the 2047 characters that fit before the terminator, without allocating.
  // The "%s" keeps a percent sign in the text from being read as a format.
  std::snprintf(failure.message, sizeof failure.message, "%s", error.what());
}

// list(classes = "a,b", message = ..., order = ..., location = ...) of
// class tk_failure; it may jump (allocation), but no C++ object is alive
// any more.
SEXP failure_record(const Failure &failure) {
  // Only the record and its names need protecting: each other new value goes straight into the
  // record or its attributes.
  SEXP record = Rf_protect(Rf_allocVector(VECSXP, 4));
  SET_VECTOR_ELT(record, 0, Rf_mkString(failure.classes));
  SET_VECTOR_ELT(record, 1, Rf_mkString(failure.message));
  SET_VECTOR_ELT(record, 2, Rf_ScalarInteger(failure.order));
  SET_VECTOR_ELT(record, 3, Rf_ScalarReal(failure.location));
  SEXP names = Rf_protect(Rf_allocVector(STRSXP, 4));
  SET_STRING_ELT(names, 0, Rf_mkChar("classes"));
  SET_STRING_ELT(names, 1, Rf_mkChar("message"));
  SET_STRING_ELT(names, 2, Rf_mkChar("order"));
  SET_STRING_ELT(names, 3, Rf_mkChar("location"));
  Rf_setAttrib(record, R_NamesSymbol, names);
  Rf_setAttrib(record, R_ClassSymbol, Rf_mkString("tk_failure"));
  Rf_unprotect(2);
  return record;
}

// A view without a copy, valid as long as the R vector lives. Nothing is coerced: an integer
// vector such as 1:3 throws. NA values pass through as NaN.
std::span<const double> doubles(SEXP x, const char *what) {
  if (TYPEOF(x) != REALSXP)
    throw tesk::InvalidArgument(std::string(what) + " must be double");
  return {REAL(x), static_cast<std::size_t>(XLENGTH(x))};
}

// The copying form, for values that must outlive the R vector or be changed.
std::vector<double> double_vector(SEXP x, const char *what) {
  const auto v = doubles(x, what);
  return {v.begin(), v.end()};
}

// Logical vectors are refused, having a type of their own. NA is not filtered and arrives as the
// smallest int.
std::span<const int> integers(SEXP x, const char *what) {
  if (TYPEOF(x) != INTSXP)
    throw tesk::InvalidArgument(std::string(what) + " must be integer");
  return {INTEGER(x), static_cast<std::size_t>(XLENGTH(x))};
}

// Checks the length only: NA, NaN and infinities pass, and neighbourhood() depends on getting Inf.
double number(SEXP x, const char *what) {
  const auto v = doubles(x, what);
  if (v.size() != 1)
    throw tesk::InvalidArgument(std::string(what) + " must be one number");
  return v[0];
}

long long whole(SEXP x, const char *what) {
  const double v = number(x, what);
  // The negated comparison also catches NaN, which equals nothing. Infinity passes the floor test
  // and is stopped by the limit, 2^53, up to which doubles hold each whole number exactly. So 3
  // passes, while 2.5, NA and Inf throw, and the cast below cannot overflow.
  if (!(std::floor(v) == v) || std::fabs(v) > 9.007199254740992e15)
    throw tesk::InvalidArgument(std::string(what) + " must be a whole number");
  return static_cast<long long>(v);
}

std::string text(SEXP x, const char *what) {
  // Type and length are tested first, so STRING_ELT is reached only for one string. NA has to be
  // refused here, as CHAR would turn it into the ordinary text "NA".
  if (TYPEOF(x) != STRSXP || XLENGTH(x) != 1 || STRING_ELT(x, 0) == NA_STRING)
    throw tesk::InvalidArgument(std::string(what) + " must be one string");
  return CHAR(STRING_ELT(x, 0));
}

bool flag(SEXP x, const char *what) {
  // R stores logicals as ints, with NA as a nonzero value; without this test NA would be read as
  // TRUE.
  if (TYPEOF(x) != LGLSXP || XLENGTH(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL)
    throw tesk::InvalidArgument(std::string(what) + " must be TRUE or FALSE");
  return LOGICAL(x)[0] != 0;
}

tesk::PointsView points(SEXP x, SEXP y) {
  return {doubles(x, "x"), doubles(y, "y")};
}

tesk::DataView data(SEXP x, SEXP y, SEXP z) {
  return {points(x, y), doubles(z, "z")};
}

tesk::Trend trend(SEXP powers) {
  const auto p = integers(powers, "powers");
  tesk::Trend t;
  // Takes two values per step: c(1, 0, 0, 1) gives the powers (1, 0) and (0, 1). Writing k + 1 <
  // size instead of k < size - 1 keeps an empty vector from wrapping the unsigned size.
  for (std::size_t k = 0; k + 1 < p.size(); k += 2)
    t.powers.emplace_back(p[k], p[k + 1]);
  return t;
}

namespace {
// The column order of the R list, shared by model() and model_list(): the numeric columns 0 to 4
// are the entries 1 to 5 here. "kappa" is the R name of Structure::nu.
const char *const model_fields[] = {"model",   "psill", "range", "kappa",
                                    "azimuth", "ratio", "fixed"};

// The fixed parameters of a structure as R shows them: their names in the
// order of the columns, joined by ",", "" for none.
std::string fixed_text(const tesk::FixedParameters &f) {
  std::string text;
  const std::pair<bool, const char *> flags[] = {{f.psill, "psill"},
                                                 {f.range, "range"},
                                                 {f.nu, "kappa"},
                                                 {f.azimuth, "azimuth"},
                                                 {f.ratio, "ratio"}};
  // The comma comes before each name but the first: with range and nu fixed the result is
  // "range,kappa".
  for (const auto &[on, name] : flags)
    if (on) text += (text.empty() ? "" : ",") + std::string(name);
  return text;
}

// The reverse of fixed_text(), accepting the names in any order. They must match exactly: a space
// after a comma makes the name unknown, and so does an empty name between two commas.
tesk::FixedParameters fixed_of(std::string_view text) {
  tesk::FixedParameters f;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view name = text.substr(0, comma);
    if (name == "psill") f.psill = true;
    else if (name == "range") f.range = true;
    else if (name == "kappa") f.nu = true;
    else if (name == "azimuth") f.azimuth = true;
    else if (name == "ratio") f.ratio = true;
    else
      throw tesk::InvalidArgument(
          "model: unknown fixed parameter '" + std::string(name) +
          "'; use psill, range, kappa, azimuth or ratio, joined by ','");
    // Without a further comma the rest becomes empty, which ends the loop; otherwise it goes on
    // behind the comma.
    text = comma == std::string_view::npos ? "" : text.substr(comma + 1);
  }
  return f;
}
}  // namespace

tesk::Model model(SEXP list) {
  if (TYPEOF(list) != VECSXP || (XLENGTH(list) != 6 && XLENGTH(list) != 7))
    throw tesk::InvalidArgument("model must be a list of six or seven columns");
  SEXP types = VECTOR_ELT(list, 0);
  if (TYPEOF(types) != STRSXP)
    throw tesk::InvalidArgument("model types must be strings");
  // The type column sets the number of structures; the other columns are held to it, so the loop
  // below can index them unchecked. Zero rows give a model without structures.
  const std::size_t n = static_cast<std::size_t>(XLENGTH(types));
  std::span<const double> column[5];
  for (int k = 0; k < 5; ++k) {
    column[k] = doubles(VECTOR_ELT(list, k + 1), model_fields[k + 1]);
    if (column[k].size() != n)
      throw tesk::InvalidArgument("model columns differ in length");
  }
  // The seventh column, when there: the fixed parameters.
  SEXP fixed = XLENGTH(list) == 7 ? VECTOR_ELT(list, 6) : R_NilValue;
  if (fixed != R_NilValue &&
      (TYPEOF(fixed) != STRSXP || static_cast<std::size_t>(XLENGTH(fixed)) != n))
    throw tesk::InvalidArgument("model fixed parameters must be one string per structure");
  tesk::Model m;
  for (std::size_t i = 0; i < n; ++i) {
    const char *name = CHAR(STRING_ELT(types, static_cast<R_xlen_t>(i)));
    tesk::Structure s;
    // Exact, case-sensitive names. An NA type reads as "NA" and ends in the error below.
    if (std::strcmp(name, "Nug") == 0) s.type = tesk::StructureType::nugget;
    else if (std::strcmp(name, "Sph") == 0) s.type = tesk::StructureType::spherical;
    else if (std::strcmp(name, "Exp") == 0) s.type = tesk::StructureType::exponential;
    else if (std::strcmp(name, "Gau") == 0) s.type = tesk::StructureType::gaussian;
    else if (std::strcmp(name, "Mat") == 0) s.type = tesk::StructureType::matern;
    else throw tesk::InvalidArgument(std::string("unknown model type ") + name);
    s.psill = column[0][i];
    s.range = column[1][i];
    // For other types the kappa column is ignored and nu keeps its default.
    if (s.type == tesk::StructureType::matern) s.nu = column[2][i];
    // A nugget carries no range or anisotropy (the API's defaults).
    if (s.type == tesk::StructureType::nugget) {
      s.range = 0;
    } else {
      s.anisotropy = {column[3][i], column[4][i]};
    }
    // A missing or NULL seventh column is treated like an NA entry: no parameter is marked as
    // fixed.
    SEXP f = fixed == R_NilValue ? NA_STRING : STRING_ELT(fixed, static_cast<R_xlen_t>(i));
    if (f != NA_STRING) s.fixed = fixed_of(CHAR(f));
    m.structures.push_back(s);
  }
  return m;
}

// Writes the layout that model() reads. The returned list is no longer protected once `out` is
// gone, so the caller has to store or return it before allocating again.
SEXP model_list(const tesk::Model &m) {
  Output out({model_fields[0], model_fields[1], model_fields[2], model_fields[3],
              model_fields[4], model_fields[5], model_fields[6]});
  const std::size_t n = m.structures.size();
  SEXP types = alloc(STRSXP, static_cast<R_xlen_t>(n));
  // Stored while still blank, so that the list protects it during the make_char() calls in the
  // last loop.
  out.set(0, types);
  std::vector<double> column[5];
  for (const auto &s : m.structures) {
    column[0].push_back(s.psill);
    column[1].push_back(s.range);
    column[2].push_back(s.nu);
    column[3].push_back(s.anisotropy.azimuth);
    column[4].push_back(s.anisotropy.ratio);
  }
  for (int k = 0; k < 5; ++k) out.set(static_cast<std::size_t>(k + 1), column[k]);
  SEXP fixed = alloc(STRSXP, static_cast<R_xlen_t>(n));
  out.set(6, fixed);
  for (std::size_t i = 0; i < n; ++i) {
    // A std::string copy, to have the terminated text that make_char() needs.
    const std::string name(tesk::structure_name(m.structures[i].type));
    SET_STRING_ELT(types, static_cast<R_xlen_t>(i), make_char(name.c_str()));
    SET_STRING_ELT(fixed, static_cast<R_xlen_t>(i),
                   make_char(fixed_text(m.structures[i].fixed).c_str()));
  }
  return out.sexp();
}

std::optional<tesk::Neighbourhood> neighbourhood(SEXP nmax, SEXP nmin,
                                                 SEXP maxdist) {
  // Read with number(), not whole(), because Inf is a valid value here and means no limit.
  const double most = number(nmax, "nmax");
  const double far = number(maxdist, "maxdist");
  if (std::isinf(most) && std::isinf(far)) return std::nullopt;
  tesk::Neighbourhood n;
  // Infinite nmax with a finite maxdist: the distance alone limits the neighbourhood. Infinity
  // cannot be cast to an integer, so the largest size stands in for it.
  n.nmax = std::isinf(most) ? std::numeric_limits<std::size_t>::max()
                            : static_cast<std::size_t>(most);
  n.nmin = static_cast<std::size_t>(whole(nmin, "nmin"));
  n.maxdist = far;
  return n;
}

tesk::KrigingVariant variant(SEXP drift, SEXP mean, SEXP block, SEXP lognormal) {
  tesk::KrigingVariant v;
  // Each NULL argument leaves its member at the default. Columns of a list without names are all
  // called "drift".
  if (drift != R_NilValue) {
    SEXP names = Rf_getAttrib(drift, R_NamesSymbol);
    for (R_xlen_t k = 0; k < Rf_xlength(drift); ++k)
      v.drift.push_back({TYPEOF(names) == STRSXP ? CHAR(STRING_ELT(names, k))
                                                 : "drift",
                         doubles(VECTOR_ELT(drift, k), "drift")});
  }
  if (mean != R_NilValue) v.mean = number(mean, "beta");
  if (block != R_NilValue) {
    const auto b = doubles(block, "block");
    if (b.size() != 2) throw tesk::InvalidArgument("'block' must be c(width, height)");
    v.block = tesk::Block{b[0], b[1]};
  }
  v.lognormal = flag(lognormal, "lognormal");
  return v;
}

std::vector<std::span<const double>> location_drift(SEXP drift) {
  std::vector<std::span<const double>> columns;
  // NULL gives an empty result. The spans view R's vectors and keep the order of the list.
  for (R_xlen_t k = 0; drift != R_NilValue && k < Rf_xlength(drift); ++k)
    columns.push_back(doubles(VECTOR_ELT(drift, k), "drift"));
  return columns;
}

// R_CheckUserInterrupt jumps when an interrupt is pending; R_ToplevelExec
// catches that jump in a context of its own, so it never crosses the API's
// frames, and reports it as FALSE.
bool interrupt_pending() {
  return R_ToplevelExec(check_interrupt, nullptr) == FALSE;
}

void set_run_options(tesk::RunOptions &options, SEXP threads, SEXP label) {
  options.threads = static_cast<unsigned>(whole(threads, "threads"));
  if (Rf_isFunction(label)) {
    // `label` is an argument of the .Call, alive (and protected) for it.
    auto failed = std::make_shared<bool>(false);
    // Both hooks hold the same flag through the shared pointer, so copies of the options see it
    // too. Once the progress function has failed, the flag stays set and each later check asks to
    // stop.
    options.stop = [failed] { return *failed || interrupt_pending(); };
    options.progress = [failed, label](std::size_t done, std::size_t total) {
      // After a failure the R function is not called again, even if more progress is reported
      // before the run stops.
      if (*failed) return;
      ProgressCall call{label, static_cast<double>(done), static_cast<double>(total)};
      *failed = R_ToplevelExec(call_progress, &call) == FALSE;
    };
    // Leaves before the console code below, where text() would reject a function.
    return;
  }
  options.stop = [] { return interrupt_pending(); };
  if (label == R_NilValue) return;
  // Starting `shown` at -1 makes the first report print even at 0%. The lambda is mutable in order
  // to remember the last percentage, and it owns a copy of the label.
  options.progress = [name = text(label, "label"), shown = -1](
                         std::size_t done, std::size_t total) mutable {
    // An empty job counts as complete, which avoids dividing by zero. The cast truncates: 2 of 3
    // gives 66.
    const int percent = total == 0 ? 100 : static_cast<int>(100.0 * done / total);
    // Prints only when the whole percentage changes: with a million steps, reports 1 to 9999 all
    // give 0% and print one line at most.
    if (percent == shown) return;
    shown = percent;
    // The carriage return rewrites the same console line, and the fixed width of three digits
    // covers the previous number. The line break comes only with the final report.
    REprintf("\r%s: %3d%%%s", name.c_str(), percent, done >= total ? "\n" : "");
  };
}

}  // namespace tesk_r

// To be called when the package is loaded, before the entry points that allocate through
// unwind_protect(); a second call changes nothing.
extern "C" void tk_r_init(void) { tesk_r::make_unwind_token(); }
