// The pair loop of kvvariogrm_: pair selection, lag binning and the sums of
// every estimator type, then the final pass.
//
// What decides a pair (separation, distance, lag class, direction and
// bandwidth tests) is worked out for a chunk of head points at a time in
// loops that the compiler turns into vector code, built for AVX-512, AVX2
// and the baseline and chosen when the library is loaded. Each lane does
// the routine's 4-byte operations one by one (no fused multiply-add; the
// square root and the divisions are IEEE-exact in vector form too), so
// the decisions are bit for bit those of a scalar loop. So are the tail
// and head values and the 4-byte term of each pair's first contribution,
// formed in a vector loop too where no value is trimmed.
//
// The contributions are then held per result element (Streams) and added
// to its 8-byte sums 32 at a time: each element still receives them in the
// order of the tail point, then the head point, so the routine's sums are
// what a pair-by-pair loop gives. The API's blocks keep kSumLanes partial
// sums per element instead (LaneSums), an element's contributions going
// round them in turn; which lane takes which contribution depends on their
// order only, never on the vector width, so every build gives the same
// bits. A contribution carries its distance, tail and head values and
// term side by side, added to a lane's four sums as one vector; the whole
// pair loop is built per instruction set for that. A pair that passes one
// direction only, one way (almost every pair), finds its element from a
// vector loop (Chunk::slot). Where no pair can fail a direction's
// bandwidth (every_pair_in_band), its test is left out.
#include "variogram_pairs.h"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

// How a contribution's term and spreads come from what it carries.
enum class Kind {
  plain,   // the term as it is
  robust,  // the root absolute difference, in 8 bytes, of the difference
  spread,  // as it is, and the squares of the tail and head values too
};

Kind kind_of(int type, bool robust) {
  if (type == 4) return Kind::spread;
  return type == 1 && robust ? Kind::robust : Kind::plain;
}

// One contribution (one orientation of a pair) to its element: the
// distance, the values for the tail and head means, and u, the 4-byte
// number its term comes from (term_of).
struct Contribution {
  float d, a, b, u;
};

__attribute__((always_inline)) inline double term_of(Kind kind, float u) {
  if (kind == Kind::robust) return std::sqrt(std::fabs(static_cast<double>(u)));
  return u;
}

// One orientation (tail value t, head value h) of a pair at distance d, for
// every type code but 2, into out; false when it adds nothing.
__attribute__((always_inline)) inline bool orientation(int type, bool robust,
                                                       float t, float h,
                                                       float d,
                                                       Contribution &out) {
  float u;
  switch (type) {
    case 3:
    case 4:
      u = t * h;
      break;
    case 6: {
      if (!(std::fabs(t + h) > tiny)) return false;
      const float relative = ((h - t) * 2.0f) / (h + t);
      u = relative * relative;
      break;
    }
    case 7: {
      if (!(t > tiny && h > tiny)) return false;
      const float logratio = std::log(h) - std::log(t);
      u = logratio * logratio;
      break;
    }
    case 8:
      u = std::sqrt(std::fabs(t - h));
      break;
    case 9:
      u = std::fabs(t - h);
      break;
    default:  // 1, 5 and from 10 up; nothing below 1
      if (type <= 0) return false;
      u = type == 1 && robust ? t - h : (t - h) * (t - h);
      break;
  }
  out = {d, t, h, u};
  return true;
}

// Cross-semivariogram contribution of a pair: values t, h at tail and head,
// and the crossed values t2 (tail variable at the head point) and h2 (head
// variable at the tail point).
Contribution cross(float t, float h, float t2, float h2, float d) {
  return {d, (t + t2) * 0.5f, (h + h2) * 0.5f, (t2 - t) * (h - h2)};
}

// The lane of an element's next contribution, from the counts of its
// kLanes lanes: the contributions go round the lanes in turn, so the
// first lane whose count is below lane 0's is next (all equal: lane 0).
template <int kLanes>
int next_lane(const double *counts) {
  for (int l = 1; l < kLanes; ++l)
    if (counts[l] < counts[0]) return l;
  return 0;
}

