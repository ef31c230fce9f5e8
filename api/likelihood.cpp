// Gaussian likelihood from the library's kriging fit, and its maximisation
// with NLopt's BOBYQA on log sills and ranges.
#include "tesk/likelihood.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <nlopt.hpp>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "kriging_system.hpp"
#include "number_text.hpp"
#include "parallel.hpp"
#include "subsample.hpp"
#include "tesk/errors.hpp"

namespace tesk {
namespace {

using detail::number_text;

// ln(2 pi), counted once per datum in the ML constant and n - p times in the REML one.
constexpr double log_two_pi = 1.8378770664093454836;
// What an evaluation that fails (a matrix not positive definite, a table
// too large) returns to the optimiser: worse than any likelihood, yet small
// enough not to swamp BOBYQA's quadratic models.
constexpr double failed_value = 1e12;

Points owned_points(const PointsView &view) { return view.copy(); }

// Refuses data with more or fewer than one variable, then copies the values so that they no longer
// depend on the caller's view.
std::vector<double> owned_values(const DataView &data) {
  if (data.variables.size() != 1)
    throw InvalidArgument("likelihood: needs one variable, got " +
                          std::to_string(data.variables.size()));
  const auto v = data.values();
  return {v.begin(), v.end()};
}

// Minus twice the Gaussian log likelihood, read off one full kriging fit: the Cholesky diagonal
// gives log|K|, the whitened residuals give r'K^-1 r, and for REML the trend's QR diagonal gives
// the extra determinant. No kriging prediction is made. Errors from the fit pass through to the
// caller; evaluate() is what turns numerical ones into a value.
LikelihoodValue value_of(const Points &points,
                         const std::vector<double> &values, const Model &model,
                         const Trend &trend, LikelihoodMethod method,
                         const TableOptions &table) {
  const std::size_t n = points.size(), p = trend.terms();
  // Besides being meaningless for REML, p > n would make the unsigned n - p below wrap round to a
  // huge constant.
  if (method == LikelihoodMethod::reml && p >= n && n > 0)
    throw InvalidArgument("likelihood: REML needs more data (" +
                          std::to_string(n) + ") than trend terms (" +
                          std::to_string(p) + ")");
  KrigingOptions options;
  options.region = bounding_box(points);
  options.table = table;
  const KrigingFit fit(DataView(points, values), model, trend, options);
  const detail::KrigingSystem &system = detail::system_of(fit);
  LikelihoodValue v;
  v.data = n;
  v.terms = p;
  const std::span<const double> chol = system.chol();
  // The factor is packed by columns of the lower triangle, so diagonal i sits at i(2n - i + 1)/2:
  // for n = 4 the entries 0, 4, 7 and 9 of 10. As K = LL', log|K| is twice the sum of their logs.
  for (std::size_t i = 0; i < n; ++i)
    v.log_det_covariance += 2.0 * std::log(chol[i * (2 * n - i + 1) / 2]);
  // linvres is L^-1 r, so its squared length is r'K^-1 r without another solve.
  for (const double r : system.linvres()) v.quadratic_form += r * r;
  double constant = double(n) * log_two_pi;
  if (method == LikelihoodMethod::reml) {
    // With L^-1 F = QR, F'K^-1 F = R'R, so its log determinant is twice the sum of log|R_kk|. The
    // absolute value is needed because a QR factorisation may leave negative diagonal entries. The
    // array is stored by columns of length n, hence k + k * n.
    const std::span<const double> qr = system.qr();
    for (std::size_t k = 0; k < p; ++k)
      v.log_det_trend += 2.0 * std::log(std::fabs(qr[k + k * n]));
    // The p trend terms use up p degrees of freedom: with n = 100 and p = 3 the constant is 97
    // ln(2 pi), about 178.3.
    constant = double(n - p) * log_two_pi;
  }
  v.minus2_log_likelihood =
      constant + v.log_det_covariance + v.log_det_trend + v.quadratic_form;
  return v;
}

// Where one optimisation parameter goes in the model.
enum class Slot { log_psill, log_range, log_nu, azimuth, log_ratio };
// One coordinate of the search. The bounds are in the optimiser's units: natural logs for all
// slots but azimuth, which is in degrees. For azimuth and log_ratio the structure index is a
// placeholder 0, since they act on all structures but nuggets.
struct Parameter {
  Slot slot;
  std::size_t structure;  // for psill, range and nu
  double lower, upper;
};

// What the searches share, read concurrently and not changed while they run. make_problem() fills
// the data and scales; fit_likelihood() must then set base and parameters before model_at(),
// point_of() or evaluate() is used. Coordinate k of a point x belongs to parameters[k].
struct Problem {
  Points points;  // those the searches use
  std::vector<double> values;
  Model base;  // the filled start; fixed values come from here
  Trend trend;
  std::vector<Parameter> parameters;
  LikelihoodMethod method;
  TableOptions table;
  double variance = 0, diameter = 0;

