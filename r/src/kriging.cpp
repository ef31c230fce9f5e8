// Universal kriging, global or in local neighbourhoods, and
// cross-validation, from R. A fit lives in an external pointer that R's
// garbage collector frees.
#include <cmath>
#include <memory>
#include <variant>

#include "boundary.hpp"

using namespace tesk_r;

namespace {

tesk::KrigingOptions kriging_options(SEXP region, SEXP relative_error,
                                     tesk::KrigingVariant v) {
  tesk::KrigingOptions options;
  options.stop = [] { return interrupt_pending(); };
  options.variant = std::move(v);
  options.table.relative_error = number(relative_error, "tolerance");
  if (region != R_NilValue) {
    const auto r = doubles(region, "region");
    options.region = tesk::Box{r[0], r[1], r[2], r[3]};
  }
  return options;
}

using Fit = std::variant<tesk::KrigingFit, tesk::LocalKriging>;

void finalise(SEXP pointer) {
  delete static_cast<Fit *>(R_ExternalPtrAddr(pointer));
  R_ClearExternalPtr(pointer);
}

const Fit &fit_of(SEXP pointer) {
  if (TYPEOF(pointer) != EXTPTRSXP || R_ExternalPtrAddr(pointer) == nullptr)
    throw tesk::InvalidArgument(
        "the fit is no longer in memory (saved and loaded again?): fit again");
  return *static_cast<const Fit *>(R_ExternalPtrAddr(pointer));
}

}  // namespace

extern "C" SEXP tk_r_kriging_fit(SEXP x, SEXP y, SEXP z, SEXP m, SEXP powers,
                                 SEXP nmax, SEXP nmin, SEXP maxdist,
                                 SEXP region, SEXP relative_error, SEXP drift,
                                 SEXP mean, SEXP block, SEXP lognormal,
                                 SEXP threads, SEXP label, SEXP rows) {
  return boundary([&] {
    const auto local = neighbourhood(nmax, nmin, maxdist);
    auto options = kriging_options(region, relative_error,
                                   variant(drift, mean, block, lognormal));
    // Above 1,024 data the global fit's factorisation runs on `threads`
    // and reports its progress.
    set_run_options(options, threads, label);
    std::unique_ptr<Fit> fit = naming_rows(rows, [&] {
      if (local)
        return std::make_unique<Fit>(std::in_place_type<tesk::LocalKriging>,
                                     data(x, y, z), model(m), trend(powers),
                                     *local, options);
      return std::make_unique<Fit>(std::in_place_type<tesk::KrigingFit>,
                                   data(x, y, z), model(m), trend(powers),
                                   options);
    });
    SEXP pointer = unwind_protect(
        [&] { return R_MakeExternalPtr(fit.get(), R_NilValue, R_NilValue); });
    fit.release();
    // Registering the finaliser allocates: protect the pointer meanwhile,
    // and should it jump, the pointer owns the fit already.
    Rf_protect(pointer);
    unwind_protect([&] {
      R_RegisterCFinalizerEx(pointer, finalise, TRUE);
      return R_NilValue;
    });
    Rf_unprotect(1);
    return pointer;
  });
}

// pred, se and the number of locations without a prediction; drift: the
// covariates at the locations (a list, or NULL); label: the progress
// line's name on R's console, or NULL for none.
// `rows`: the row of newdata (1-based) of each location, by which an error
// names a location (R leaves out rows without coordinates or outside a
// mask before the call).
extern "C" SEXP tk_r_predict(SEXP pointer, SEXP x, SEXP y, SEXP drift,
                             SEXP threads, SEXP label, SEXP rows) {
  return boundary([&] {
    const Fit &fit = fit_of(pointer);
    tesk::PredictOptions options;
    options.drift = location_drift(drift);
    set_run_options(options, threads, label);
    const tesk::Prediction p = naming_rows(rows, [&] {
      return std::visit(
          [&](const auto &f) { return f.predict(points(x, y), options); }, fit);
    });
    Output out({"pred", "se", "missing", "missing_drift"});
    out.set(0, p.pred);
    out.set(1, p.se);
    const double missing = static_cast<double>(p.missing);
    out.set(2, std::span<const double>(&missing, 1));
    const double missing_drift = static_cast<double>(p.missing_drift);
    out.set(3, std::span<const double>(&missing_drift, 1));
    return out.sexp();
  });
}

extern "C" SEXP tk_r_kriging_fit_info(SEXP pointer) {
  return boundary([&] {
    const Fit &fit = fit_of(pointer);
    const tesk::CovarianceTable &table =
        std::visit([](const auto &f) -> const tesk::CovarianceTable & {
          return f.table();
        }, fit);
    Output out({"table_entries", "table_step", "local"});
    const double entries = table.size(), step = table.step();
    const int local[] = {std::holds_alternative<tesk::LocalKriging>(fit)};
    out.set(0, std::span<const double>(&entries, 1));
    out.set(1, std::span<const double>(&step, 1));
    out.set(2, local);
    return out.sexp();
  });
}

extern "C" SEXP tk_r_krige_cv(SEXP x, SEXP y, SEXP z, SEXP m, SEXP powers,
                              SEXP folds, SEXP seed, SEXP nmax, SEXP nmin,
                              SEXP maxdist, SEXP drift, SEXP mean,
                              SEXP lognormal, SEXP threads, SEXP label,
                              SEXP rows) {
  return boundary([&] {
    tesk::CrossValidationOptions options;
    options.variant = variant(drift, mean, R_NilValue, lognormal);
    set_run_options(options, threads, label);
    options.folds = static_cast<std::size_t>(whole(folds, "nfold"));
    options.seed = static_cast<std::uint64_t>(whole(seed, "seed"));
    options.neighbourhood = neighbourhood(nmax, nmin, maxdist);
    const tesk::CrossValidation cv = naming_rows(rows, [&] {
      return tesk::cross_validate(data(x, y, z), model(m), trend(powers),
                                  options);
    });
    std::vector<int> fold(cv.fold);
    for (auto &f : fold) ++f;  // folds counted from 1 in R
    Output out({"observed", "pred", "error", "se", "zscore", "fold"});
    out.set(0, cv.observed);
    out.set(1, cv.pred);
    out.set(2, cv.error);
    out.set(3, cv.se);
    out.set(4, cv.zscore);
    out.set(5, fold);
    return out.sexp();
  });
}
