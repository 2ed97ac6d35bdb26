#ifndef VSL_BLOB_H
#define VSL_BLOB_H

#include "vsl-buffer.h"
#include "vsl-ref-count.h"
#include "vsl-util.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// An immutable, reference-counted byte string in one allocation. Once
// shared, any thread may read it and nobody writes it.
struct vsl_blob {
        vsl_ref_count ref_count;
        size_t size;
        uint8_t data[];
};

// A new blob with count 1; data is copied when not null, otherwise the
// caller fills the bytes before sharing the blob.
vsl_blob *vsl_blob_new(const void *data, size_t size);
vsl_blob *vsl_blob_ref(vsl_blob *blob);
void vsl_blob_unref(vsl_blob *blob);
using vsl_blob_ptr = vsl_unique_ptr<vsl_blob, vsl_blob_unref>;

// Builds a blob of unknown length in a buffer without copying: appended
// bytes land where the blob's data will be. vsl_blob_dynamic_end hands the
// storage over to the blob; the buffer must not be destroyed afterwards.
void vsl_blob_dynamic_init(vsl_buffer *buffer);
vsl_blob *vsl_blob_dynamic_end(vsl_buffer *buffer);

#endif
