#ifndef VSL_QUOTED_PRINTABLE_H
#define VSL_QUOTED_PRINTABLE_H

#include "vsl-error.h"

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

extern const vsl_error_domain vsl_quoted_printable_error;

enum vsl_quoted_printable_error {
        VSL_QUOTED_PRINTABLE_ERROR_INVALID_ESCAPE = 0,
};

enum vsl_quoted_printable_state {
        // Literal text.
        VSL_QUOTED_PRINTABLE_STATE_OCTET = 0,
        // After "=".
        VSL_QUOTED_PRINTABLE_STATE_QUOTE_START = 1,
        // After "=" and blanks: only more blanks and a line end may follow.
        VSL_QUOTED_PRINTABLE_STATE_SKIP_SPACES = 2,
        // After "=" (and blanks) and a carriage return.
        VSL_QUOTED_PRINTABLE_STATE_SOFT_CR = 3,
        // After "=" and one hex digit.
        VSL_QUOTED_PRINTABLE_STATE_ESCAPED_OCTET = 4,
};

// State of a streaming decode, owned by the caller; input may be split
// anywhere, also inside an escape.
struct vsl_quoted_printable_data {
        vsl_quoted_printable_state state;
        // Value of the first hex digit of an escape.
        int nibble;
        // Write position in the caller's buffer during one call.
        uint8_t *out;
        // "_" in literal text stands for a space, as in Q-encoded words.
        bool underscore_is_space;
};

void vsl_quoted_printable_decode_start(vsl_quoted_printable_data *data,
                                       bool underscore_is_space);

// Decodes length bytes into out_buffer, which needs room for length bytes.
// Returns the bytes written, or -1 with an error in the
// vsl_quoted_printable_error domain.
ssize_t vsl_quoted_printable_decode(vsl_quoted_printable_data *data,
                                    const uint8_t *in_buffer, size_t length,
                                    uint8_t *out_buffer, vsl_error **error);

// Fails when the data ended inside an escape or a soft line break.
bool vsl_quoted_printable_decode_end(vsl_quoted_printable_data *data,
                                     vsl_error **error);

#endif
