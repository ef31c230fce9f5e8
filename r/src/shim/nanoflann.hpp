// nanoflann as the package compiles it. Its pool allocator writes "Failed
// to allocate memory." to stderr before it throws std::bad_alloc, and R
// forbids compiled code to write there. Declared first in its namespace,
// these two names take the place of the C library's in that one call; the
// std::bad_alloc still reaches the boundary, which reports it to R.
#ifndef TESK_R_SHIM_NANOFLANN_HPP
#define TESK_R_SHIM_NANOFLANN_HPP

#include <cstdio>  // stdio defines stderr as a macro naming itself

namespace nanoflann {
struct Silent {};
inline constexpr Silent stderr{};
inline int fprintf(Silent, const char *) { return 0; }
}  // namespace nanoflann

#include_next <nanoflann.hpp>

#endif  // TESK_R_SHIM_NANOFLANN_HPP