// Contributions added to the sums as they come: element e at e, or with
// kLanes partial sums at e * kLanes + l, the contributions of each
// element going round its lanes in turn. For result blocks too large for
// Streams.
template <int kLanes>
struct DirectSums {
  Results r;
  void begin() {}
  void end() {}
  __attribute__((always_inline)) inline void add(std::int64_t e, Kind kind,
                                                 const Contribution &c) {
    if (kLanes > 1) e = e * kLanes + next_lane<kLanes>(r.npairs + e * kLanes);
    r.npairs[e] += 1.0;
    r.meandist[e] += c.d;
    r.tailmean[e] += c.a;
    r.headmean[e] += c.b;
    r.vgvalue[e] += term_of(kind, c.u);
    if (kind == Kind::spread) {
      r.tailvar[e] += c.a * c.a;
      r.headvar[e] += c.b * c.b;
    }
  }
  __attribute__((always_inline)) inline void add_slot(std::int64_t e,
                                                      Kind kind,
                                                      const float *slot) {
    add(e, kind, {slot[0], slot[1], slot[2], slot[3]});
  }
};

// Contributions an element holds before they are added to its sums, and
// the most elements held so (128 KB on the stack).
constexpr int kStream = 32;
constexpr std::int64_t kMostStreams = 256;

// An element's held contributions, slot by slot: distance, tail value,
// head value and term, side by side, so that one store holds a slot and
// one conversion turns it into the four 8-byte numbers it adds.
struct Held {
  alignas(16) float slot[kStream][4];
};

// Four 8-byte numbers, and four 4-byte ones, as vectors (element-wise
// IEEE operations: each element's bits are those of a scalar loop).
typedef double Quad __attribute__((vector_size(32)));
typedef float QuadF __attribute__((vector_size(16)));

__attribute__((always_inline)) inline void load_quad(const float *slot,
                                                     Quad &out) {
  QuadF q;
  std::memcpy(&q, slot, sizeof q);
  out = __builtin_convertvector(q, Quad);
}

// Adds slots [lo, hi) of an element's held contributions to its sums at
// r.*[at ...] (kLanes of each), slot s to lane s mod kLanes: each sum in
// the order of the slots. A lane's distance, tail, head and term sums are
// one vector, to which each slot adds its four numbers at once.
template <int kLanes, Kind kKind>
__attribute__((always_inline)) inline void add_held_as(const Results &r,
                                                       std::int64_t at,
                                                       const Held &h, int lo,
                                                       int hi) {
  // The contributions go round the lanes: lane l takes the slots s = l
  // mod kLanes, so its count grows by their number.
  for (int l = 0; l < kLanes; ++l) {
    const int first = lo + ((l - lo) % kLanes + kLanes) % kLanes;
    if (first < hi) r.npairs[at + l] += (hi - 1 - first) / kLanes + 1;
  }
  Quad sum[kLanes];
  double tailsq[kLanes] = {}, headsq[kLanes] = {};
  for (int l = 0; l < kLanes; ++l) {
    sum[l] = Quad{r.meandist[at + l], r.tailmean[at + l], r.headmean[at + l],
                  r.vgvalue[at + l]};
    if (kKind == Kind::spread) {
      tailsq[l] = r.tailvar[at + l];
      headsq[l] = r.headvar[at + l];
    }
  }
  // Lane by lane, each lane's sums held in registers.
  for (int l = 0; l < kLanes; ++l) {
    Quad lane = sum[l];
    double lanesq[2] = {tailsq[l], headsq[l]};
    for (int s = lo + ((l - lo) % kLanes + kLanes) % kLanes; s < hi;
         s += kLanes) {
      Quad q;
      load_quad(h.slot[s], q);
      if (kKind == Kind::robust) q[3] = std::sqrt(std::fabs(q[3]));
      lane += q;
      if (kKind == Kind::spread) {
        const float a = h.slot[s][1], b = h.slot[s][2];
        lanesq[0] += a * a;
        lanesq[1] += b * b;
      }
    }
    sum[l] = lane;
    tailsq[l] = lanesq[0];
    headsq[l] = lanesq[1];
  }
  for (int l = 0; l < kLanes; ++l) {
    r.meandist[at + l] = sum[l][0];
    r.tailmean[at + l] = sum[l][1];
    r.headmean[at + l] = sum[l][2];
    r.vgvalue[at + l] = sum[l][3];
    if (kKind == Kind::spread) {
      r.tailvar[at + l] = tailsq[l];
      r.headvar[at + l] = headsq[l];
    }
  }
}

