#ifndef VSL_BASE64_H
#define VSL_BASE64_H

#include "vsl-error.h"

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

extern const vsl_error_domain vsl_base64_error;

enum vsl_base64_error {
        VSL_BASE64_ERROR_INVALID_PADDING = 0,
};

// State of a streaming decode, owned by the caller. Input may be split
// anywhere, also inside a group of four characters or its padding.
struct vsl_base64_data {
        // "=" characters seen so far (0 to 2).
        int n_padding;
        // Characters collected in the current group (0 to 3).
        int n_chars;
        // Six bits per collected character, newest lowest; 24 bits used.
        int value;
};

void vsl_base64_decode_start(vsl_base64_data *data);

// Decodes length bytes of in_buffer into out_buffer and returns the bytes
// written, or -1 with an error in the vsl_base64_error domain. Bytes outside
// the alphabet are skipped. out_buffer needs 3 bytes for every complete
// group of four, counting the up to three characters carried over from
// earlier calls.
ssize_t vsl_base64_decode(vsl_base64_data *data, const uint8_t *in_buffer,
                          size_t length, uint8_t *out_buffer,
                          vsl_error **error);

// Writes the 0 to 2 bytes of a padded final group into buffer (room for 3)
// and returns their count, or -1 when the data ended unpadded or with a
// malformed padding.
ssize_t vsl_base64_decode_end(vsl_base64_data *data, uint8_t *buffer,
                              vsl_error **error);

// Writes 4 * ceil(data_in_length / 3) characters with "=" padding, no line
// breaks and no terminator; returns their count.
size_t vsl_base64_encode(const uint8_t *data_in, size_t data_in_length,
                         char *data_out);

#endif
