/*
 * Checks how errors are created, handed on and released through a caller's vsl_error pointer. Each
 * test starts from a null pointer, lets vsl_set_error fill it, compares domain, code or message,
 * and then gives the error up by a free, a clear, a propagate or a smart pointer. Misuse is
 * observed through captured stderr, whose text must match exactly.
 */
#include "vsl-error.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace
{

// Both domains hold the same value, so only their addresses tell them apart; the tests compare
// pointers, not contents.
const vsl_error_domain test_domain = {0};
const vsl_error_domain other_domain = {0};

} // namespace

TEST(VslError, MessagesOfAnyLengthAreStoredWhole)
{
        // 63 characters fit the first allocation; 64 and more need a second
        // formatting pass.
        for (size_t length : {0, 1, 62, 63, 64, 65, 1000}) {
                SCOPED_TRACE(length);
                std::string text(length, 'm');
                // A distinct last character exposes a message cut short or shifted by one. The
                // guard is needed because back() on an empty string is undefined.
                if (length > 0)
                        text.back() = 'z';
                vsl_error *error = nullptr;
                vsl_set_error(&error, &test_domain, 3, "%s", text.c_str());
                ASSERT_NE(error, nullptr);
                EXPECT_EQ(error->domain, &test_domain);
                EXPECT_EQ(error->code, 3);
                EXPECT_EQ(std::string(error->message), text);
                vsl_error_free(error);
        }
}

TEST(VslError, FormatsArguments)
{
        vsl_error *error = nullptr;
        // The result is 91 characters, past the 63 that fit at first, so the arguments must
        // survive being formatted twice.
        vsl_set_error(&error, &test_domain, 1, "Error %d in %s: %s", 42,
                      "some/long/path/name/that/is/long/enough/to/need/more",
                      "No such file or directory");
        ASSERT_NE(error, nullptr);
        EXPECT_STREQ(error->message,
                     "Error 42 in some/long/path/name/that/is/long/enough/to/"
                     "need/more: No such file or directory");
        vsl_error_clear(&error);
        EXPECT_EQ(error, nullptr);
        // Clearing has reset the pointer to null, and a second clear must accept that.
        vsl_error_clear(&error);
        EXPECT_EQ(error, nullptr);
}

TEST(VslError, NullLocationIsIgnored)
{
        testing::internal::CaptureStderr();
        vsl_set_error(nullptr, &test_domain, 0, "ignored %d", 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(VslError, SecondErrorOnOneLocationKeepsFirst)
{
        vsl_error *error = nullptr;
        vsl_set_error(&error, &test_domain, 1, "first");

        // Capture starts after the first error is set, so the text can only come from the second
        // call.
        testing::internal::CaptureStderr();
        vsl_set_error(&error, &other_domain, 2, "second");
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Multiple exceptions occured without being handled\n");

        EXPECT_EQ(error->domain, &test_domain);
        EXPECT_EQ(error->code, 1);
        EXPECT_STREQ(error->message, "first");
        vsl_error_free(error);
}

TEST(VslError, PropagateHandsOnOrFrees)
{
        vsl_error *inner = nullptr;
        vsl_set_error(&inner, &test_domain, 5, "inner");

        vsl_error *outer = nullptr;
        vsl_error_propagate(&outer, inner);
        // Same pointer, not a copy: inner and outer now name one error, which must be freed once.
        EXPECT_EQ(outer, inner);

        // Into a null location the error is freed (the leak checker of the
        // sanitizer build notices if it is not).
        vsl_error_propagate(nullptr, outer);

        testing::internal::CaptureStderr();
        vsl_error_propagate(&outer, nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "assertion 'other != NULL' failed\n");
}

TEST(VslError, PropagateOntoHeldErrorKeepsFirst)
{
        vsl_error *held = nullptr, *other = nullptr;
        vsl_set_error(&held, &test_domain, 1, "held");
        vsl_set_error(&other, &test_domain, 2, "other");
        // Saved beforehand, since propagating could replace held itself.
        vsl_error *first = held;

        testing::internal::CaptureStderr();
        vsl_error_propagate(&held, other);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Multiple exceptions occured without being handled\n");
        EXPECT_EQ(held, first);
        EXPECT_EQ(held->code, 1);
        // Only held is freed, because other was given up to the propagate call even though it was
        // not kept.
        vsl_error_free(held);
}

TEST(VslError, SmartPointerFrees)
{
        vsl_error *raw = nullptr;
        vsl_set_error(&raw, &test_domain, 0, "owned");
        // From here owned is responsible for the error, so raw must not be freed too.
        vsl_error_ptr owned(raw);
        EXPECT_STREQ(owned->message, "owned");
}