template <int kLanes>
__attribute__((always_inline)) inline void add_held(const Results &r,
                                                    std::int64_t at,
                                                    const Held &h, Kind kind,
                                                    int lo, int hi) {
  switch (kind) {
    case Kind::plain:
      add_held_as<kLanes, Kind::plain>(r, at, h, lo, hi);
      break;
    case Kind::robust:
      add_held_as<kLanes, Kind::robust>(r, at, h, lo, hi);
      break;
    case Kind::spread:
      add_held_as<kLanes, Kind::spread>(r, at, h, lo, hi);
      break;
  }
}

// Each element's contributions, held in order and added kStream at a
// time: the same additions in the same order as DirectSums<kLanes>.
template <int kLanes>
struct Streams {
  static_assert(kStream % kLanes == 0);
  Results r;
  std::int64_t elements;
  const int *vgtype;
  int nv, nclass;
  bool robust;
  Held held[kMostStreams];
  // Slots [first[e], fill[e]) of held[e] wait; slot s goes to lane s mod
  // kLanes.
  int first[kMostStreams], fill[kMostStreams];

  void begin() {
    for (std::int64_t e = 0; e < elements; ++e)
      first[e] = fill[e] =
          kLanes > 1 ? next_lane<kLanes>(r.npairs + e * kLanes) : 0;
  }
  void end() {
    for (std::int64_t e = 0; e < elements; ++e) {
      const int v = static_cast<int>((e / nclass) % nv);
      flush(e, kind_of(vgtype[v], robust));
    }
  }
  __attribute__((always_inline)) inline void add(std::int64_t e, Kind kind,
                                                 const Contribution &c) {
    const int s = fill[e];
    const float slot[4] = {c.d, c.a, c.b, c.u};
    std::memcpy(held[e].slot[s], slot, sizeof slot);
    fill[e] = s + 1;
    if (s + 1 == kStream) flush(e, kind);
  }
  __attribute__((always_inline)) inline void add_slot(std::int64_t e,
                                                      Kind kind,
                                                      const float *slot) {
    const int s = fill[e];
    std::memcpy(held[e].slot[s], slot, sizeof held[e].slot[s]);
    fill[e] = s + 1;
    if (s + 1 == kStream) flush(e, kind);
  }

 private:
  void flush(std::int64_t e, Kind kind) {
    const int lo = first[e], hi = fill[e];
    first[e] = fill[e] = 0;
    if (lo < hi)
      add_held<kLanes>(r, e * kLanes, held[e], kind, lo, hi);
  }
};

// The API's lanes (kLanes partial sums per element) for up to
// kMostStreams elements, each lane's sums side by side as one vector:
// contribution k of an element (counted over the calls) goes to lane k
// mod kLanes, as in DirectSums<kLanes>, whose additions these are. An
// element's consecutive contributions go to different lanes, so their
// additions overlap; the sums stay in the cache.
template <int kLanes>
struct LaneSums {
  Results r;
  std::int64_t elements;
  struct alignas(64) Lane {
    Quad sum;          // distance, tail, head and term
    double square[2];  // tail and head squares (spread only)
  };
  Lane lane[kMostStreams][kLanes];
  // Contributions so far, counted from the first lane's at begin().
  std::uint64_t count[kMostStreams], start[kMostStreams];
  static_assert((kLanes & (kLanes - 1)) == 0);

