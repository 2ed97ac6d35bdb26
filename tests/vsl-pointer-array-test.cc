/*
 * Stores three element addresses and a null pointer in a vsl_buffer, then reads them back by index
 * and as raw memory. Length follows from the bytes held, so a stored null counts as an element
 * like the others.
 */
#include "vsl-pointer-array.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(VslPointerArray, HoldsPointersInOrder)
{
        int values[3] = {1, 2, 3};
        vsl_buffer buf;
        vsl_buffer_init(&buf);

        for (int &v : values)
                vsl_pointer_array_append(&buf, &v);
        vsl_pointer_array_append(&buf, nullptr);

        ASSERT_EQ(vsl_pointer_array_length(&buf), 4u);
        EXPECT_EQ(buf.length, 4 * sizeof(void *));
        for (size_t i = 0; i < 3; i++)
                EXPECT_EQ(vsl_pointer_array_get<int>(&buf, i), &values[i]);
        EXPECT_EQ(vsl_pointer_array_get(&buf, 3), nullptr);

        // Native byte order, back to back.
        void *second;
        memcpy(&second, buf.data + sizeof(void *), sizeof second);
        EXPECT_EQ(second, &values[1]);

        vsl_buffer_destroy(&buf);
}
