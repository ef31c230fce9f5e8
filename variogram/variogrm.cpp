// Binned experimental variograms by direction and lag, in single precision,
// with double-precision sums and results.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "tesk.h"

namespace {

constexpr float pi = 3.1415927f;
constexpr float zero_lag = 1e-5f;  // separations up to this are the zero lag
constexpr float tiny = 1e-5f;      // guard of the relative and log types

// The seven result arrays; during the pair loop they hold sums.
struct Results {
  double *npairs, *meandist, *vgvalue, *tailmean, *headmean, *tailvar, *headvar;
};

// What every pair of one call reads besides its geometry.
struct Pairing {
  const float *datavals;
  const int *tailstart, *headstart, *vgtype;
  float trimlow, trimhigh;
  bool robust;
  Results sums;
};

// A value outside [trimlow, trimhigh); a NaN is not trimmed.
bool trimmed(const Pairing &c, float value) {
  return value < c.trimlow || value >= c.trimhigh;
}

// A value inside [trimlow, trimhigh), the condition of a second
// orientation; a NaN is not inside.
bool within(const Pairing &c, float value) {
  return c.trimlow <= value && value < c.trimhigh;
}

// Lag class of separation d counted from 0 (the zero lag), or -1 when the
// pair falls in no class of the nclass classes.
std::int64_t lag_class(float d, float lagsize, float lagtol,
                       std::int64_t nclass) {
  if (d <= zero_lag) return 0;
  const float q = d / lagsize + 0.5f;
  if (!(q >= 0.0f && q < 2147483648.0f)) return -1;
  const int k = static_cast<int>(q);
  if (std::int64_t{k} + 2 > nclass) return -1;
  if (std::fabs(d - lagsize * static_cast<float>(k)) > lagtol) return -1;
  return std::int64_t{k} + 1;
}

// One orientation (tail value t, head value h) of a pair at distance d, for
// every type code but 2.
void add_orientation(const Results &r, std::int64_t e, int type, bool robust,
                     float t, float h, float d) {
  double term;
  switch (type) {
    case 3:
    case 4:
      term = t * h;
      break;
    case 6: {
      if (!(std::fabs(t + h) > tiny)) return;
      const float relative = ((h - t) * 2.0f) / (h + t);
      term = relative * relative;
      break;
    }
    case 7: {
      if (!(t > tiny && h > tiny)) return;
      const float logratio = std::log(h) - std::log(t);
      term = logratio * logratio;
      break;
    }
    case 8:
      term = std::sqrt(std::fabs(t - h));
      break;
    case 9:
      term = std::fabs(t - h);
      break;
    default:  // 1, 5 and from 10 up; nothing below 1
      if (type <= 0) return;
      if (type == 1 && robust)
        term = std::sqrt(std::fabs(static_cast<double>(t - h)));
      else
        term = (t - h) * (t - h);
      break;
  }
  r.npairs[e] += 1.0;
  r.meandist[e] += d;
  r.tailmean[e] += t;
  r.headmean[e] += h;
  r.vgvalue[e] += term;
  if (type == 4) {
    r.tailvar[e] += t * t;
    r.headvar[e] += h * h;
  }
}

// Cross-semivariogram contribution of a pair: values t, h at tail and head,
// and the crossed values t2 (tail variable at the head point) and h2 (head
// variable at the tail point).
void add_cross(const Results &r, std::int64_t e, float t, float h, float t2,
               float h2, float d) {
  r.npairs[e] += 1.0;
  r.meandist[e] += d;
  r.tailmean[e] += (t + t2) * 0.5f;
  r.headmean[e] += (h + h2) * 0.5f;
  r.vgvalue[e] += (t2 - t) * (h - h2);
}

// Contributions of pair (i, j) to variogram v into element e; w is the
// direction cosine, whose sign decides tail and head.
void add_pair(const Pairing &c, std::int64_t e, int v, int i, int j, float w,
              bool two_way, float d) {
  const int tail = w >= 0.0f ? i : j;
  const int head = w >= 0.0f ? j : i;
  const float *tailvals = c.datavals + (std::ptrdiff_t{c.tailstart[v]} - 1);
  const float *headvals = c.datavals + (std::ptrdiff_t{c.headstart[v]} - 1);
  const int type = c.vgtype[v];
  const float t = tailvals[tail];
  const float h = headvals[head];
  if (trimmed(c, t) || trimmed(c, h)) return;
  if (type == 2) {
    const float t2 = tailvals[head];
    const float h2 = headvals[tail];
    if (trimmed(c, t2) || trimmed(c, h2)) return;
    add_cross(c.sums, e, t, h, t2, h2, d);
    return;
  }
  add_orientation(c.sums, e, type, c.robust, t, h, d);
  if (two_way) {
    const float t2 = tailvals[head];
    const float h2 = headvals[tail];
    if (within(c, t2) && within(c, h2))
      add_orientation(c.sums, e, type, c.robust, t2, h2, d);
  }
}

// Standard deviation from a mean square and a mean; a negative variance is
// the rounding of a zero one.
double spread(double meansquare, double mean) {
  const double variance = meansquare - mean * mean;
  return variance < 0.0 ? 0.0 : std::sqrt(variance);
}

// Turns the sums of element e into means and the statistic of its type.
void finish(const Results &r, std::int64_t e, int type, bool robust) {
  if (r.npairs[e] <= 0.0) return;
  const float count = static_cast<float>(r.npairs[e]);
  const double n = count;
  r.meandist[e] /= n;
  r.vgvalue[e] /= n;
  r.tailmean[e] /= n;
  r.headmean[e] /= n;
  r.tailvar[e] /= n;
  r.headvar[e] /= n;
  double &g = r.vgvalue[e];
  const double tm = r.tailmean[e];
  const double hm = r.headmean[e];
  switch (type) {
    case 1:
      // Cressie-Hawkins estimate from the mean root absolute difference.
      if (robust)
        g = ((g * g) * (g * g) * 0.5) / (0.494 / n + 0.457);
      else
        g = g * 0.5;
      break;
    case 3:
      g = g - tm * hm;
      break;
    case 4: {
      const double st = spread(r.tailvar[e], tm);
      const double sh = spread(r.headvar[e], hm);
      if (st * sh < static_cast<double>(tiny))
        g = 0.0;
      else
        g = (g - tm * hm) / (st * sh);
      r.tailvar[e] = st * st;
      r.headvar[e] = sh * sh;
      break;
    }
    case 5: {
      const float m = static_cast<float>((tm + hm) * 0.5);
      const float m2 = m * m;
      if (m2 < tiny)
        g = 0.0;
      else
        g = g / static_cast<double>(m2);
      break;
    }
    default:  // 2, 6 to 9 and from 10 up
      if (type > 0) g = g * 0.5;
      break;
  }
}

}  // namespace

