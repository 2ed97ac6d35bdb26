/*
 * Creates and reference-counts byte strings stored behind their header in one allocation. A blob
 * comes either from a known size or from a buffer that was initialised here, appended to and then
 * converted in place. Both kinds are released by the last unref.
 */
#include "vsl-blob.h"

#include "vsl-util.h"

#include <cstring>
#include <new>

vsl_blob *vsl_blob_new(const void *data, size_t size)
{
        void *mem = vsl_alloc(offsetof(vsl_blob, data) + size);
        auto *blob = new (mem) vsl_blob;

        vsl_ref_count_init(&blob->ref_count);
        blob->size = size;
        if (data && size)
                memcpy(blob->data, data, size);

        return blob;
}

vsl_blob *vsl_blob_ref(vsl_blob *blob)
{
        vsl_ref_count_ref(&blob->ref_count);
        return blob;
}

void vsl_blob_unref(vsl_blob *blob)
{
        if (blob && vsl_ref_count_unref(&blob->ref_count)) {
                blob->~vsl_blob();
                vsl_free(blob);
        }
}

void vsl_blob_dynamic_init(vsl_buffer *buffer)
{
        vsl_buffer_init(buffer);
        vsl_buffer_set_length(buffer, offsetof(vsl_blob, data));
}

vsl_blob *vsl_blob_dynamic_end(vsl_buffer *buffer)
{
        auto *blob = new (buffer->data) vsl_blob;

        vsl_ref_count_init(&blob->ref_count);
        // The buffer's length includes the header space reserved at the start, which is not part
        // of the data.
        blob->size = buffer->length - offsetof(vsl_blob, data);

        return blob;
}
