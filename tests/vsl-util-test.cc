/*
 * Checks small C-style helpers for memory, strings, hex, messages, descriptors and threads by
 * calling them directly and comparing results. Memory handed out by the helpers goes back through
 * vsl_free. Messages are checked by capturing stderr, while calls that end the process run as
 * death tests in a child process. The tests share no state, so they can run in any order.
 */
#include "vsl-util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

TEST(VslUtil, StrconcatJoinsUpToNull)
{
        // A null first argument still yields an allocated empty string, not null, so it is freed
        // like other results.
        char *empty = vsl_strconcat(nullptr, nullptr);
        EXPECT_STREQ(empty, "");
        vsl_free(empty);

        // The empty string in the middle adds nothing but does not end the list; only the null
        // does.
        char *joined = vsl_strconcat("a", "bc", "", "def", nullptr);
        EXPECT_STREQ(joined, "abcdef");
        vsl_free(joined);
}

TEST(VslUtil, DuplicatesAreIndependentCopies)
{
        char text[] = "hello";
        char *copy = vsl_strdup(text);
        text[0] = 'j';
        EXPECT_STREQ(copy, "hello");
        vsl_free(copy);

        // The leading zero would end a string copy at once, so this shows that the size alone
        // decides how much is copied.
        const uint8_t bytes[] = {0, 1, 0, 2};
        auto *dup = static_cast<uint8_t *>(vsl_memdup(bytes, sizeof bytes));
        EXPECT_EQ(memcmp(dup, bytes, sizeof bytes), 0);
        vsl_free(dup);

        // A null pointer is ignored.
        vsl_free(nullptr);
}

TEST(VslUtil, ReallocKeepsContents)
{
        // Reallocating null acts as a first allocation; four bytes hold "abc" and its terminator.
        auto *p = static_cast<char *>(vsl_realloc(nullptr, 4));
        memcpy(p, "abc", 4);
        p = static_cast<char *>(vsl_realloc(p, 4096));
        EXPECT_STREQ(p, "abc");
        vsl_free(p);
}

TEST(VslUtil, AsciiToLowerIgnoresLocaleAndHighBytes)
{
        for (int c = 0; c < 256; c++) {
                SCOPED_TRACE(c);
                int expected = c >= 'A' && c <= 'Z' ? c + 32 : c;
                EXPECT_EQ(vsl_ascii_tolower(c), expected);
        }
}

TEST(VslUtil, HexDecodeTakesBothCasesAndStopsAtTheFirstNonDigit)
{
        for (int c = 0; c < 256; c++) {
                SCOPED_TRACE(c);
                const char *digits = "0123456789abcdef";
                const char *upper = "0123456789ABCDEF";
                // strchr also matches the terminator, so without the check a zero byte would count
                // as a digit of value 16.
                const char *at = c ? strchr(digits, c) : nullptr;
                const char *at_upper = c ? strchr(upper, c) : nullptr;
                // 'F' is missing from the first table but sits at index 15 of the second, so it
                // gives 15; 'g' is in neither and gives -1.
                int expected = at         ? int(at - digits)
                               : at_upper ? int(at_upper - upper)
                                          : -1;
                EXPECT_EQ(vsl_hex_digit_value(c), expected);
        }

        // The size counts decoded bytes, not characters: "ab1" with size 2 needs four digits, so
        // it fails after writing 0xab.
        const struct {
                const char *text;
                size_t size;
                bool ok;
                std::vector<uint8_t> bytes; // what is written
        } cases[] = {
            {"00ff7Fa9", 4, true, {0x00, 0xff, 0x7f, 0xa9}},
            {"", 0, true, {}},
            // Only the digits asked for are read.
            {"abzz", 1, true, {0xab}},
            {"ab1", 2, false, {0xab}},
            {"abg0", 2, false, {0xab}},
            {"a", 1, false, {}},
            // Neither a sign nor a prefix is a digit.
            {"+1", 1, false, {}},
            {"0x12", 2, false, {}},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.text);
                uint8_t out[4] = {};
                EXPECT_EQ(vsl_hex_decode(c.text, c.size, out), c.ok);
                // Only the bytes expected to be written are compared, which also covers those
                // stored before a failure.
                EXPECT_EQ(std::vector<uint8_t>(out, out + c.bytes.size()),
                          c.bytes);
        }
}