  // Builds the model for a point by overwriting the free values in a copy of base, so whatever is
  // not in parameters keeps base's value. Working in logs keeps sills, ranges and nu positive
  // without constraints.
  Model model_at(const std::vector<double> &x) const {
    Model m = base;
    for (std::size_t k = 0; k < parameters.size(); ++k) {
      const Parameter &p = parameters[k];
      switch (p.slot) {
        case Slot::log_psill:
          m.structures[p.structure].psill = std::exp(x[k]);
          break;
        case Slot::log_range:
          m.structures[p.structure].range = std::exp(x[k]);
          break;
        case Slot::log_nu:
          m.structures[p.structure].nu = std::exp(x[k]);
          break;
        // One azimuth is written to all structures but nuggets, because the fit treats the
        // anisotropy as common to the model.
        case Slot::azimuth:
          for (Structure &s : m.structures)
            if (s.type != StructureType::nugget) s.anisotropy.azimuth = x[k];
          break;
        // The upper bound of log_ratio is 0, which is ratio 1; the min keeps the ratio from
        // passing 1 through rounding.
        case Slot::log_ratio:
          for (Structure &s : m.structures)
            if (s.type != StructureType::nugget)
              s.anisotropy.ratio = std::min(1.0, std::exp(x[k]));
          break;
      }
    }
    return m;
  }

  // The reverse of model_at() for the free parameters, used to turn starting models into starting
  // points.
  std::vector<double> point_of(const Model &m) const {
    std::vector<double> x(parameters.size());
    for (std::size_t k = 0; k < parameters.size(); ++k) {
      const Parameter &p = parameters[k];
      const Structure &s =
          m.structures[p.slot == Slot::azimuth || p.slot == Slot::log_ratio
                           ? 0
                           : p.structure];
      const Anisotropy a = m.anisotropy();
      double v = 0;
      switch (p.slot) {
        case Slot::log_psill:
          v = std::log(s.psill);
          break;
        case Slot::log_range:
          v = std::log(s.range);
          break;
        case Slot::log_nu:
          v = std::log(s.nu);
          break;
        case Slot::azimuth:
          v = a.azimuth;
          break;
        case Slot::log_ratio:
          v = std::log(a.ratio);
          break;
      }
      // Brings a start inside the bounds the optimiser is given. A sill of 0, whose log is minus
      // infinity, lands on its lower bound.
      x[k] = std::clamp(v, p.lower, p.upper);
    }
    return x;
  }

