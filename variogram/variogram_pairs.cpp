// The pair loop of kvvariogrm_: pair selection, lag binning and the sums of
// every estimator type, then the final pass.
//
// What decides a pair (separation, distance, lag class, direction and
// bandwidth tests) is worked out for a chunk of head points at a time in
// loops that the compiler turns into vector code, built for AVX-512, AVX2
// and the baseline and chosen when the library is loaded. Each lane does
// the routine's 4-byte operations one by one (no fused multiply-add; the
// square root and the divisions are IEEE-exact in vector form too), so
// the decisions are bit for bit those of a scalar loop. The accepted pairs
// are then added to the 8-byte sums one by one, direction by direction:
// each result element still receives its pairs in the order of the tail
// point, then the head point, so the sums are what a pair-by-pair loop
// gives. The API's blocks may keep kSumLanes partial sums per element
// instead, chosen by the head point's index, never by the vector width.
#include "variogram_pairs.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

// The instruction sets the pair decisions are built for: AVX-512, AVX2 and
// the baseline, one chosen when the library is loaded. A build of this
// file may pin one instead (TESK_PAIR_LOOP_ISA="avx2", say, or
// TESK_PAIR_LOOP_BASELINE) under its own TESK_PAIR_LOOP_VARIANT, as the
// tests do to compare them.
#if defined(TESK_PAIR_LOOP_ISA)
#define TESK_PAIR_LOOP_TARGETS __attribute__((target(TESK_PAIR_LOOP_ISA)))
#elif defined(TESK_PAIR_LOOP_BASELINE)
#define TESK_PAIR_LOOP_TARGETS
#else
#define TESK_PAIR_LOOP_TARGETS \
  __attribute__((target_clones("avx512f", "avx2", "default")))
#endif

