/* The one host service R lacks: the library's error report. R itself
 * provides S_alloc (storage reclaimed when .C returns) and xerbla_. */
#include <stddef.h>

#include <R_ext/Error.h>

#include "tesk.h"

/* A fatal report (level 2 and above) becomes an R error carrying the
 * library's message; Rf_error leaves the .C call by longjmp, which the
 * library allows: a fatal report must not return. A lesser level is a
 * warning. */
void xerror_(const char *message, const int *length, const int *number,
             const int *level, size_t message_len)
{
    int chars = *length;
    if (chars < 0) chars = 0;
    if ((size_t) chars > message_len) chars = (int) message_len;
    if (*level >= 2)
        Rf_error("%.*s (error number %d)", chars, message, *number);
    Rf_warning("%.*s (error number %d)", chars, message, *number);
}
