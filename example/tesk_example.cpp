// Walks through the library on a built-in survey of 36 points: distance
// range, variogram cloud, directional variograms, a universal kriging fit
// with predictions on a grid, and a simulated Gaussian random field. Every
// call goes through the substitute host, as a statistical host would make it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tesk.h"
#include "tesk_host.h"

namespace {

struct Sample {
  double x, y, z;
};

// Elevation survey (m) on a 100 m square.
const Sample kSurvey[] = {
    {32.4, 15.1, 58.10}, {53.6, 36.6, 54.84}, {5.8, 50.7, 46.52},
    {7.0, 9.1, 52.62},   {42.5, 82.7, 46.37}, {62.7, 94.8, 53.34},
    {57.7, 39.7, 55.78}, {85.8, 29.0, 58.69}, {14.4, 11.8, 54.44},
    {18.1, 58.2, 45.28}, {63.9, 37.2, 56.44}, {6.0, 20.6, 50.39},
    {68.0, 42.8, 57.38}, {45.3, 30.0, 56.30}, {79.4, 69.9, 62.06},
    {52.5, 87.5, 50.87}, {72.9, 28.8, 57.55}, {41.8, 75.7, 45.83},
    {15.2, 48.9, 47.16}, {76.5, 57.3, 61.45}, {87.5, 31.4, 59.04},
    {58.0, 45.6, 54.23}, {84.0, 94.5, 57.28}, {6.1, 70.1, 43.51},
    {64.7, 99.3, 53.06}, {38.6, 66.9, 44.95}, {2.3, 46.2, 46.52},
    {5.9, 76.8, 43.19},  {12.9, 24.8, 50.56}, {8.1, 44.9, 47.68},
    {54.9, 88.3, 51.42}, {27.8, 41.5, 48.01}, {35.9, 88.4, 44.58},
    {17.6, 23.2, 53.32}, {23.3, 48.5, 46.13}, {0.4, 41.9, 46.34},
};

// Runs one call into the library; false (after saying why) if the host
// abandoned it.
template <class F>
bool guarded(const char *what, F &&f) {
  // run() reports how the call ended instead of letting the host's abort end the program. The
  // caller decides what a false result means: the steps whose output later code depends on return
  // 1 from main.
  tesk_host::Report report = tesk_host::run(f);
  if (report.ending == tesk_host::Ending::completed) return true;
  std::printf("%s: %s", what, tesk_host::ending_name(report.ending));
  if (report.ending == tesk_host::Ending::xerror)
    std::printf(" \"%s\" (%d)", report.message, report.number);
  if (report.ending == tesk_host::Ending::xerbla)
    std::printf(" in %s, argument %d", report.routine, report.position);
  std::printf("\n");
  return false;
}

// Exponential covariance sill·exp(−h/range) tabulated every `step` up to
// `reach`: the table layout is (step, C(0), C(step), C(2·step), ...).
std::vector<double> exponential_table(double sill, double range, double step,
                                      double reach) {
  // The two extra entries cover lag 0 and one step beyond the reach: a reach of 200 with step 0.5
  // gives 402 covariances, for lags 0 to 200.5. The step itself comes first, so C(k·step) is at
  // index k + 1; with sill 9 and range 15, C(15) is at index 31 and equals 9/e, about 3.31.
  int steps = static_cast<int>(std::ceil(reach / step)) + 2;
  std::vector<double> table{step};
  for (int k = 0; k < steps; ++k)
    table.push_back(sill * std::exp(-k * step / range));
  return table;
}

// A coarse character map of values on a grid (row 0 at the top = north).
void print_map(const char *title, const std::vector<double> &v, int nx, int ny,
               double lo, double hi) {
  static const char kShades[] = " .:-=+*#%@";
  std::printf("%s  (' ' = %.2f ... '@' = %.2f)\n", title, lo, hi);
  // Values are stored from the south row up, so the rows are walked backwards to print north
  // first.
  for (int row = ny - 1; row >= 0; --row) {
    std::printf("    |");
    for (int col = 0; col < nx; ++col) {
      double t = (v[row * nx + col] - lo) / (hi - lo);
      // The factor 9.999 keeps a value equal to `hi` at shade 9 instead of 10; halfway, 0.5 gives
      // 4, the '='. Values beyond the limits take the end shades. NaN is tested before the cast,
      // which is undefined for it; a constant map scaled to its own minimum and maximum divides 0
      // by 0 and prints blank.
      int k = std::isnan(t) ? 0 : std::clamp(static_cast<int>(t * 9.999), 0, 9);
      // Printed twice because a character is taller than it is wide.
      std::printf("%c%c", kShades[k], kShades[k]);
    }
    std::printf("|\n");
  }
}

}  // namespace