  // The objective as a plain number: numerical and resource failures become failed_value so that a
  // search can move away from a bad point. Other exceptions are not caught here.
  double evaluate(const std::vector<double> &x) const {
    try {
      const double v =
          value_of(points, values, model_at(x), trend, method, table)
              .minus2_log_likelihood;
      // A NaN or infinity would upset the optimiser's comparisons and the ranking in maximise(),
      // so it counts as a failure too.
      return std::isfinite(v) ? v : failed_value;
    } catch (const NumericalError &) {
      return failed_value;
    } catch (const ResourceError &) {
      return failed_value;
    }
  }
};

// Divides by n - 1 and so needs at least two values; check_fit_data() has already required three.
double sample_variance(const std::vector<double> &v) {
  const double mean =
      std::accumulate(v.begin(), v.end(), 0.0) / double(v.size());
  double ss = 0;
  for (const double x : v) ss += (x - mean) * (x - mean);
  return ss / double(v.size() - 1);
}

// The conditions are written as negated comparisons so that a NaN option, for which each
// comparison is false, is refused as well.
void check_options(const LikelihoodFitOptions &o) {
  if (!(o.nu_min > 0 && o.nu_min <= o.nu_max && std::isfinite(o.nu_max)))
    throw InvalidArgument(
        "likelihood fit: nu_min and nu_max must satisfy 0 < "
        "nu_min <= nu_max < inf, got " +
        number_text(o.nu_min) + " and " + number_text(o.nu_max));
  if (!(o.min_ratio > 0 && o.min_ratio <= 1))
    throw InvalidArgument("likelihood fit: min_ratio must be in (0, 1], got " +
                          number_text(o.min_ratio));
  if (o.starts == 0 || o.max_evaluations == 0 || !(o.tolerance > 0))
    throw InvalidArgument(
        "likelihood fit: starts, max_evaluations and tolerance must be > 0");
}

// The parameters the fit frees, with their bounds.
std::vector<Parameter> free_parameters(const Model &m,
                                       const LikelihoodFitOptions &o,
                                       double variance, double diameter) {
  // The order of the pushes fixes the layout of x: for each structure its sill, range and nu as
  // far as they are free, then azimuth and ratio. Bounds scale with the data: for variance 4 a
  // sill may run from 4e-6 to 400, a nugget from 4e-9 to 400.
  std::vector<Parameter> out;
  bool azimuth_fixed = false, ratio_fixed = false, spatial = false;
  for (std::size_t k = 0; k < m.structures.size(); ++k) {
    const Structure &s = m.structures[k];
    const bool nugget = s.type == StructureType::nugget;
    if (!s.fixed.psill)
      out.push_back({Slot::log_psill, k,
                     std::log(variance * (nugget ? 1e-9 : 1e-6)),
                     std::log(variance * 100.0)});
    if (nugget) continue;
    spatial = true;
    // The anisotropy is shared, so a fixed azimuth or ratio on one spatial structure takes that
    // parameter out of the search for all of them.
    azimuth_fixed = azimuth_fixed || s.fixed.azimuth;
    ratio_fixed = ratio_fixed || s.fixed.ratio;
    if (!s.fixed.range)
      out.push_back({Slot::log_range, k, std::log(diameter * 1e-3),
                     std::log(diameter * 10.0)});
    if (s.type == StructureType::matern && o.fit_nu && !s.fixed.nu)
      out.push_back({Slot::log_nu, k, std::log(o.nu_min), std::log(o.nu_max)});
  }
  if (o.fit_anisotropy && spatial) {
    // Directions repeat after 180 degrees, but the interval is 360 wide so that the built starts,
    // 0 to 135, lie at least 90 degrees from either end and a search can cross 0 or 180 freely.
    // folded() brings the result back.
    if (!azimuth_fixed) out.push_back({Slot::azimuth, 0, -90.0, 270.0});
    if (!ratio_fixed)
      out.push_back({Slot::log_ratio, 0, std::log(o.min_ratio), 0.0});
  }
  return out;
}

// The starting models: the given one (when complete) and a fixed set built
// from the data's variance and diameter.
std::vector<Model> starting_models(const Model &start,
                                   const LikelihoodFitOptions &o,
                                   double variance, double diameter) {
  std::vector<Model> out;
  bool complete = true;
  std::size_t spatial = 0;
  bool nugget_free = false;
  double fixed_sill = 0;
  for (const Structure &s : start.structures) {
    // A free sill or range that is not positive means the caller gave no usable start for it; such
    // a model serves as a template for the grid below but is not itself a start.
    if (s.psill <= 0 && !s.fixed.psill) complete = false;
    if (s.type != StructureType::nugget) {
      ++spatial;
      if (s.range <= 0 && !s.fixed.range) complete = false;
    } else if (!s.fixed.psill) {
      nugget_free = true;
    }
    if (s.fixed.psill) fixed_sill += s.psill;
  }
  // The given model goes first when complete, and fit_likelihood() takes the first start as the
  // base.
  if (complete) out.push_back(start);
  // The variance left for the free sills, at least a tenth of the total: with variance 4, fixed
  // sills of 1 leave 3, while fixed sills of 3.9 leave 0.4 rather than 0.1.
  const double free_sill = std::max(variance - fixed_sill, 0.1 * variance);
  const std::vector<double> shares =
      nugget_free ? std::vector<double>{0.1, 0.5} : std::vector<double>{0.0};
  const bool anis = o.fit_anisotropy && spatial > 0;
  const std::vector<double> azimuths =
      anis ? std::vector<double>{0, 45, 90, 135} : std::vector<double>{0};
  // A grid over range fraction, nugget share and azimuth: 3 models at the least, 3 * 2 * 4 = 24
  // with a free nugget and anisotropy.
  for (const double fraction : {0.1, 0.25, 0.5})
    for (const double share : shares)
      for (const double azimuth : azimuths) {
        Model m = start;
        std::size_t j = 0;
        for (Structure &s : m.structures) {
          const bool nugget = s.type == StructureType::nugget;
          // With free_sill 3, share 0.1 and two spatial structures, all free, the nugget starts at
          // 0.3 and the others at 1.35 each.
          if (!s.fixed.psill)
            s.psill = nugget ? share * free_sill
                             : (nugget_free ? 1.0 - share : 1.0) * free_sill /
                                   double(spatial);
          if (nugget) continue;
          ++j;
          // Nested structures start at growing ranges instead of identical ones: for diameter 100,
          // fraction 0.5 and two structures, 25 and 50.
          if (!s.fixed.range)
            s.range = fraction * diameter * double(j) / double(spatial);
          if (anis) {
            if (!s.fixed.azimuth) s.anisotropy.azimuth = azimuth;
            // At ratio 1 the azimuth has no effect on the likelihood, so the starts need a ratio
            // below 1 for their azimuths to differ.
            if (!s.fixed.ratio) s.anisotropy.ratio = 0.5;
          }
        }
        out.push_back(m);
      }
  return out;
}

// The outcome of one local search. evaluations counts the optimiser's calls; stopped means the end
// point must not be used as an estimate.
struct Search {
  std::vector<double> x;
  double value = failed_value;
  std::size_t evaluations = 0;
  bool stopped = false;
};

// A stop request polled on the calling thread only (doors' interrupt checks
// are not thread-safe) and seen by every search.
class StopFlag {
 public:
  // Must be constructed on the thread that may poll the caller's stop function, since that
  // thread's id is recorded here. The function is held by reference and has to outlive the flag.
  explicit StopFlag(const StopRequested &stop)
      : stop_(stop), caller_(std::this_thread::get_id()) {}
  // On the recorded thread this polls and latches the flag; on other threads it just reads it.
  // Once set the flag is not cleared, so a later search with the same flag ends at its first
  // evaluation.
  bool requested() {
    if (stop_ && std::this_thread::get_id() == caller_ && stop_())
      flag_.store(true);
    return flag_.load();
  }

