#ifndef VSL_EXTENDED_ENCODING_H
#define VSL_EXTENDED_ENCODING_H

// The extended message encoding (encoding 3) that the network's reference
// client sends from its API and on Shift+Send: a zlib stream holding one
// msgpack map. Its "" key names the kind of object; a "message" has the
// UTF-8 strings "subject" and "body".

#include "vsl-buffer.h"
#include "vsl-error.h"

#include <cstddef>
#include <cstdint>

extern const vsl_error_domain vsl_extended_encoding_error;

enum vsl_extended_encoding_error {
        // Not a complete zlib stream.
        VSL_EXTENDED_ENCODING_ERROR_COMPRESSION = 0,
        // Would expand past VSL_EXTENDED_ENCODING_MAX_SIZE.
        VSL_EXTENDED_ENCODING_ERROR_TOO_LARGE = 1,
        // Not one msgpack map with a string "" key, or a field of the wrong
        // type.
        VSL_EXTENDED_ENCODING_ERROR_INVALID = 2,
        // A well-formed object of a kind other than "message".
        VSL_EXTENDED_ENCODING_ERROR_UNSUPPORTED_TYPE = 3,
};

// The reference client refuses to expand more than this, and so do we: a
// few hundred bytes of zlib can otherwise claim gigabytes.
constexpr size_t VSL_EXTENDED_ENCODING_MAX_SIZE = 1024 * 1024;

// Decodes `length` bytes of an encoding 3 message. On success appends the
// subject and the body (each empty when absent) to the caller's buffers
// and returns true; on failure returns false with
// vsl_extended_encoding_error set and leaves the buffers unchanged.
bool vsl_extended_encoding_decode(const uint8_t *data, size_t length,
                                  vsl_buffer *subject, vsl_buffer *body,
                                  vsl_error **error);

#endif