// Runs the steps in order on one set of coordinate arrays. The kriging fit leaves its factors and
// coefficients in arrays that the prediction reads, and the covariance table built for the fit
// serves the prediction and the simulation too.
int main() {
  const int n = static_cast<int>(std::size(kSurvey));
  std::vector<double> x(n), y(n), z(n);
  for (int i = 0; i < n; ++i) {
    x[i] = kSurvey[i].x;
    y[i] = kSurvey[i].y;
    z[i] = kSurvey[i].z;
  }
  std::printf("tesk example: elevation survey, %d points on a 100 m square\n\n",
              n);

  // Distance range.
  double drange[2];
  // drange has no initial values, so a call that did not complete leaves nothing to print.
  if (!guarded("distance range",
               [&] { KV_rangedist2(x.data(), y.data(), &n, drange); }))
    return 1;
  std::printf("Distance between points: smallest %.2f m, largest %.2f m\n\n",
              drange[0], drange[1]);

  // Variogram cloud along north-south: count, then list.
  double azimuth = 0, angtol = 22.5, maxdist = 30, bandwidth = 10;
  // The cloud takes two calls with the same settings. With store at 0 the first only counts the
  // pairs and gets null for the lists; the count then sizes the lists, and the second call, with
  // store at 1, fills them. Changing the azimuth, tolerance or distances between the calls would
  // make the count and the lists disagree.
  int cloud_count = 0, store = 0;
  guarded("cloud", [&] {
    kvvgcloud_(x.data(), y.data(), &n, &azimuth, &angtol, &maxdist, &bandwidth,
               nullptr, nullptr, nullptr, &cloud_count, &store);
  });
  std::vector<double> cloud_dist(cloud_count);
  std::vector<int> ip(cloud_count), jp(cloud_count);
  store = 1;
  guarded("cloud", [&] {
    kvvgcloud_(x.data(), y.data(), &n, &azimuth, &angtol, &maxdist, &bandwidth,
               cloud_dist.data(), ip.data(), jp.data(), &cloud_count, &store);
  });
  std::printf(
      "Variogram cloud, azimuth 0 +/- 22.5 deg, within 30 m and a 10 m band: "
      "%d pairs\n",
      cloud_count);
  std::printf("  %5s %5s %9s %12s\n", "i", "j", "distance", "half sq diff");
  for (int k = 0; k < std::min(cloud_count, 6); ++k) {
    // ip and jp number the points from 1, so 1 is taken off to index z. Points 1 and 2 (58.10 and
    // 54.84) differ by 3.26 and would show 5.314.
    double d = z[ip[k] - 1] - z[jp[k] - 1];
    std::printf("  %5d %5d %9.2f %12.3f\n", ip[k], jp[k], cloud_dist[k],
                0.5 * d * d);
  }
  if (cloud_count > 6) std::printf("  ... %d more\n", cloud_count - 6);
  std::printf("\n");

  // Binned variograms: omnidirectional, north-south, east-west; classical
  // semivariogram of the elevations.
  std::vector<float> xf(x.begin(), x.end()), yf(y.begin(), y.end()),
      zf(z.begin(), z.end());
  const int nlags = 8, ndirs = 3, nvgrams = 1, robust = 0;
  // The trimming limits lie far beyond any elevation in the survey. These settings and the data
  // copies are float, while the results come back as double.
  float lagsize = 8, lagtol = 0, trimlow = -1e30f, trimhigh = 1e30f;
  // The first direction, with a tolerance of 90 degrees and a very wide band, takes pairs in all
  // directions; the other two are narrowed to 22.5 degrees and a band of 15 m. The table's
  // headings below follow this order.
  float az[ndirs] = {0, 0, 90}, tol[ndirs] = {90, 22.5f, 22.5f},
        band[ndirs] = {1e6f, 15, 15};
  int tail[1] = {1}, head[1] = {1}, type[1] = {1};
  // Each direction has nlags + 2 = 10 entries, so 30 in all.
  const int cells = (nlags + 2) * ndirs * nvgrams;
  std::vector<double> np(cells), dist(cells), gam(cells), tm(cells), hm(cells),
      tv(cells), hv(cells);
  float dircos[ndirs], dirsin[ndirs], tolcos[ndirs];
  guarded("variogram", [&] {
    kvvariogrm_(&n, xf.data(), yf.data(), zf.data(), &trimlow, &trimhigh,
                &nlags, &lagsize, &lagtol, &ndirs, az, tol, band, &nvgrams,
                tail, head, type, np.data(), dist.data(), gam.data(), tm.data(),
                hm.data(), tv.data(), hv.data(), dircos, dirsin, tolcos,
                &robust);
  });
  std::printf("Semivariogram, lag %.0f m (tolerance %.0f m)\n", lagsize,
              lagtol);
  std::printf("  %-4s | %-22s | %-22s | %-22s\n", "lag", "all directions",
              "north-south +/- 22.5", "east-west +/- 22.5");
  std::printf("  %-4s | %6s %5s %9s | %6s %5s %9s | %6s %5s %9s\n", "", "dist",
              "pairs", "gamma", "dist", "pairs", "gamma", "dist", "pairs",
              "gamma");
  // Direction d starts at entry 10·d and its entry 0 is left out. Entry l is printed as lag l - 1,
  // so direction 2 at l = 3 reads index 23 and appears in the row of lag 2.
  for (int l = 1; l < nlags + 2; ++l) {
    std::printf("  %-4d", l - 1);
    for (int d = 0; d < ndirs; ++d) {
      int e = (nlags + 2) * d + l;
      std::printf(" | %6.1f %5.0f %9.3f", dist[e], np[e], gam[e]);
    }
    std::printf("\n");
  }
  std::printf("\n");

  // Universal kriging with a linear trend under an exponential covariance,
  // slightly anisotropic (longer correlation east-west).
  const int nterms = 3;
  // One pair of exponents of x and y per trend term: (0, 0) is the constant, (1, 0) is x and (0,
  // 1) is y. beta comes back in this order, which the printed trend relies on.
  int powers[2 * nterms] = {0, 0, 1, 0, 0, 1};
  // These ranges scale the coordinates to [-1, 1], so x = 75 becomes 0.5 and the slopes are per
  // scaled unit, not per metre. The prediction must be given the same ranges.
  double xrange[2] = {0, 100}, yrange[2] = {0, 100};
  double kaz = 90, ratio = 1.5;
  std::vector<double> covtab = exponential_table(9.0, 15.0, 0.5, 200.0);
  // Counts the leading step as well as the covariances, 403 entries here.
  const int ntab = static_cast<int>(covtab.size());
  const int nwork = 64 * (n + nterms);
  // chol has room for one triangle of the 36 x 36 matrix, diagonal included: 36·37/2 = 666 values.
  // linvf, fmat and qr have one value per point and trend term, 108 each.
  std::vector<double> beta(nterms), resid(n), kinvres(n), linvres(n),
      chol(n * (n + 1) / 2), linvf(n * nterms), fmat(n * nterms),
      qr(n * nterms), work(nwork);
  if (!guarded("kriging fit", [&] {
        kvukrige_(x.data(), y.data(), z.data(), &n, powers, &nterms, xrange,
                  yrange, &kaz, &ratio, covtab.data(), &ntab, beta.data(),
                  resid.data(), kinvres.data(), linvres.data(), chol.data(),
                  linvf.data(), fmat.data(), qr.data(), work.data(), &nwork);
      }))
    return 1;
  double gls = 0;
  // The sum of squares of linvres is the generalised residual sum of squares, so the covariance
  // matrix need not be inverted to get it.
  for (double v : linvres) gls += v * v;
  std::printf(
      "Universal kriging: exponential covariance (sill 9, range 15 m),\n"
      "  anisotropy azimuth 90 deg, ratio 1.5; linear trend on x, y scaled to "
      "[-1, 1]\n");
  std::printf(
      "  trend: %.3f %+.3f*x %+.3f*y   generalised residual sum of squares "
      "%.3f\n\n",
      beta[0], beta[1], beta[2], gls);

  const int nx = 21, ny = 11;
  // x varies fastest and rows run from the south, the layout print_map expects. Dividing by nx - 1
  // and ny - 1 puts nodes on the edges of the square, 5 m apart in x and 10 m in y.
  std::vector<double> gx, gy;
  for (int row = 0; row < ny; ++row)
    for (int col = 0; col < nx; ++col) {
      gx.push_back(col * 100.0 / (nx - 1));
      gy.push_back(row * 100.0 / (ny - 1));
    }
  const int nnew = nx * ny;
  std::vector<double> pred(nnew), se(nnew), cnew(n), linvc(n), fnew(nterms);
  // Reads chol, linvf, kinvres, qr and beta as the fit left them, so it must follow the fit and
  // use the same survey order, powers, ranges, anisotropy and covariance table.
  guarded("kriging prediction", [&] {
    kvpredkrige_(x.data(), y.data(), &n, powers, &nterms, xrange, yrange, &kaz,
                 &ratio, covtab.data(), &ntab, chol.data(), linvf.data(),
                 kinvres.data(), qr.data(), beta.data(), gx.data(), gy.data(),
                 &nnew, pred.data(), se.data(), cnew.data(), linvc.data(),
                 fnew.data());
  });
  std::printf("  predictions at the grid corners and centre:\n");
  std::printf("  %7s %7s %9s %8s\n", "x", "y", "value", "std err");
  // With 21 x 11 nodes these are 0, 20, 115, 210 and 230. Both counts are odd, so 115 is row 5,
  // column 10, exactly the centre (50, 50).
  for (int k : {0, nx - 1, nnew / 2, nnew - nx, nnew - 1})
    std::printf("  %7.1f %7.1f %9.3f %8.3f\n", gx[k], gy[k], pred[k], se[k]);
  // Each map is scaled to its own extremes, so shades can't be compared between the two.
  auto [plo, phi] = std::minmax_element(pred.begin(), pred.end());
  print_map("  kriged elevation, 21 x 11 grid", pred, nx, ny, *plo, *phi);
  auto [slo, shi] = std::minmax_element(se.begin(), se.end());
  print_map("  kriging standard error", se, nx, ny, *slo, *shi);
  std::printf("\n");

  // A Gaussian random field with the same (isotropic) covariance on a grid.
  const int sx = 30, sy = 15, ns = sx * sy;
  std::vector<double> sxv, syv, field(ns);
  for (int row = 0; row < sy; ++row)
    for (int col = 0; col < sx; ++col) {
      sxv.push_back(col * 100.0 / (sx - 1));
      syv.push_back(row * 50.0 / (sy - 1));
    }
  // A fixed seed repeats the same field from run to run. The standard fixes the generator's
  // sequence but not how normal_distribution uses it, so another standard library may give a
  // different field.
  std::mt19937_64 generator(20261220);
  std::normal_distribution<double> normal;
  // The field starts as independent standard normal draws; KV_rfsim turns them into the correlated
  // field in place, so they must be drawn before the call.
  for (double &v : field) v = normal(generator);
  if (!guarded("simulation", [&] {
        KV_rfsim(sxv.data(), syv.data(), field.data(), &ns, covtab.data(),
                 &ntab);
      }))
    return 1;
  double mean = 0, var = 0;
  for (double v : field) mean += v / ns;
  // Needs the finished mean, hence a second loop. The 450 values are correlated, so their variance
  // can lie well away from the model's 9.
  for (double v : field) var += (v - mean) * (v - mean) / (ns - 1);
  std::printf(
      "Simulated Gaussian random field, %d points on a 100 x 50 m grid\n", ns);
  std::printf("  mean %.3f, variance %.3f (model variance 9)\n", mean, var);
  // Fixed limits of two standard deviations (the square root of 9 is 3) either side of zero;
  // values beyond them get the end shades.
  print_map("  simulated field", field, sx, sy, -6.0, 6.0);
  return 0;
}