extern "C" void kvvariogrm_(
    const int *n, const float *x, const float *y, const float *datavals,
    const float *trimlow, const float *trimhigh, const int *nlags,
    const float *lagsize, float *lagtol, const int *ndirs, const float *azimuth,
    const float *angtol, const float *bandwidth, const int *nvgrams,
    const int *tailstart, const int *headstart, const int *vgtype,
    double *npairs, double *meandist, double *vgvalue, double *tailmean,
    double *headmean, double *tailvar, double *headvar, float *dircos,
    float *dirsin, float *tolcos, const int *robust) {
  if (*lagtol <= 0.0f) *lagtol = *lagsize * 0.5f;

  const int nd = *ndirs;
  const int nv = *nvgrams;
  for (int k = 0; k < nd; ++k) {
    const float angle = ((90.0f - azimuth[k]) * pi) / 180.0f;
    dircos[k] = std::cos(angle);
    dirsin[k] = std::sin(angle);
    tolcos[k] = angtol[k] <= 0.0f ? std::cos(0.7853982f)
                                  : std::cos((angtol[k] * pi) / 180.0f);
  }

  // Element (lag class l, variogram v, direction dd), all from 0, is
  // nclass * (dd * nv + v) + l.
  const std::int64_t nclass = std::int64_t{*nlags} + 2;
  std::int64_t block = 0;
  if (nclass > 0 && nd > 0 && nv > 0 &&
      __builtin_mul_overflow(nclass * nd, std::int64_t{nv}, &block))
    return;  // no caller can hold a block of that size
  for (std::int64_t e = 0; e < block; ++e) {
    npairs[e] = meandist[e] = vgvalue[e] = 0.0;
    tailmean[e] = headmean[e] = tailvar[e] = headvar[e] = 0.0;
  }
  if (block == 0) return;

  const Pairing c{
      datavals,
      tailstart,
      headstart,
      vgtype,
      *trimlow,
      *trimhigh,
      *robust == 1,
      {npairs, meandist, vgvalue, tailmean, headmean, tailvar, headvar}};
  const float lag = *lagsize;
  const float tol = *lagtol;
  const float dmax = (static_cast<float>(*nlags) + 0.5f - 1e-5f) * lag;
  const float dmax2 = dmax * dmax;
  const int np = *n;

  for (int i = 0; i < np; ++i) {
    for (int j = i; j < np; ++j) {
      const float dx = x[j] - x[i];
      const float dy = y[j] - y[i];
      const float s = dx * dx + dy * dy;
      if (s > dmax2 || std::isnan(s)) continue;
      const float d = std::sqrt(s);
      const std::int64_t l = lag_class(d, lag, tol, nclass);
      if (l < 0) continue;
      const bool at_zero_lag = l == 0;
      const float ux = at_zero_lag ? 0.0f : dx / d;
      const float uy = at_zero_lag ? 0.0f : dy / d;
      for (int dd = 0; dd < nd; ++dd) {
        float w = 0.0f;
        if (!at_zero_lag) {
          w = ux * dircos[dd] + uy * dirsin[dd];
          if (std::fabs(w) < tolcos[dd] - 1e-7f) continue;
        }
        const float p = dircos[dd] * dy - dirsin[dd] * dx;
        if (std::fabs(p) > bandwidth[dd]) continue;
        const bool two_way = angtol[dd] > 90.0f;
        for (int v = 0; v < nv; ++v)
          add_pair(c, nclass * (std::int64_t{dd} * nv + v) + l, v, i, j, w,
                   two_way, d);
      }
    }
  }

  for (int dd = 0; dd < nd; ++dd)
    for (int v = 0; v < nv; ++v)
      for (std::int64_t l = 0; l < nclass; ++l)
        finish(c.sums, nclass * (std::int64_t{dd} * nv + v) + l, vgtype[v],
               c.robust);
}
