#ifndef VSL_POINTER_ARRAY_H
#define VSL_POINTER_ARRAY_H

#include "vsl-buffer.h"

#include <cstddef>

// A vsl_buffer holding pointer values back to back. It does not own the
// objects it points to.

inline void vsl_pointer_array_append(vsl_buffer *buf, const void *pointer)
{
        vsl_buffer_append(buf, &pointer, sizeof pointer);
}

inline size_t vsl_pointer_array_length(const vsl_buffer *buf)
{
        return buf->length / sizeof(void *);
}

template <typename T = void>
inline T *vsl_pointer_array_get(const vsl_buffer *buf, size_t index)
{
        return reinterpret_cast<T **>(buf->data)[index];
}

#endif
