#ifndef VSL_BUFFER_H
#define VSL_BUFFER_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// A growable byte array owned by whoever embeds it. Capacity starts at 1
// and doubles; text appended by the string and printf operations keeps a
// terminating zero just past `length`, not counted in it.
struct vsl_buffer {
        uint8_t *data;
        size_t length;
        size_t size;
};

void vsl_buffer_init(vsl_buffer *buffer);
// Makes the capacity at least `size` bytes in total.
void vsl_buffer_ensure_size(vsl_buffer *buffer, size_t size);
void vsl_buffer_set_length(vsl_buffer *buffer, size_t length);
// Makes the capacity exactly `size` bytes, or `length` if that is more; 0
// frees the storage. For a buffer about to hold one message of known size,
// or giving back what a large one left behind.
void vsl_buffer_set_size(vsl_buffer *buffer, size_t size);
void vsl_buffer_append(vsl_buffer *buffer, const void *data, size_t length);
void vsl_buffer_append_string(vsl_buffer *buffer, const char *str);
[[gnu::format(printf, 2, 0)]] void
vsl_buffer_append_vprintf(vsl_buffer *buffer, const char *format, va_list ap);
[[gnu::format(printf, 2, 3)]] void
vsl_buffer_append_printf(vsl_buffer *buffer, const char *format, ...);
void vsl_buffer_destroy(vsl_buffer *buffer);
// Puts a zero byte just past length (not counted) and returns the bytes as
// text; valid until the buffer next changes.
const char *vsl_buffer_c_str(vsl_buffer *buffer);

// Parsers append byte by byte, so the common case stays inline.
inline void vsl_buffer_append_c(vsl_buffer *buffer, int c)
{
        if (buffer->length < buffer->size) {
                buffer->data[buffer->length++] = static_cast<uint8_t>(c);
        } else {
                uint8_t byte = static_cast<uint8_t>(c);
                vsl_buffer_append(buffer, &byte, 1);
        }
}

#endif