 private:
  const StopRequested &stop_;
  std::thread::id caller_;
  std::atomic<bool> flag_{false};
};

// What NLopt hands back to objective() through its void pointer. The pointers refer to
// local_search()'s arguments and locals, valid for as long as optimize() runs.
struct SearchContext {
  const Problem *problem;
  Search *search;
  StopFlag *stop;
  nlopt::opt *opt;
};

// The callback for NLopt. The gradient argument is ignored, as both algorithms used are
// derivative-free. The stop flag is looked at before each evaluation, so a request waits for at
// most the likelihood in progress on that thread.
double objective(unsigned, const double *x, double *, void *data) {
  auto &c = *static_cast<SearchContext *>(data);
  if (c.stop->requested()) {
    c.search->stopped = true;
    // Makes optimize() end with forced_stop, which local_search() catches; the value returned here
    // is just a filler.
    c.opt->force_stop();
    return failed_value;
  }
  ++c.search->evaluations;
  const std::vector<double> point(x, x + c.problem->parameters.size());
  return c.problem->evaluate(point);
}

// One bounded minimisation from x. It reports a stop in the result instead of throwing
// Interrupted, so that maximise() can raise it on the calling thread after the parallel searches
// have ended.
Search local_search(const Problem &problem, std::vector<double> x,
                    const LikelihoodFitOptions &o, StopFlag &stop) {
  const std::size_t dim = problem.parameters.size();
  Search search;
  // BOBYQA needs at least two dimensions, so a single free parameter goes to Sbplx. The case of
  // none is kept out by fit_likelihood().
  nlopt::opt opt(dim >= 2 ? nlopt::LN_BOBYQA : nlopt::LN_SBPLX,
                 static_cast<unsigned>(dim));
  std::vector<double> lower(dim), upper(dim), step(dim);
  for (std::size_t k = 0; k < dim; ++k) {
    lower[k] = problem.parameters[k].lower;
    upper[k] = problem.parameters[k].upper;
    // A first step of 0.5 in a log changes a sill or range by a factor of about 1.65; the azimuth
    // moves by 20 degrees.
    step[k] = problem.parameters[k].slot == Slot::azimuth ? 20.0 : 0.5;
    // BOBYQA's first step must fit within half the bound interval. With nu between 0.5 and 0.6 the
    // log width is 0.182, so the step drops from 0.5 to 0.091.
    step[k] = std::min(step[k], 0.5 * (upper[k] - lower[k]));
  }
  opt.set_lower_bounds(lower);
  opt.set_upper_bounds(upper);
  opt.set_initial_step(step);
  opt.set_xtol_rel(o.tolerance);
  opt.set_maxeval(static_cast<int>(o.max_evaluations));
  SearchContext context{&problem, &search, &stop, &opt};
  opt.set_min_objective(objective, &context);
  double value = failed_value;
  try {
    opt.optimize(x, value);
  } catch (const nlopt::roundoff_limited &) {
    // The optimiser's last point stands: it could not improve on it.
  } catch (const nlopt::forced_stop &) {
    search.stopped = true;
  }
  search.x = x;
  // Computed afresh because value may not be set when optimize() leaves by an exception; this way
  // value belongs to the x returned. The call is not added to evaluations.
  search.value = problem.evaluate(x);
  return search;
}

// Tells whether the estimate was held by a bound, taken as within a millionth of the interval's
// width. A free ratio that ends at 1 counts too, as that is the upper bound of log_ratio.
bool near_bound(const Problem &problem, const std::vector<double> &x) {
  for (std::size_t k = 0; k < x.size(); ++k) {
    const Parameter &p = problem.parameters[k];
    if (p.slot == Slot::azimuth) continue;  // periodic
    const double width = p.upper - p.lower;
    if (x[k] - p.lower < 1e-6 * width || p.upper - x[k] < 1e-6 * width)
      return true;
  }
  return false;
}

// The azimuth in [0, 180).
Model folded(Model m) {
  for (Structure &s : m.structures) {
    // fmod keeps the sign of its argument, hence the correction: 200 becomes 20, and -30 stays -30
    // and then becomes 150.
    double a = std::fmod(s.anisotropy.azimuth, 180.0);
    if (a < 0) a += 180.0;
    // For an isotropic structure the azimuth is arbitrary, so a free one is reported as 0 rather
    // than as wherever the search stopped.
    if (s.anisotropy.ratio == 1.0 && !s.fixed.azimuth) a = 0.0;
    s.anisotropy.azimuth = a + 0.0;  // no -0
  }
  return m;
}

// The data of a likelihood fit: points, one finite value each, at least 3,
// not all equal; a model with a structure.
void check_fit_data(const Points &points, const std::vector<double> &values,
                    const Model &start) {
  check_points(points, "data");
  const std::size_t n = points.size();
  if (values.size() != n)
    throw InvalidArgument("data: " + std::to_string(values.size()) +
                          " values for " + std::to_string(n) + " data points");
  if (n < 3)
    throw InvalidArgument("data: " + std::to_string(n) +
                          " data points are too few for a likelihood fit; at "
                          "least 3 are needed");
  for (const double v : values)
    if (!std::isfinite(v))
      throw InvalidArgument("data: a value is not finite: " + number_text(v));
  // Equal values have no variance, and the sill bounds, which are logs of multiples of the
  // variance, would have no finite value.
  if (std::all_of(values.begin(), values.end(),
                  [&](double v) { return v == values[0]; }))
    throw InvalidArgument("data: all " + std::to_string(n) + " values equal " +
                          number_text(values[0]) +
                          ": the likelihood has no maximum");
  if (start.structures.empty())
    throw InvalidArgument("likelihood fit: the model has no structure");
}

// The searches' data (a subsample above options.max_points) and scales.
Problem make_problem(const Points &points, const std::vector<double> &values,
                     const Trend &trend, const LikelihoodFitOptions &options) {
  // The variance and diameter come from the full data even when the searches get a subsample, so
  // bounds and starts do not depend on which points are drawn. base and parameters are left for
  // fit_likelihood() to set.
  Problem problem;
  problem.trend = trend;
  problem.method = options.method;
  problem.table = options.table;
  problem.variance = sample_variance(values);
  const Box box = bounding_box(points);
  problem.diameter = std::hypot(box.xmax - box.xmin, box.ymax - box.ymin);
  // The range bounds are logs of multiples of the diameter, so it has to be positive.
  if (!(problem.diameter > 0))
    throw InvalidArgument("data: every point is at the same place");
  const std::size_t n = points.size();
  // max_points 0 means no limit.
  if (options.max_points > 0 && n > options.max_points) {
    for (const std::size_t i :
         detail::subsample(n, options.max_points, options.seed)) {
      problem.points.x.push_back(points.x[i]);
      problem.points.y.push_back(points.y[i]);
      problem.values.push_back(values[i]);
    }
  } else {
    problem.points = points;
    problem.values = values;
  }
  // Tested against the points actually searched, which may be far fewer than the data: 1000 data
  // cut to 6 points cannot support 6 trend terms. Without it value_of() would throw from inside
  // the searches.
  if (options.method == LikelihoodMethod::reml &&
      trend.terms() >= problem.points.size())
    throw InvalidArgument("likelihood: REML needs more data (" +
                          std::to_string(problem.points.size()) +
                          ") than trend terms (" +
                          std::to_string(trend.terms()) + ")");
  return problem;
}

// The anisotropic likelihood has more local optima than the isotropic
// one: the isotropic estimate turned to four azimuths, ratio 0.6, as more
// starting points.
std::vector<Model> isotropic_starts(const DataView &data, const Model &start,
                                    const Trend &trend,
                                    const LikelihoodFitOptions &options,
                                    std::size_t &evaluations) {
  // Runs a whole fit_likelihood() with fit_anisotropy off; that switch is what ends the recursion
  // after one level. The inner fit keeps the other options, including the stop request and
  // progress, and its evaluations are added to the caller's count.
  LikelihoodFitOptions isotropic = options;
  isotropic.fit_anisotropy = false;
  Model plain = start;
  // A structure with a fixed azimuth or ratio keeps its anisotropy in this first fit; the others
  // are made isotropic.
  for (Structure &s : plain.structures)
    if (!s.fixed.azimuth && !s.fixed.ratio) s.anisotropy = {};
  const LikelihoodFit first = fit_likelihood(data, plain, trend, isotropic);
  evaluations += first.evaluations;
  std::vector<Model> out;
  for (const double azimuth : {0.0, 45.0, 90.0, 135.0}) {
    Model m = first.model;
    for (Structure &s : m.structures) {
      if (s.type == StructureType::nugget) continue;
      if (!s.fixed.azimuth) s.anisotropy.azimuth = azimuth;
      if (!s.fixed.ratio) s.anisotropy.ratio = 0.6;
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Ranks the starting points, searches from the best options.starts of them
// (in parallel), then once more from the best end point.
Search maximise(const Problem &problem, const std::vector<Model> &starts,
                const LikelihoodFitOptions &options, std::size_t &evaluations) {
  std::vector<std::pair<double, std::vector<double>>> ranked;
  for (const Model &m : starts) {
    std::vector<double> x = problem.point_of(m);
    const double v = problem.evaluate(x);
    ++evaluations;
    ranked.emplace_back(v, std::move(x));
  }
  // Smaller is better, as the values are minus twice the log likelihood. The stable sort leaves
  // ties in the order of the starts, so the choice of searches is repeatable.
  std::stable_sort(
      ranked.begin(), ranked.end(),
      [](const auto &a, const auto &b) { return a.first < b.first; });
  // The front is the best start; if even that one failed, a search would have nothing but
  // failed_value to compare.
  if (!(ranked.front().first < failed_value))
    throw NumericalError(
        "likelihood fit: no starting point gives a finite likelihood (the "
        "covariance matrix is not positive definite at each)");
  const std::size_t searches = std::min(options.starts, ranked.size());
  std::vector<Search> found(searches);
  // Created here, before the parallel part, so that the calling thread is the one recorded for
  // polling.
  StopFlag stop(options.stop);
  // Each search is a chunk of its own and writes just its own element of found, so no lock is
  // needed.
  detail::parallel_chunks(
      searches, 1, options.threads,
      [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k)
          found[k] = local_search(problem, ranked[k].second, options, stop);
      },
      options.progress);
  std::size_t best = 0;
  for (std::size_t k = 0; k < searches; ++k) {
    evaluations += found[k].evaluations;
    // A stop in one search discards the results of all, since the best of unfinished searches is
    // not the maximum.
    if (found[k].stopped) throw Interrupted();
    if (found[k].value < found[best].value) best = k;
  }
  // Restarting at the best end point gives the optimiser fresh, full-sized steps and a new model
  // of the surface, which can take it off a point where it stalled. The earlier result is kept if
  // the restart ends worse.
  Search last = local_search(problem, found[best].x, options, stop);
  evaluations += last.evaluations;
  if (last.stopped) throw Interrupted();
  return last.value <= found[best].value ? last : found[best];
}

}  // namespace

// A single evaluation at the model as given, with nothing fitted but the trend. Unlike in the
// search, a matrix that is not positive definite raises an exception here.
LikelihoodValue log_likelihood(const DataView &data, const Model &model,
                               const Trend &trend, LikelihoodMethod method,
                               const TableOptions &table) {
  return value_of(owned_points(data.points), owned_values(data), model, trend,
                  method, table);
}

// The data less the trend fitted by generalised least squares under the given model, in the order
// of the data.
std::vector<double> trend_residuals(const DataView &data, const Model &model,
                                    const Trend &trend,
                                    const TableOptions &table) {
  const Points points = owned_points(data.points);
  const std::vector<double> values = owned_values(data);
  KrigingOptions options;
  options.region = bounding_box(points);
  options.table = table;
  const KrigingFit fit(DataView(points, values), model, trend, options);
  const std::span<const double> r = detail::system_of(fit).resid();
  // Copied out because the span points into the fit, which is destroyed on return.
  return {r.begin(), r.end()};
}

// Checks the input, builds the starts, frees the parameters, searches, and then evaluates the
// chosen model once more for the reported value. Each step relies on the one before: the starts
// need the scales from make_problem(), and maximise() needs base and parameters set.
LikelihoodFit fit_likelihood(const DataView &data, const Model &start,
                             const Trend &trend,
                             const LikelihoodFitOptions &options) {
  check_options(options);
  Points points = owned_points(data.points);
  std::vector<double> values = owned_values(data);
  check_fit_data(points, values, start);
  LikelihoodFit result;
  Problem problem = make_problem(points, values, trend, options);
  std::vector<Model> starts =
      starting_models(start, options, problem.variance, problem.diameter);
  for (const Model &m : starts) check_model(m);
  if (options.fit_anisotropy) {
    for (Model &m :
         isotropic_starts(data, start, trend, options, result.evaluations))
      starts.push_back(std::move(m));
  }
  // Any start would do as the base, since all carry the same fixed values and the free ones are
  // overwritten by model_at().
  problem.base = starts.front();
  problem.parameters = free_parameters(problem.base, options, problem.variance,
                                       problem.diameter);
  result.points_used = problem.points.size();

  Model best_model = problem.base;
  // With all parameters fixed there is nothing to search; the given values are evaluated as they
  // are and on_bound is left untouched.
  if (!problem.parameters.empty()) {
    const Search best = maximise(problem, starts, options, result.evaluations);
    best_model = problem.model_at(best.x);
    result.on_bound = near_bound(problem, best.x);
  }
  result.model = folded(best_model);
  // Evaluated at the folded model, which is equivalent because directions repeat after 180
  // degrees. It uses the searched points, so with a subsample the value and the AIC refer to
  // points_used data, not to all.
  result.value = value_of(problem.points, problem.values, result.model, trend,
                          options.method, options.table);
  // Trend coefficients count as parameters although they are not searched for: 3 free covariance
  // parameters and 1 trend term add 2 * 4 = 8 to the AIC.
  result.parameters = problem.parameters.size() + trend.terms();
  result.aic =
      result.value.minus2_log_likelihood + 2.0 * double(result.parameters);
  return result;
}

}  // namespace tesk
