#ifndef VSL_ERROR_H
#define VSL_ERROR_H

#include "vsl-util.h"

#include <cstdarg>
#include <memory>

// An error domain is identified by the address of its one static instance.
struct vsl_error_domain {
        int stub;
};

// Heap record holding a domain, a code of the domain's enumeration and the
// message, which lives in the same allocation.
struct vsl_error {
        const vsl_error_domain *domain;
        int code;
        char message[];
};

// Stores a new error in *error unless error is null. A location that already
// holds an error keeps it and gets a warning.
[[gnu::format(printf, 4, 5)]] void vsl_set_error(vsl_error **error,
                                                 const vsl_error_domain *domain,
                                                 int code, const char *format,
                                                 ...);
[[gnu::format(printf, 4, 0)]] void
vsl_set_error_va_list(vsl_error **error, const vsl_error_domain *domain,
                      int code, const char *format, va_list ap);
void vsl_error_free(vsl_error *error);
using vsl_error_ptr = vsl_unique_ptr<vsl_error, vsl_error_free>;
// Frees *error (which may be null) and sets it to null.
void vsl_error_clear(vsl_error **error);
// Hands other up to the caller: stored in *error, or freed when error is
// null.
void vsl_error_propagate(vsl_error **error, vsl_error *other);

#endif