  void begin() {
    for (std::int64_t e = 0; e < elements; ++e) {
      start[e] = count[e] = next_lane<kLanes>(r.npairs + e * kLanes);
      for (int l = 0; l < kLanes; ++l) {
        const std::int64_t at = e * kLanes + l;
        lane[e][l].sum =
            Quad{r.meandist[at], r.tailmean[at], r.headmean[at], r.vgvalue[at]};
        lane[e][l].square[0] = r.tailvar[at];
        lane[e][l].square[1] = r.headvar[at];
      }
    }
  }
  void end() {
    for (std::int64_t e = 0; e < elements; ++e)
      for (int l = 0; l < kLanes; ++l) {
        const std::int64_t at = e * kLanes + l;
        // Contributions k in [start, count) with k mod kLanes == l.
        const auto upto = [l](std::uint64_t k) {
          return (k + (kLanes - 1 - l)) / kLanes;
        };
        r.npairs[at] += static_cast<double>(upto(count[e]) - upto(start[e]));
        r.meandist[at] = lane[e][l].sum[0];
        r.tailmean[at] = lane[e][l].sum[1];
        r.headmean[at] = lane[e][l].sum[2];
        r.vgvalue[at] = lane[e][l].sum[3];
        r.tailvar[at] = lane[e][l].square[0];
        r.headvar[at] = lane[e][l].square[1];
      }
  }
  __attribute__((always_inline)) inline void add(std::int64_t e, Kind kind,
                                                 const Contribution &c) {
    Lane &to = lane[e][count[e]++ & (kLanes - 1)];
    to.sum += Quad{c.d, c.a, c.b, term_of(kind, c.u)};
    if (kind == Kind::spread) {
      to.square[0] += c.a * c.a;
      to.square[1] += c.b * c.b;
    }
  }
  __attribute__((always_inline)) inline void add_slot(std::int64_t e,
                                                      Kind kind,
                                                      const float *slot) {
    Lane &to = lane[e][count[e]++ & (kLanes - 1)];
    Quad q;
    load_quad(slot, q);
    if (kind == Kind::robust) q[3] = std::sqrt(std::fabs(q[3]));
    to.sum += q;
    if (kind == Kind::spread) {
      to.square[0] += slot[1] * slot[1];
      to.square[1] += slot[2] * slot[2];
    }
  }
};

// One variogram's values: the tail variable's and the head variable's.
struct Variables {
  const float *tailvals, *headvals;
  int type;
  Kind kind;
};

Variables variables(const Pairing &c, int v) {
  return {c.datavals + (std::ptrdiff_t{c.tailstart[v]} - 1),
          c.datavals + (std::ptrdiff_t{c.headstart[v]} - 1), c.vgtype[v],
          kind_of(c.vgtype[v], c.robust)};
}

