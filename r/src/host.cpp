// The library's host services inside R, for both ways into the library.
//
// Routines called through .C are hosted by R, as the library was made for:
// R's own S_alloc (storage reclaimed when .C returns) and xerbla_, and a
// fatal report becomes an R error. Calls the C++ API makes run inside the
// substitute host's guard, on the calling thread or on the API's workers,
// and must reach that host: its storage is freed when the guarded call
// ends, its reports jump back to the guard and become C++ exceptions.
//
// The package defines the three services itself, hidden, so that the
// library compiled into it binds to them; each asks whether its thread is
// inside a guard and passes the call on. The substitute host is compiled
// with its services renamed (tesk_host_*, see configure). R's own S_alloc
// and xerbla_ are found in the process's global scope, where R put them and
// where the package's hidden ones are not. LAPACK's own argument reports go
// straight to R's xerbla_; the API checks its arguments so that it never
// provokes one.

// R's headers declare R's S_alloc (long count); tesk.h the library's view
// of it (int count). Only the library's is needed here.
#define S_alloc r_view_of_S_alloc
#include <R_ext/Error.h>
#undef S_alloc

#include <dlfcn.h>

#include <cstddef>

#include "tesk.h"
#include "tesk_host.h"

extern "C" {
void *tesk_host_S_alloc(int count, int size);
void tesk_host_xerror_(const char *message, const int *length,
                       const int *number, const int *level,
                       std::size_t message_len);
void tesk_host_xerbla_(const char *name, const int *position,
                       std::size_t name_len);
}

namespace {

using RSAlloc = char *(*)(long count, int size);
using RXerbla = void (*)(const char *name, const int *position,
                         std::size_t name_len);

template <class F>
F r_service(const char *name) {
  void *found = dlsym(RTLD_DEFAULT, name);
  if (found == nullptr) Rf_error("tesk: R provides no %s", name);
  return reinterpret_cast<F>(found);
}

}  // namespace

#define HIDDEN __attribute__((visibility("hidden")))

// The substitute host's report of a service called outside a guard (which
// the routing above never does): an R error rather than an abort.
extern "C" HIDDEN [[noreturn]] void tesk_r_outside_guard(const char *service) {
  Rf_error("tesk host: %s called outside a guarded call", service);
}

extern "C" HIDDEN void *S_alloc(int count, int size) {
  if (tesk_host::inside_guard()) return tesk_host_S_alloc(count, size);
  // Only R's thread gets here: no lock, and no guarded static that an
  // R error could leave half made.
  static RSAlloc r_s_alloc = nullptr;
  if (r_s_alloc == nullptr) r_s_alloc = r_service<RSAlloc>("S_alloc");
  return r_s_alloc(count, size);
}

// A fatal report (level 2 and above) of a .C call becomes an R error
// carrying the library's message; Rf_error leaves the .C call by longjmp,
// which the library allows: a fatal report must not return. A lesser level
// is a warning.
extern "C" HIDDEN void xerror_(const char *message, const int *length,
                               const int *number, const int *level,
                               std::size_t message_len) {
  if (tesk_host::inside_guard()) {
    tesk_host_xerror_(message, length, number, level, message_len);
    return;
  }
  int chars = *length;
  if (chars < 0) chars = 0;
  if (static_cast<std::size_t>(chars) > message_len)
    chars = static_cast<int>(message_len);
  if (*level >= 2) Rf_error("%.*s (error number %d)", chars, message, *number);
  Rf_warning("%.*s (error number %d)", chars, message, *number);
}

extern "C" HIDDEN void xerbla_(const char *name, const int *position,
                               std::size_t name_len) {
  if (tesk_host::inside_guard()) {
    tesk_host_xerbla_(name, position, name_len);
    return;
  }
  static RXerbla r_xerbla = nullptr;
  if (r_xerbla == nullptr) r_xerbla = r_service<RXerbla>("xerbla_");
  r_xerbla(name, position, name_len);
}
