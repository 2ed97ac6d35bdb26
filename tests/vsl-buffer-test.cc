/*
 * Checks a growable byte buffer that keeps its used length apart from its allocated size. Growth
 * doubles the size until the request fits, while vsl_buffer_set_size picks an exact one. Text
 * functions may write a terminator behind the contents without counting it in the length, so the
 * next append overwrites it. Each test pairs init with destroy.
 */
#include "vsl-buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(VslBuffer, EnsureSizeDoublesFromOne)
{
        // Doubling starts at 1, so a request for 5 goes 1, 2, 4, 8, and even a request for 0
        // allocates one byte.
        struct {
                size_t request;
                size_t expected;
        } cases[] = {{0, 1}, {1, 1}, {5, 8}, {8, 8}, {9, 16}, {1000, 1024}};

        for (const auto &c : cases) {
                SCOPED_TRACE(c.request);
                vsl_buffer buf;
                vsl_buffer_init(&buf);
                vsl_buffer_ensure_size(&buf, c.request);
                EXPECT_EQ(buf.size, c.expected);
                EXPECT_EQ(buf.length, 0u);
                vsl_buffer_destroy(&buf);
        }
}

TEST(VslBuffer, StringsConcatenateWithOneTerminator)
{
        vsl_buffer buf;
        vsl_buffer_init(&buf);
        vsl_buffer_append_string(&buf, "hello ");
        vsl_buffer_append_string(&buf, "world");
        // 6 + 5 characters: the second string starts where the first one's terminator was.
        EXPECT_EQ(buf.length, 11u);
        EXPECT_STREQ(reinterpret_cast<char *>(buf.data), "hello world");
        vsl_buffer_append_c(&buf, '!');
        EXPECT_EQ(buf.length, 12u);
        // Compared by length, because a single appended character isn't promised a terminator.
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf.data), buf.length),
                  "hello world!");
        vsl_buffer_destroy(&buf);
}

TEST(VslBuffer, PrintfLongerThanFreeSpaceIsComplete)
{
        vsl_buffer buf;
        vsl_buffer_init(&buf);
        vsl_buffer_append_string(&buf, "x");
        std::string long_text(300, 'a');
        // The 303 formatted characters can't fit in the space left after "x", so the text has to
        // be formatted again after growing, without losing the start.
        vsl_buffer_append_printf(&buf, "%s-%d", long_text.c_str(), 42);
        std::string expected = "x" + long_text + "-42";
        EXPECT_EQ(buf.length, expected.size());
        EXPECT_STREQ(reinterpret_cast<char *>(buf.data), expected.c_str());
        vsl_buffer_destroy(&buf);
}

TEST(VslBuffer, SetLengthShrinkKeepsStorage)
{
        vsl_buffer buf;
        vsl_buffer_init(&buf);
        vsl_buffer_set_length(&buf, 100);
        // 100 is rounded up to 128 by doubling. Shrinking afterwards moves only the length, so
        // memory is kept for later appends.
        EXPECT_EQ(buf.size, 128u);
        vsl_buffer_set_length(&buf, 3);
        EXPECT_EQ(buf.size, 128u);
        EXPECT_EQ(buf.length, 3u);
        vsl_buffer_destroy(&buf);
}

TEST(VslBuffer, PrintfAtFreeSpaceBoundary)
{
        // A fresh buffer gets 16 bytes before the first formatting: 15
        // characters fit with the terminator, 16 need the second pass.
        for (size_t n : {0, 15, 16, 17}) {
                SCOPED_TRACE(n);
                vsl_buffer buf;
                vsl_buffer_init(&buf);
                std::string text(n, 'p');
                vsl_buffer_append_printf(&buf, "%s", text.c_str());
                EXPECT_EQ(buf.length, n);
                // Guards the next line, which reads the byte just past the contents.
                ASSERT_GT(buf.size, n);
                EXPECT_EQ(buf.data[n], '\0');
                EXPECT_EQ(std::string(reinterpret_cast<char *>(buf.data)),
                          text);
                vsl_buffer_destroy(&buf);
        }
}

TEST(VslBuffer, AppendGrowsAndKeepsContents)
{
        vsl_buffer buf;
        vsl_buffer_init(&buf);
        // Nothing is allocated until the first write, so data may be null while the length is 0.
        EXPECT_EQ(buf.data, nullptr);

        std::string expected;
        for (int i = 0; i < 1000; i++) {
                vsl_buffer_append_c(&buf, 'a' + i % 26);
                expected += static_cast<char>('a' + i % 26);
                // The capacity is always a power of two.
                ASSERT_EQ(buf.size & (buf.size - 1), 0u);
        }
        vsl_buffer_append(&buf, "xyz", 3);
        // Null is accepted when there is nothing to copy.
        vsl_buffer_append(&buf, nullptr, 0);
        expected += "xyz";

        // 1000 + 3 bytes still fit in 1024, so the last append needs no growth.
        EXPECT_EQ(buf.size, 1024u);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf.data), buf.length),
                  expected);
        vsl_buffer_destroy(&buf);
}

TEST(VslBuffer, CStrTerminatesWithoutCounting)
{
        vsl_buffer buf;
        vsl_buffer_init(&buf);
        // Works even on a buffer that has no storage yet.
        EXPECT_STREQ(vsl_buffer_c_str(&buf), "");
        EXPECT_EQ(buf.length, 0u);

        vsl_buffer_append(&buf, "abc", 3);
        EXPECT_STREQ(vsl_buffer_c_str(&buf), "abc");
        EXPECT_EQ(buf.length, 3u);
        vsl_buffer_destroy(&buf);
}

TEST(VslBuffer, SetSizeIsExactButKeepsTheContents)
{
        vsl_buffer buf;
        vsl_buffer_init(&buf);
        vsl_buffer_set_size(&buf, 1000);
        EXPECT_EQ(buf.size, 1000u);
        vsl_buffer_append(&buf, "abcdef", 6);

        // Never below the length: the bytes stay.
        vsl_buffer_set_size(&buf, 2);
        // A request for 2 is raised to the length of 6.
        EXPECT_EQ(buf.size, 6u);
        EXPECT_EQ(memcmp(buf.data, "abcdef", 6), 0);
        // Growth doubles from whatever size it has.
        vsl_buffer_append(&buf, "g", 1);
        // 6 doubles to 12. After an exact size, the capacity is no longer a power of two.
        EXPECT_EQ(buf.size, 12u);

        // Without this the length would hold the size at 6, and the storage could not be released.
        buf.length = 0;
        vsl_buffer_set_size(&buf, 0);
        EXPECT_EQ(buf.size, 0u);
        EXPECT_EQ(buf.data, nullptr);
        vsl_buffer_append(&buf, "x", 1);
        // From no storage at all, growth starts at 1 again.
        EXPECT_EQ(buf.size, 1u);
        vsl_buffer_destroy(&buf);
}