// Contributions of pair (i, j) to a variogram into element e of sink;
// `backward` (a negative direction cosine) makes j the tail and i the
// head. kPlain: no value of the variogram is trimmed (or NaN), so none is
// tested. kRobust: the
// Cressie-Hawkins semivariogram (type 1 only). Inlined into loops for one
// type at a time, in which the type's tests fold away.
template <bool kPlain, bool kRobust, class Sink>
__attribute__((always_inline)) inline void add_pair(const Pairing &c,
                                                    Sink &sink, std::int64_t e,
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
  if (!kPlain && (trimmed(c, t) || trimmed(c, h))) return;
  if (type == 2) {
    const float t2 = tailvals[head];
    const float h2 = headvals[tail];
    if (!kPlain && (trimmed(c, t2) || trimmed(c, h2))) return;
    sink.add(e, Kind::plain, cross(t, h, t2, h2, d));
    return;
  }
  const bool robust = type == 1 && kRobust;
  const Kind kind = type == 4 ? Kind::spread : robust ? Kind::robust : Kind::plain;
  Contribution one;
  if (orientation(type, robust, t, h, d, one)) sink.add(e, kind, one);
  if (two_way) {
    const float t2 = tailvals[head];
    const float h2 = headvals[tail];
    if ((kPlain || (within(c, t2) && within(c, h2))) &&
        orientation(type, robust, t2, h2, d, one))
      sink.add(e, kind, one);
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
  std::uint8_t any[kChunk];  // 1: the pair passes a direction of the group
  // One variogram's first contribution of each pair: in the first
  // direction it passes, its distance, tail and head values and term
  // (Contribution, side by side as a stream slot holds them).
  alignas(16) float term[kChunk][4];
  // Where a pair that passes one direction of the group only, one way,
  // goes: its element less that of the group's first direction (direction
  // index * elements per direction + class code + 1); -1 for any other
  // pair.
  int slot[kChunk];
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

// One direction's settings, as the pair decisions read them.
struct Direction {
  float dircos, dirsin, least, bandwidth;
};

// Sets bits shift + g (g < kCount) of passes[b] where pair b is within
// the tolerance and the bandwidth of direction g, and of backward[b]
// where its direction cosine is negative (or NaN: not >= 0); kFirst sets
// the words, otherwise the bits are added to them. Every direction's
// arithmetic is that of a loop of its own. Without kBanded the bandwidth
// test is left out: the caller knows that every pair passes it.
template <int kCount, bool kFirst, bool kBanded>
__attribute__((always_inline)) inline void directions(
    int m, int shift, const Direction *__restrict dirs, Chunk *__restrict c) {
  Direction at[kCount];
  for (int g = 0; g < kCount; ++g) at[g] = dirs[g];
  for (int b = 0; b < m; ++b) {
    const int code = c->code[b];
    const bool zero = code == -1;
    const float ux = c->ux[b], uy = c->uy[b], dx = c->dx[b], dy = c->dy[b];
    std::uint32_t passes = 0, backward = 0;
#pragma GCC unroll 4
    for (int g = 0; g < kCount; ++g) {
      const float cosine = ux * at[g].dircos + uy * at[g].dirsin;
      const float w = zero ? 0.0f : cosine;
      bool pass = (code != -2) & (zero | !(std::fabs(w) < at[g].least));
      if (kBanded) {
        const float p = at[g].dircos * dy - at[g].dirsin * dx;
        pass &= !(std::fabs(p) > at[g].bandwidth);
      }
      passes |= static_cast<std::uint32_t>(pass) << g;
      backward |= static_cast<std::uint32_t>(!(w >= 0.0f)) << g;
    }
    if (kFirst) {
      c->passes[b] = passes << shift;
      c->backward[b] = backward << shift;
    } else {
      c->passes[b] |= passes << shift;
      c->backward[b] |= backward << shift;
    }
  }
}

template <int kCount, bool kBanded>
__attribute__((always_inline)) inline void directions_from(
    int m, int g, const Direction *__restrict dirs, Chunk *__restrict c) {
  if (g == 0)
    directions<kCount, true, kBanded>(m, g, dirs, c);
  else
    directions<kCount, false, kBanded>(m, g, dirs, c);
}

// The directions of a group (size <= kGroup) decided four at a time; the
// bandwidth tested only where `banded` (see every_pair_in_band).
TESK_PAIR_LOOP_TARGETS void decide_directions(int m, int size,
                                              const Direction *dirs,
                                              bool banded,
                                              Chunk *__restrict c) {
  for (int g = 0; g < size; g += 4) {
    const int count = size - g < 4 ? size - g : 4;
    const Direction *d = dirs + g;
    if (banded) {
      switch (count) {
        case 1: directions_from<1, true>(m, g, d, c); break;
        case 2: directions_from<2, true>(m, g, d, c); break;
        case 3: directions_from<3, true>(m, g, d, c); break;
        default: directions_from<4, true>(m, g, d, c); break;
      }
    } else {
      switch (count) {
        case 1: directions_from<1, false>(m, g, d, c); break;
        case 2: directions_from<2, false>(m, g, d, c); break;
        case 3: directions_from<3, false>(m, g, d, c); break;
        default: directions_from<4, false>(m, g, d, c); break;
      }
    }
  }
}

// The largest |coordinate| of points first.. n - 1 that is not NaN.
float largest_coordinate(const float *x, const float *y, int first, int n) {
  float most = 0.0f;
  for (int k = first; k < n; ++k) {
    const float a = std::fabs(x[k]), b = std::fabs(y[k]);
    most = a > most ? a : most;  // false for NaN
    most = b > most ? b : most;
  }
  return most;
}

// Whether every pair of points whose largest |coordinate| (not NaN) is
// `most` passes the bandwidth test of direction d: !(|p| > bandwidth) for
// p = dircos * dy - dirsin * dx. It does when the bandwidth is +inf (even
// for a NaN or infinite p), or when |dircos|, |dirsin| <= 1 and bandwidth
// >= 4 most: then |dx|, |dy| <= 2 most, each product rounds to at most
// that, and their difference to at most 4 most (rounding is monotone, and
// 4 most is a 4-byte real or beyond them all); a NaN coordinate gives a
// NaN p, which passes.
bool every_pair_in_band(const Direction &d, float most) {
  if (d.bandwidth == INFINITY) return true;
  if (!(std::fabs(d.dircos) <= 1.0f && std::fabs(d.dirsin) <= 1.0f))
    return false;
  return static_cast<double>(d.bandwidth) >= 4.0 * static_cast<double>(most);
}

// Sets any[b] to 1 where pair b passes a direction of the group, else 0,
// up to the next multiple of 64.
TESK_PAIR_LOOP_TARGETS void mark_passing(int m, Chunk *__restrict c) {
  static_assert(kChunk % 64 == 0);
  for (int b = 0; b < m; ++b) c->any[b] = c->passes[b] != 0;
  for (int b = m; b < kChunk && (b & 63) != 0; ++b) c->any[b] = 0;
}

// Positions of the pairs that pass a direction of the group, in order;
// returns their number. Eight marks at a time become eight bits (the
// product gathers bit 0 of each byte into the top byte), 64 bits a word,
// whose set bits are the positions.
int accepted_pairs(int m, Chunk *c) {
  mark_passing(m, c);
  int count = 0;
  for (int b0 = 0; b0 < m; b0 += 64) {
    std::uint64_t bits = 0;
    for (int k = 0; k < 8; ++k) {
      std::uint64_t marks;
      std::memcpy(&marks, c->any + b0 + 8 * k, sizeof marks);
      bits |= ((marks * 0x0102040810204080u) >> 56) << (8 * k);
    }
    for (; bits != 0; bits &= bits - 1)
      c->accepted[count++] = b0 + __builtin_ctzll(bits);
  }
  return count;
}

// The term codes the vector loop below forms: the type codes whose
// contribution never fails a guard, with the robust semivariogram apart.
constexpr int kRobustCode = -1;
bool vector_terms(int type, bool robust) {
  return type == 1 || type == 3 || type == 4 || type == 5 || type == 8 ||
         type >= 9 || (type == 1 && robust);
}

// Each pair's first contribution to a variogram of type code `type`
// (kRobustCode: type 1, robust), tail values at tails, head values at
// heads, tail point i and head points j0 + b: in the first direction of
// the group it passes (no direction: the first), its distance, the tail
// and head values and the 4-byte number of its term, as orientation()
// forms them, for values that nothing trims; and the slot of each pair
// (Chunk::slot) with elements per_direction apart from one direction of
// the group to the next (0: no pair has a slot), two_way as in Accepted.
TESK_PAIR_LOOP_TARGETS void decide_terms(int m, int type,
                                         const float *__restrict tails,
                                         const float *__restrict heads, int i,
                                         int j0, std::uint32_t two_way,
                                         int per_direction,
                                         Chunk *__restrict c) {
  for (int b = 0; b < m; ++b) {
    const std::uint32_t passes = c->passes[b];
    // The index of a single bit from the exponent of its value as a
    // 4-byte real (exact: a power of two), the top bit apart.
    const float power =
        static_cast<float>(static_cast<int>(passes & 0x7fffffffu));
    const int g = passes >> 31 ? 31
                               : static_cast<int>(
                                     (std::bit_cast<std::uint32_t>(power) >> 23) -
                                     127);
    const bool single = (passes != 0) & ((passes & (passes - 1)) == 0) &
                        ((passes & two_way) == 0) & (per_direction > 0);
    c->slot[b] = single ? g * per_direction + c->code[b] + 1 : -1;
  }
  const float ti = tails[i], hi = heads[i];
  const float *tj = tails + j0, *hj = heads + j0;
  const auto sides = [&](int b, float &t, float &h) {
    const std::uint32_t passes = c->passes[b];
    const bool backward = (c->backward[b] & (passes & (0u - passes))) != 0;
    t = backward ? tj[b] : ti;
    h = backward ? hi : hj[b];
    c->term[b][0] = c->d[b];
    c->term[b][1] = t;
    c->term[b][2] = h;
  };
  float t, h;
  switch (type) {
    case kRobustCode:
      for (int b = 0; b < m; ++b) sides(b, t, h), c->term[b][3] = t - h;
      break;
    case 3:
    case 4:
      for (int b = 0; b < m; ++b) sides(b, t, h), c->term[b][3] = t * h;
      break;
    case 8:
      for (int b = 0; b < m; ++b)
        sides(b, t, h), c->term[b][3] = std::sqrt(std::fabs(t - h));
      break;
    case 9:
      for (int b = 0; b < m; ++b) sides(b, t, h), c->term[b][3] = std::fabs(t - h);
      break;
    default:  // 1, 5 and from 10 up
      for (int b = 0; b < m; ++b) sides(b, t, h), c->term[b][3] = (t - h) * (t - h);
      break;
  }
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
// the head point. kType, when not 0, is the variogram's type.
// The same with each pair's first contribution from decide_terms: the
// first direction a pair passes, when it takes the pair one way, gets the
// contribution formed there; any other, the one add_pair forms.
template <int kType, bool kRobust, class Sink>
__attribute__((always_inline)) inline void add_accepted_terms(const Pairing &c, Sink &sink, const Accepted &p,
                        Variables vars) {
  if (kType != 0) vars.type = kType;
  const Chunk &chunk = p.chunk;
  const Kind kind = vars.kind;
  // Local copies: the sink's stores could otherwise reach them.
  const int count = p.count, i = p.i, j0 = p.j0;
  const std::uint32_t two_way = p.two_way;
  std::int64_t first_element[kGroup];
  for (int g = 0; g < kGroup; ++g) first_element[g] = p.first_element[g];
  const std::int64_t first = first_element[0];
  for (int a = 0; a < count; ++a) {
    const int b = chunk.accepted[a];
    const int slot = chunk.slot[b];
    if (slot >= 0) {
      sink.add_slot(first + slot, kind, chunk.term[b]);
      continue;
    }
    const std::int64_t l = std::int64_t{chunk.code[b]} + 1;
    std::uint32_t bits = chunk.passes[b];
    const int g = __builtin_ctz(bits);
    if ((((two_way >> g) & 1u) | (bits & (bits - 1))) == 0) {
      sink.add(first_element[g] + l, kind,
               {chunk.term[b][0], chunk.term[b][1], chunk.term[b][2],
                chunk.term[b][3]});
      continue;
    }
    if (((two_way >> g) & 1u) == 0) {
      sink.add(first_element[g] + l, kind,
               {chunk.term[b][0], chunk.term[b][1], chunk.term[b][2],
                chunk.term[b][3]});
      bits &= bits - 1;
    }
    for (; bits != 0; bits &= bits - 1) {
      const int k = __builtin_ctz(bits);
      add_pair<true, kRobust>(c, sink, first_element[k] + l, vars, i, j0 + b,
                              (chunk.backward[b] >> k) & 1u,
                              (two_way >> k) & 1u, chunk.d[b]);
    }
  }
}

template <int kType, bool kPlain, bool kRobust, class Sink>
__attribute__((always_inline)) inline void add_accepted(const Pairing &c, Sink &sink, const Accepted &p,
                  Variables vars) {
  if (kType != 0) vars.type = kType;
  const Chunk &chunk = p.chunk;
  for (int a = 0; a < p.count; ++a) {
    const int b = chunk.accepted[a];
    const std::int64_t l = std::int64_t{chunk.code[b]} + 1;
    for (std::uint32_t bits = chunk.passes[b]; bits != 0; bits &= bits - 1) {
      const int g = __builtin_ctz(bits);
      add_pair<kPlain, kRobust>(c, sink, p.first_element[g] + l, vars, p.i,
                                p.j0 + b,
               (chunk.backward[b] >> g) & 1u, (p.two_way >> g) & 1u,
               chunk.d[b]);
    }
  }
}

// add_accepted for a variogram of type kType (0: any), plain or not.
template <int kType, bool kRobust, class Sink>
__attribute__((always_inline)) inline void add_accepted_as(const Pairing &c, Sink &sink, const Accepted &p,
                     const Variables &vars, bool plain) {
  if (plain)
    add_accepted<kType, true, kRobust>(c, sink, p, vars);
  else
    add_accepted<kType, false, kRobust>(c, sink, p, vars);
}

// Whether every value of variogram v that the tail points from first_tail
// on meet lies within [trimlow, trimhigh) (no NaN either).
bool untrimmed(const Pairing &c, int v, int first_tail, int n) {
  const Variables vars = variables(c, v);
  bool inside = true;
  for (int k = first_tail; k < n; ++k)
    inside &= within(c, vars.tailvals[k]) & within(c, vars.headvals[k]);
  return inside;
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

}  // namespace TESK_PAIR_LOOP_VARIANT
}  // namespace tesk_variogram

namespace {

// Inlined into a build per instruction set (add_pairs_in_lanes), so that
// the sinks' vector additions use the widest the processor has.
template <class Sink>
__attribute__((always_inline)) inline void add_pairs_to(
    const tesk_variogram::Call &call, int first_tail,
                  int end_tail, Sink &sink) {
  const Pairing c{call.datavals, call.tailstart, call.headstart,    call.vgtype,
                  *call.trimlow, *call.trimhigh, *call.robust == 1};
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

  // Variograms with no value trimmed: at most 32 checked, the rest tested
  // pair by pair.
  bool inside[kGroup];
  for (int v = 0; v < nv && v < kGroup; ++v)
    inside[v] = untrimmed(c, v, first_tail, np);
  // Pairs (i, j), first_tail <= i <= j, only.
  const float most = largest_coordinate(x, y, first_tail, np);
  sink.begin();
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
        Direction dirs[kGroup];
        bool banded = false;
        for (int g = 0; g < size; ++g) {
          const int k = group + g;
          dirs[g] = {call.dircos[k], call.dirsin[k], call.tolcos[k] - 1e-7f,
                     call.bandwidth[k]};
          banded |= !every_pair_in_band(dirs[g], most);
        }
        decide_directions(m, size, dirs, banded, &chunk);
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
          // Slots only where every element of the group is an int away.
          const int per_direction =
              nclass * nv * kGroup < std::int64_t{1} << 30
                  ? static_cast<int>(nclass * nv)
                  : 0;
          const bool plain = v < kGroup && inside[v];
          if (plain && vector_terms(vars.type, c.robust)) {
            const bool robust = vars.kind == Kind::robust;
            decide_terms(m, robust ? kRobustCode : vars.type, vars.tailvals,
                         vars.headvals, i, j0, two_way, per_direction, &chunk);
            if (vars.type == 1 && robust)
              add_accepted_terms<1, true>(c, sink, pairs, vars);
            else if (vars.type == 1)
              add_accepted_terms<1, false>(c, sink, pairs, vars);
            else
              add_accepted_terms<0, false>(c, sink, pairs, vars);
            continue;
          }
          switch (vars.type) {  // the common types each with a loop of its own
            case 1:
              if (c.robust)
                add_accepted_as<1, true>(c, sink, pairs, vars, plain);
              else
                add_accepted_as<1, false>(c, sink, pairs, vars, plain);
              break;
            case 2:
              add_accepted_as<2, false>(c, sink, pairs, vars, plain);
              break;
            case 4:
              add_accepted_as<4, false>(c, sink, pairs, vars, plain);
              break;
            case 9:
              add_accepted_as<9, false>(c, sink, pairs, vars, plain);
              break;
            default:
              add_accepted_as<0, false>(c, sink, pairs, vars, plain);
              break;
          }
        }
      }
    }
  }
  sink.end();
}

