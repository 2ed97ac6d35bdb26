/*
 * Builds heap error records whose printf-formatted text sits in the same block as the domain and
 * code, and frees them or moves them up to a caller. `vsl_set_error` only collects its variable
 * arguments; `vsl_set_error_va_list` does the formatting and storing. A location that already
 * holds an error keeps the first one, so it must start out null.
 */
#include "vsl-error.h"

#include "vsl-util.h"

#include <cstddef>
#include <cstdio>

namespace
{

// Most messages are short; one allocation usually suffices.
constexpr size_t initial_message_size = 64;

} // namespace

void vsl_set_error(vsl_error **error, const vsl_error_domain *domain, int code,
                   const char *format, ...)
{
        va_list ap;
        va_start(ap, format);
        vsl_set_error_va_list(error, domain, code, format, ap);
        va_end(ap);
}

void vsl_set_error_va_list(vsl_error **error, const vsl_error_domain *domain,
                           int code, const char *format, va_list ap)
{
        if (error == nullptr)
                return;

        if (*error != nullptr) {
                vsl_warning("Multiple exceptions occured without being "
                            "handled");
                return;
        }

        va_list ap_copy;
        // The first `vsnprintf` uses up `ap`, so a second formatting pass needs its own copy.
        va_copy(ap_copy, ap);

        auto *e = static_cast<vsl_error *>(
            vsl_alloc(offsetof(vsl_error, message) + initial_message_size));
        int length = vsnprintf(e->message, initial_message_size, format, ap);

        if (length < 0) {
                // After a formatting failure the text can't be relied on; the error is still
                // stored, with an empty message.
                e->message[0] = '\0';
        } else if (static_cast<size_t>(length) >= initial_message_size) {
                vsl_free(e);
                // A message of exactly 64 characters also lands here, since its terminator no
                // longer fits; the new block then has room for 65.
                e = static_cast<vsl_error *>(
                    vsl_alloc(offsetof(vsl_error, message) + length + 1));
                vsnprintf(e->message, length + 1, format, ap_copy);
        }

        va_end(ap_copy);

        e->domain = domain;
        e->code = code;
        *error = e;
}

void vsl_error_free(vsl_error *error)
{
        vsl_free(error);
}

void vsl_error_clear(vsl_error **error)
{
        if (*error) {
                vsl_error_free(*error);
                *error = nullptr;
        }
}

void vsl_error_propagate(vsl_error **error, vsl_error *other)
{
        // This call takes over `other`: whatever isn't stored is freed below.
        vsl_return_if_fail(other != NULL);

        if (error == nullptr) {
                vsl_error_free(other);
                return;
        }

        if (*error != nullptr) {
                vsl_warning("Multiple exceptions occured without being "
                            "handled");
                vsl_error_free(other);
                return;
        }

        *error = other;
}
