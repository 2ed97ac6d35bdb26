/*
 * Manages a byte array that grows on demand. A fresh buffer has no storage; growth allocates it
 * and may later move it, so pointers into the data must be fetched again after an append. The
 * functions keep length, the bytes in use, at or below size, the capacity. Text operations write a
 * zero past length, which the next append overwrites.
 */
#include "vsl-buffer.h"

#include "vsl-util.h"

#include <cstdio>
#include <cstring>

void vsl_buffer_init(vsl_buffer *buffer)
{
        buffer->data = nullptr;
        buffer->length = 0;
        buffer->size = 0;
}

void vsl_buffer_ensure_size(vsl_buffer *buffer, size_t size)
{
        size_t new_size = buffer->size ? buffer->size : 1;

        // Doubling keeps repeated small appends from reallocating each time: a capacity of 16
        // asked for 17 becomes 32. A smaller request never shrinks the buffer, and even a request
        // for 0 gives an empty one a byte.
        while (new_size < size)
                new_size *= 2;

        if (new_size != buffer->size) {
                buffer->data =
                    static_cast<uint8_t *>(vsl_realloc(buffer->data, new_size));
                buffer->size = new_size;
        }
}

void vsl_buffer_set_size(vsl_buffer *buffer, size_t size)
{
        if (size < buffer->length)
                size = buffer->length;
        if (size == buffer->size)
                return;

        // Freed by hand rather than by a reallocation to size zero, whose result is not portable.
        // The fields end up as after initialisation.
        if (size == 0) {
                vsl_free(buffer->data);
                buffer->data = nullptr;
        } else {
                buffer->data =
                    static_cast<uint8_t *>(vsl_realloc(buffer->data, size));
        }
        buffer->size = size;
}

void vsl_buffer_set_length(vsl_buffer *buffer, size_t length)
{
        // Bytes gained by lengthening are not set here; the caller fills them.
        vsl_buffer_ensure_size(buffer, length);
        buffer->length = length;
}

void vsl_buffer_append(vsl_buffer *buffer, const void *data, size_t length)
{
        vsl_buffer_ensure_size(buffer, buffer->length + length);
        // memcpy may not be given a null pointer even for zero bytes, so an empty append skips it.
        if (length)
                memcpy(buffer->data + buffer->length, data, length);
        buffer->length += length;
}

void vsl_buffer_append_string(vsl_buffer *buffer, const char *str)
{
        // The terminator is copied with the text and then taken out of the count.
        vsl_buffer_append(buffer, str, strlen(str) + 1);
        buffer->length--;
}

void vsl_buffer_append_vprintf(vsl_buffer *buffer, const char *format,
                               va_list ap)
{
        va_list ap_copy;

        vsl_buffer_ensure_size(buffer, buffer->length + 16);

        // The first vsnprintf uses up ap, so a second pass needs a copy taken beforehand.
        va_copy(ap_copy, ap);

        int length =
            vsnprintf(reinterpret_cast<char *>(buffer->data) + buffer->length,
                      buffer->size - buffer->length, format, ap);

        if (length < 0) {
                // Only an invalid format gets here; leave the text as it was.
                va_end(ap_copy);
                if (buffer->length < buffer->size)
                        buffer->data[buffer->length] = '\0';
                return;
        }

        // The returned length leaves out the terminator, hence >=: 16 characters in 16 free bytes
        // would lose the last one, so the pass is repeated with room for 17.
        if (static_cast<size_t>(length) >= buffer->size - buffer->length) {
                vsl_buffer_ensure_size(buffer, buffer->length + length + 1);
                vsnprintf(reinterpret_cast<char *>(buffer->data) +
                              buffer->length,
                          buffer->size - buffer->length, format, ap_copy);
        }

        va_end(ap_copy);

        buffer->length += length;
}

void vsl_buffer_append_printf(vsl_buffer *buffer, const char *format, ...)
{
        va_list ap;
        va_start(ap, format);
        vsl_buffer_append_vprintf(buffer, format, ap);
        va_end(ap);
}

void vsl_buffer_destroy(vsl_buffer *buffer)
{
        // The fields keep their old values, so the buffer must be initialised again before it is
        // reused.
        vsl_free(buffer->data);
}

const char *vsl_buffer_c_str(vsl_buffer *buffer)
{
        // May move the data, and gives an empty buffer storage so that it yields an empty string.
        vsl_buffer_ensure_size(buffer, buffer->length + 1);
        buffer->data[buffer->length] = '\0';
        return reinterpret_cast<const char *>(buffer->data);
}