template <int kLanes>
__attribute__((always_inline)) inline void add_pairs_in_lanes(
    const tesk_variogram::Call &call, int first_tail,
                        int end_tail, const Results &sums) {
  const std::int64_t nclass = std::int64_t{*call.nlags} + 2;
  const std::int64_t elements = nclass * *call.ndirs * *call.nvgrams;
  if (kLanes > 1 && elements <= kMostStreams) {
    LaneSums<kLanes> sums_in_lanes;
    sums_in_lanes.r = sums;
    sums_in_lanes.elements = elements;
    add_pairs_to(call, first_tail, end_tail, sums_in_lanes);
  } else if (elements <= kMostStreams) {
    Streams<kLanes> streams;
    streams.r = sums;
    streams.elements = elements;
    streams.vgtype = call.vgtype;
    streams.nv = *call.nvgrams;
    streams.nclass = static_cast<int>(nclass);
    streams.robust = *call.robust == 1;
    add_pairs_to(call, first_tail, end_tail, streams);
  } else {
    DirectSums<kLanes> direct{sums};
    add_pairs_to(call, first_tail, end_tail, direct);
  }
}

TESK_PAIR_LOOP_TARGETS void add_pairs_in_one_lane(
    const tesk_variogram::Call &call, int first_tail, int end_tail,
    const Results &sums) {
  add_pairs_in_lanes<1>(call, first_tail, end_tail, sums);
}

TESK_PAIR_LOOP_TARGETS void add_pairs_in_sum_lanes(
    const tesk_variogram::Call &call, int first_tail, int end_tail,
    const Results &sums) {
  add_pairs_in_lanes<tesk_variogram::kSumLanes>(call, first_tail, end_tail,
                                                sums);
}

}  // namespace

namespace tesk_variogram {
inline namespace TESK_PAIR_LOOP_VARIANT {

void add_pairs(const Call &call, int first_tail, int end_tail,
               const Sums &sums, int lanes) {
  if (lanes == kSumLanes)
    add_pairs_in_sum_lanes(call, first_tail, end_tail, sums);
  else
    add_pairs_in_one_lane(call, first_tail, end_tail, sums);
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