namespace {

constexpr float pi = 3.1415927f;
constexpr float zero_lag = 1e-5f;  // separations up to this are the zero lag
constexpr float tiny = 1e-5f;      // guard of the relative and log types

using Results = tesk_variogram::Sums;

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

// One orientation (tail value t, head value h) of a pair at distance d, for
// every type code but 2.
__attribute__((always_inline)) inline void add_orientation(const Results &r,
                                                           std::int64_t e,
                                                           int type,
                                                           bool robust, float t,
                                                           float h, float d) {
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

// One variogram's values: the tail variable's and the head variable's.
struct Variables {
  const float *tailvals, *headvals;
  int type;
};

Variables variables(const Pairing &c, int v) {
  return {c.datavals + (std::ptrdiff_t{c.tailstart[v]} - 1),
          c.datavals + (std::ptrdiff_t{c.headstart[v]} - 1), c.vgtype[v]};
}

// Contributions of pair (i, j) to a variogram into element e; `backward`
// (a negative direction cosine) makes j the tail and i the head. Inlined into
// loops for one type at a time, in which the type's tests fold away.
__attribute__((always_inline)) inline void add_pair(const Pairing &c,
                                                    std::int64_t e,
                                                    const Variables &vars,
                                                    int i, int j, bool backward,
                                                    bool two_way, float d) {
  // By arithmetic, as the sign of the cosine is a coin toss that a branch
  // would mispredict half the time.
  const int swap = (j - i) & -static_cast<int>(backward);
  const int tail = i + swap;
  const int head = j - swap;
  const float *tailvals = vars.tailvals;
  const float *headvals = vars.headvals;
  const int type = vars.type;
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

constexpr int kChunk = 256;  // head points decided at a time
constexpr int kGroup = 32;   // directions decided at a time

// What decides the pairs (tail point (xi, yi), head points j of a chunk):
// the class code (-2 no class, -1 the zero lag, k >= 0 the lag class k+1
// counted from the zero lag), the distance, the separation and its unit
// vector.
struct Chunk {
  int code[kChunk];
  float d[kChunk], dx[kChunk], dy[kChunk], ux[kChunk], uy[kChunk];
  // Bit g: the pair passes direction g of the group of kGroup at hand.
  std::uint32_t passes[kChunk], backward[kChunk];
  int accepted[kChunk];  // positions that pass a direction, in order
};

// The loops below have no branches (& and | rather than && and ||, every
// quotient formed before it is selected) so that they vectorise.

// The separation of pair b (tail (xi, yi), head (x[b], y[b])) into the
// chunk: its components, distance and unit vector (none for the zero
// lag). Leaves the squared distance in s; returns whether it is the zero
// lag.
__attribute__((always_inline)) inline bool separation(const float *__restrict x,
                                                      const float *__restrict y,
                                                      int b, float xi, float yi,
                                                      Chunk *__restrict c,
                                                      float &s) {
  const float dx = x[b] - xi;
  const float dy = y[b] - yi;
  s = dx * dx + dy * dy;
  const float d = std::sqrt(s);
  const bool zero = d <= zero_lag;
  c->d[b] = d;
  c->dx[b] = dx;
  c->dy[b] = dy;
  const float ux = dx / d, uy = dy / d;
  c->ux[b] = zero ? 0.0f : ux;
  c->uy[b] = zero ? 0.0f : uy;
  return zero;
}

// Distances and lag classes of m <= kChunk pairs.
TESK_PAIR_LOOP_TARGETS void decide_lags(
    const float *__restrict x, const float *__restrict y, int m, float xi,
    float yi, float dmax2, float lagsize, float lagtol, int nlags,
    Chunk *__restrict c) {
  for (int b = 0; b < m; ++b) {
    float s;
    const bool zero = separation(x, y, b, xi, yi, c, s);
    const bool near = !(s > dmax2) & !std::isnan(s);
    const float d = c->d[b];
    // The nearest lag, if it can be formed, and within tolerance of it.
    const float q = d / lagsize + 0.5f;
    const bool formed = (q >= 0.0f) & (q < 2147483648.0f);
    const int k = static_cast<int>(formed ? q : 0.0f);
    const float off = std::fabs(d - lagsize * static_cast<float>(k));
    const bool in_class = formed & (k <= nlags) & !(off > lagtol);
    const int code = zero ? -1 : (in_class ? k : -2);
    c->code[b] = near ? code : -2;
  }
}

constexpr int kZeroMark = -(1 << 30);

// The same for the boundary rule: nb > 1 increasing boundaries, lag class
// k + 1 for bounds[k] < d <= bounds[k + 1]. The class is the count of
// inner boundaries below d, one boundary at a time over the whole chunk,
// so that every loop runs across the pairs without a branch.
TESK_PAIR_LOOP_TARGETS void
decide_bounded_lags(const float *__restrict x, const float *__restrict y, int m,
                    float xi, float yi, const float *__restrict bounds, int nb,
                    Chunk *__restrict c) {
  for (int b = 0; b < m; ++b) {
    float s;
    // The zero lag far below 0, which the count below cannot lift; else 0.
    c->code[b] = separation(x, y, b, xi, yi, c, s) ? kZeroMark : 0;
  }
  for (int k = 1; k < nb - 1; ++k) {  // nb - 2 < 2^30 boundaries
    const float bound = bounds[k];
    for (int b = 0; b < m; ++b) c->code[b] += bound < c->d[b];
  }
  const float first = bounds[0], last = bounds[nb - 1];
  for (int b = 0; b < m; ++b) {
    const float d = c->d[b];
    const bool in_class = (d > first) & (d <= last);  // false for NaN
    const int code = c->code[b];
    c->code[b] = code < 0 ? -1 : (in_class ? code : -2);
  }
}

// Sets bit g of passes[b] where pair b is within the tolerance and the
// bandwidth of the direction, and bit g of backward[b] where its direction
// cosine is negative (or NaN: not >= 0).
TESK_PAIR_LOOP_TARGETS void
decide_direction(int m, int g, float dircos, float dirsin, float tolcos,
                 float bandwidth, Chunk *__restrict c) {
  const float least = tolcos - 1e-7f;
  for (int b = 0; b < m; ++b) {
    const int code = c->code[b];
    const bool zero = code == -1;
    const float cosine = c->ux[b] * dircos + c->uy[b] * dirsin;
    const float w = zero ? 0.0f : cosine;
    const float p = dircos * c->dy[b] - dirsin * c->dx[b];
    const bool pass = (code != -2) & (zero | !(std::fabs(w) < least)) &
                      !(std::fabs(p) > bandwidth);
    c->passes[b] |= static_cast<std::uint32_t>(pass) << g;
    c->backward[b] |= static_cast<std::uint32_t>(!(w >= 0.0f)) << g;
  }
}

// Positions of the pairs that pass a direction of the group, in order;
// returns their number.
int accepted_pairs(int m, Chunk *c) {
  int count = 0;
  for (int b = 0; b < m; ++b) {
    c->accepted[count] = b;
    count += c->passes[b] != 0;
  }
  return count;
}

// The pairs of a chunk that pass a direction of a group, for variogram v.
struct Accepted {
  const Chunk &chunk;
  int count;
  const std::int64_t
      *first_element;     // of variogram v in direction g of the group
  std::uint32_t two_way;  // bit g: direction g uses both orientations
  int i, j0;
};

// Adds the accepted pairs of a chunk to one variogram, pair by pair and
// direction by direction: each element receives its pairs in the order of
// the head point. kType, when not 0, is the variogram's type. With kLanes
// partial sums per element, pair (i, j) goes to lane j mod kLanes (the
// chunk starts at a multiple of kLanes), so consecutive pairs of one
// element do not wait for each other's sums.
template <int kType, int kLanes>
void add_accepted(const Pairing &c, const Accepted &p, Variables vars) {
  static_assert(kChunk % kLanes == 0);
  if (kType != 0) vars.type = kType;
  const Chunk &chunk = p.chunk;
  for (int a = 0; a < p.count; ++a) {
    const int b = chunk.accepted[a];
    const std::int64_t l = std::int64_t{chunk.code[b]} + 1;
    for (std::uint32_t bits = chunk.passes[b]; bits != 0; bits &= bits - 1) {
      const int g = __builtin_ctz(bits);
      add_pair(c, (p.first_element[g] + l) * kLanes + b % kLanes, vars, p.i,
               p.j0 + b,
               (chunk.backward[b] >> g) & 1u, (p.two_way >> g) & 1u,
               chunk.d[b]);
    }
  }
}

}  // namespace

namespace tesk_variogram {
inline namespace TESK_PAIR_LOOP_VARIANT {

bool prepare(const Call &call, std::int64_t *block) {
  if (*call.lagtol <= 0.0f) *call.lagtol = *call.lagsize * 0.5f;
  const int nd = *call.ndirs;
  const int nv = *call.nvgrams;
  for (int k = 0; k < nd; ++k) {
    const float angle = ((90.0f - call.azimuth[k]) * pi) / 180.0f;
    call.dircos[k] = std::cos(angle);
    call.dirsin[k] = std::sin(angle);
    call.tolcos[k] = call.angtol[k] <= 0.0f
                         ? std::cos(0.7853982f)
                         : std::cos((call.angtol[k] * pi) / 180.0f);
  }
  // Element (lag class l, variogram v, direction dd), all from 0, is
  // nclass * (dd * nv + v) + l.
  const std::int64_t nclass = std::int64_t{*call.nlags} + 2;
  *block = 0;
  if (nclass > 0 && nd > 0 && nv > 0 &&
      __builtin_mul_overflow(nclass * nd, std::int64_t{nv}, block))
    return false;  // no caller can hold a block of that size
  return true;
}

void clear(const Sums &s, std::int64_t block) {
  for (std::int64_t e = 0; e < block; ++e) {
    s.npairs[e] = s.meandist[e] = s.vgvalue[e] = 0.0;
    s.tailmean[e] = s.headmean[e] = s.tailvar[e] = s.headvar[e] = 0.0;
  }
}

template <int kLanes>
void add_pairs_in_lanes(const Call &call, int first_tail, int end_tail,
                        const Sums &sums) {
  const Pairing c{call.datavals, call.tailstart, call.headstart,    call.vgtype,
                  *call.trimlow, *call.trimhigh, *call.robust == 1, sums};
  const int nd = *call.ndirs;
  const int nv = *call.nvgrams;
  const int nlags = *call.nlags;
  const std::int64_t nclass = std::int64_t{nlags} + 2;
  const float lag = *call.lagsize;
  const float tol = *call.lagtol;
  const float dmax = (static_cast<float>(nlags) + 0.5f - 1e-5f) * lag;
  const float dmax2 = dmax * dmax;
  const int np = *call.n;
  const float *x = call.x, *y = call.y;

  Chunk chunk;
  for (int i = first_tail; i < end_tail; ++i) {
    for (int j0 = i; j0 < np; j0 += kChunk) {
      const int m = np - j0 < kChunk ? np - j0 : kChunk;
      if (call.bounds)
        decide_bounded_lags(x + j0, y + j0, m, x[i], y[i], call.bounds,
                            nlags + 2, &chunk);
      else
        decide_lags(x + j0, y + j0, m, x[i], y[i], dmax2, lag, tol, nlags,
                    &chunk);
      for (int group = 0; group < nd; group += kGroup) {
        const int size = nd - group < kGroup ? nd - group : kGroup;
        for (int b = 0; b < m; ++b) chunk.passes[b] = chunk.backward[b] = 0;
        for (int g = 0; g < size; ++g)
          decide_direction(m, g, call.dircos[group + g], call.dirsin[group + g],
                           call.tolcos[group + g], call.bandwidth[group + g],
                           &chunk);
        const int count = accepted_pairs(m, &chunk);
        for (int v = 0; v < nv; ++v) {
          const Variables vars = variables(c, v);
          std::int64_t first_element[kGroup];
          std::uint32_t two_way = 0;
          for (int g = 0; g < size; ++g) {
            first_element[g] = nclass * (std::int64_t{group + g} * nv + v);
            two_way |=
                static_cast<std::uint32_t>(call.angtol[group + g] > 90.0f) << g;
          }
          const Accepted pairs{chunk, count, first_element, two_way, i, j0};
          switch (vars.type) {  // the common types each with a loop of its own
            case 1:
              add_accepted<1, kLanes>(c, pairs, vars);
              break;
            case 2:
              add_accepted<2, kLanes>(c, pairs, vars);
              break;
            case 4:
              add_accepted<4, kLanes>(c, pairs, vars);
              break;
            case 9:
              add_accepted<9, kLanes>(c, pairs, vars);
              break;
            default:
              add_accepted<0, kLanes>(c, pairs, vars);
              break;
          }
        }
      }
    }
  }
}

void add_pairs(const Call &call, int first_tail, int end_tail,
               const Sums &sums, int lanes) {
  if (lanes == kSumLanes)
    add_pairs_in_lanes<kSumLanes>(call, first_tail, end_tail, sums);
  else
    add_pairs_in_lanes<1>(call, first_tail, end_tail, sums);
}

void finish(const Call &call, const Sums &sums) {
  const int nd = *call.ndirs;
  const int nv = *call.nvgrams;
  const std::int64_t nclass = std::int64_t{*call.nlags} + 2;
  for (int dd = 0; dd < nd; ++dd)
    for (int v = 0; v < nv; ++v)
      for (std::int64_t l = 0; l < nclass; ++l)
        ::finish(sums, nclass * (std::int64_t{dd} * nv + v) + l, call.vgtype[v],
                 *call.robust == 1);
}

}  // namespace TESK_PAIR_LOOP_VARIANT
}  // namespace tesk_variogram