TEST(VslUtil, HexEncodeWritesLowerCaseDigitsAndATerminator)
{
        const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x7e};
        // Five bytes need ten digits and a terminator, 11 in all; the twelfth char keeps its 'x'
        // unless the encoder writes too far.
        char text[2 * sizeof bytes + 2];
        memset(text, 'x', sizeof text);
        vsl_hex_encode(bytes, sizeof bytes, text);
        EXPECT_STREQ(text, "000fa0ff7e");
        EXPECT_EQ(text[sizeof text - 1], 'x');

        uint8_t back[sizeof bytes];
        ASSERT_TRUE(vsl_hex_decode(text, sizeof back, back));
        EXPECT_EQ(memcmp(back, bytes, sizeof bytes), 0);

        // Text still holds the earlier digits, so an empty input must write the terminator itself.
        vsl_hex_encode(bytes, 0, text);
        EXPECT_STREQ(text, "");
}

TEST(VslUtil, WarningWritesLineToStderr)
{
        testing::internal::CaptureStderr();
        vsl_warning("value %d of %s", 7, "x");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "value 7 of x\n");
}

namespace
{

int checked(int value)
{
        // On failure the macro warns with the condition's source text and returns -1 from this
        // function, so rewording the condition changes the expected message.
        vsl_return_val_if_fail(value > 0, -1);
        return value * 2;
}

} // namespace

TEST(VslUtil, ReturnIfFailWarnsWithExpression)
{
        testing::internal::CaptureStderr();
        EXPECT_EQ(checked(0), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "assertion 'value > 0' failed\n");

        testing::internal::CaptureStderr();
        EXPECT_EQ(checked(3), 6);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(VslUtilDeathTest, FatalPrintsAndAborts)
{
        EXPECT_DEATH(vsl_fatal("broken %s", "thing"), "^broken thing\n");
        // The pattern is a regular expression, so the plus sign is escaped to match literally.
        EXPECT_DEATH(vsl_assert(1 + 1 == 3), "assertion '1 \\+ 1 == 3' failed");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The sanitizers' allocators report huge requests themselves instead of
// returning null, so this only runs in plain builds.
TEST(VslUtilDeathTest, ExhaustionIsFatal)
{
        // Volatile so the compiler cannot see the impossible size.
        volatile size_t huge = SIZE_MAX / 4;
        EXPECT_DEATH(vsl_alloc(huge), "^Memory exhausted\n");
        // The handler is installed inside the death test's child, so the parent's operator new
        // keeps its behaviour.
        EXPECT_DEATH(
            {
                    vsl_install_new_handler();
                    auto *p = new char[huge];
                    p[0] = 1;
            },
            "^Memory exhausted\n");
}
#endif

TEST(VslUtil, CloseReportsResult)
{
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        EXPECT_EQ(vsl_close(fds[0]), 0);
        EXPECT_EQ(vsl_close(fds[1]), 0);
        // The number is already closed and nothing has reopened it, so this fails with EBADF.
        EXPECT_EQ(vsl_close(fds[1]), -1);
        EXPECT_EQ(errno, EBADF);
}

TEST(VslUtil, UniqueFdClosesWhatItStillOwns)
{
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        {
                vsl_unique_fd kept(fds[0]);
                vsl_unique_fd released(fds[1]);
                EXPECT_EQ(kept.get(), fds[0]);
                EXPECT_EQ(released.release(), fds[1]);
                EXPECT_EQ(released.get(), -1);
        }
        // F_GETFD fails on a closed descriptor, which shows that the scope's end closed the one
        // still owned.
        EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
        EXPECT_EQ(errno, EBADF);
        EXPECT_NE(fcntl(fds[1], F_GETFD), -1);
        // After release() the caller owns the descriptor and has to close it.
        EXPECT_EQ(vsl_close(fds[1]), 0);
}

namespace
{

void *thread_func(void *user_data)
{
        *static_cast<int *>(user_data) = 42;
        return user_data;
}

} // namespace

TEST(VslUtil, CreateThreadRunsJoinableThread)
{
        int value = 0;
        pthread_t thread = vsl_create_thread(thread_func, &value);
        void *result = nullptr;
        // Joining first makes the thread's write to value visible here and keeps that local alive
        // while the thread uses it.
        ASSERT_EQ(pthread_join(thread, &result), 0);
        EXPECT_EQ(result, &value);
        EXPECT_EQ(value, 42);
}

namespace
{

// The leading fields give member a nonzero offset, while a sits at offset zero, so both cases are
// covered.
struct outer {
        int a;
        double b;
        int member;
};

} // namespace

TEST(VslUtil, ContainerOfFindsRecord)
{
        outer o;
        EXPECT_EQ(vsl_container_of(&o.member, outer, member), &o);
        EXPECT_EQ(vsl_container_of(&o.a, outer, a), &o);
}
