/*
 * Checks reference-counted blobs, made either by copying bytes or by building them up in a
 * vsl_buffer. Each creation gives one reference, and each reference needs exactly one unref, on
 * whichever thread it happens.
 */
#include "vsl-blob.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

TEST(VslBlob, NewCopiesData)
{
        const char text[] = "object payload";
        // sizeof includes the terminator, so the blob holds 15 bytes.
        vsl_blob *blob = vsl_blob_new(text, sizeof text);
        EXPECT_EQ(blob->size, sizeof text);
        EXPECT_EQ(blob->ref_count.count.load(), 1);
        EXPECT_EQ(memcmp(blob->data, text, sizeof text), 0);
        EXPECT_NE(static_cast<void *>(blob->data), text);

        EXPECT_EQ(vsl_blob_ref(blob), blob);
        EXPECT_EQ(blob->ref_count.count.load(), 2);
        vsl_blob_unref(blob);
        EXPECT_EQ(blob->ref_count.count.load(), 1);
        vsl_blob_unref(blob);

        // Releasing null is allowed and does nothing.
        vsl_blob_unref(nullptr);
}

TEST(VslBlob, NewWithoutDataLeavesRoomToFill)
{
        vsl_blob_ptr blob(vsl_blob_new(nullptr, 3));
        EXPECT_EQ(blob->size, 3u);
        memcpy(blob->data, "abc", 3);
        EXPECT_EQ(memcmp(blob->data, "abc", 3), 0);

        vsl_blob_ptr empty(vsl_blob_new(nullptr, 0));
        EXPECT_EQ(empty->size, 0u);
}

TEST(VslBlob, DynamicBuildTakesOverBuffer)
{
        vsl_buffer buffer;
        vsl_blob_dynamic_init(&buffer);
        for (int i = 0; i < 100; i++)
                vsl_buffer_append_c(&buffer, i);

        uint8_t *storage = buffer.data;
        vsl_blob *blob = vsl_blob_dynamic_end(&buffer);
        // The blob is the buffer's own memory, not a copy. The buffer no longer owns it, so it
        // isn't destroyed here, only initialised again before the next use.
        EXPECT_EQ(reinterpret_cast<uint8_t *>(blob), storage);
        // Only the appended bytes count, not the blob's own fields in front of them.
        EXPECT_EQ(blob->size, 100u);
        EXPECT_EQ(blob->ref_count.count.load(), 1);
        for (int i = 0; i < 100; i++)
                ASSERT_EQ(blob->data[i], i);
        vsl_blob_unref(blob);

        vsl_blob_dynamic_init(&buffer);
        blob = vsl_blob_dynamic_end(&buffer);
        EXPECT_EQ(blob->size, 0u);
        vsl_blob_unref(blob);
}

TEST(VslBlob, SharedAcrossThreadsFreedOnce)
{
        // The sanitizer build reports a double free or a leak here.
        for (int round = 0; round < 200; round++) {
                // One reference from creation and two added make three. One is dropped here,
                // leaving one for each thread, and either may be the last.
                vsl_blob *blob = vsl_blob_new("x", 1);
                vsl_blob_ref(blob);
                vsl_blob_ref(blob);
                vsl_blob_unref(blob);
                std::thread a([blob] { vsl_blob_unref(blob); });
                std::thread b([blob] { vsl_blob_unref(blob); });
                a.join();
                b.join();
        }
}
