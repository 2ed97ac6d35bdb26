/*
 * Feeds address-list text to vsl_parse_addresses and checks which addresses reach the callback, in
 * what order, and which error comes back. The parse helper owns the buffer and error for one run
 * and reduces the outcome to a string, while collect_cb gathers the addresses in a vector supplied
 * by the test. The table tests compare both results with each row. The last test calls the parser
 * directly because it needs a callback that refuses.
 */
#include "vsl-parse-addresses.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// These are macros rather than constants so that the tables can join them to neighbouring literals
// at compile time, as in ADDR_A "@bitmessage".
#define ADDR_A "BM-2cV9RshwouuVKWLBoyH5cghj3kMfw5G7BJ"
#define ADDR_B "BM-2DBXxtaBSV37DsHjN978mRiMbX5rdKNvJ6"
// ADDR_B with a broken checksum.
#define ADDR_BAD "BM-2DBXxtaBSV37DsHjN978mRiMbX5rdKNvJ2"

const char missing_at[] = "Email address is missing the ‘@’ symbol";
const char bad_form[] =
    "The email addresses must be of the form <address>@bitmessage";
const char bad_address[] =
    "The Bitmessage address in the email address is invalid";

// user_data must point to a std::vector<vsl_address>. Each address is copied into it, and
// returning true lets the parser go on to the next one.
bool collect_cb(const vsl_address *address, void *user_data, vsl_error **)
{
        static_cast<std::vector<vsl_address> *>(user_data)->push_back(*address);
        return true;
}

// Uses EXPECT_TRUE because the ASSERT macros return without a value and so can't be used in a
// function that returns one.
vsl_address decoded(const char *text)
{
        vsl_address address;
        EXPECT_TRUE(vsl_address_decode(&address, text)) << text;
        return address;
}

// Parses value; returns the error message, or "" on success.
std::string parse(const std::string &value, std::vector<vsl_address> *got)
{
        vsl_buffer buf;
        vsl_buffer_init(&buf);
        // The explicit size carries embedded zero bytes into the buffer, which one of the rejected
        // inputs relies on.
        vsl_buffer_append(&buf, value.data(), value.size());
        vsl_error *error = nullptr;
        bool ok = vsl_parse_addresses(&buf, collect_cb, got, &error);
        std::string message;
        if (ok) {
                EXPECT_EQ(error, nullptr);
                // A successful parse must have consumed the whole buffer; after a failure the
                // remaining length is not checked.
                EXPECT_EQ(buf.length, 0u);
        } else {
                EXPECT_NE(error, nullptr);
                if (error) {
                        // The domain is identified by the address of vsl_parse_addresses_error, so
                        // pointers are compared here.
                        EXPECT_EQ(error->domain, &vsl_parse_addresses_error);
                        EXPECT_EQ(error->code,
                                  VSL_PARSE_ADDRESSES_ERROR_INVALID);
                        // Copied into the std::string because the error is freed before the
                        // function returns.
                        message = error->message;
                }
                vsl_error_free(error);
        }
        vsl_buffer_destroy(&buf);
        return message;
}

} // namespace

// Empty items inside a group are skipped, and a group may end at the end of the input without a
// ‘;’. So "g: , A,;g2:B" yields A and B, and "Re: Alice <A>" counts as a member of an open group
// "Re". A colon inside quotes does not start a group.
TEST(VslParseAddresses, AcceptsListsAndDisplayNames)
{
        struct {
                std::string value;
                std::vector<const char *> expected;
        } cases[] = {
            {ADDR_A "@bitmessage", {ADDR_A}},
            {"Alice Example <" ADDR_A "@bitmessage>", {ADDR_A}},
            {"\"Example, Alice\" <" ADDR_A "@bitmessage>", {ADDR_A}},
            {"\"a <b> c\\\"\" <" ADDR_A "@bitmessage>", {ADDR_A}},
            {ADDR_A "@bitmessage, " ADDR_B "@bitmessage", {ADDR_A, ADDR_B}},
            {"<" ADDR_B "@bitmessage>,A <" ADDR_A "@bitmessage>",
             {ADDR_B, ADDR_A}},
            // Without the prefix, quoted, or with spaces in between.
            {"2cV9RshwouuVKWLBoyH5cghj3kMfw5G7BJ@bitmessage", {ADDR_A}},
            {"\"" ADDR_A "\"@bitmessage", {ADDR_A}},
            {"BM-2cV9Rshwouu VKWLBoyH5cghj3kMfw5G7BJ @ bitmessage", {ADDR_A}},
            // What follows the brackets is ignored.
            {"<" ADDR_A "@bitmessage> (work)", {ADDR_A}},
            {"<" ADDR_A "@bitmessage> (work: home; away)", {ADDR_A}},
            // Domains in any letter case.
            {ADDR_A "@BITMESSAGE, <" ADDR_B "@BitMessage>", {ADDR_A, ADDR_B}},
            // Groups yield their members; an empty one nobody.
            {"friends: " ADDR_A "@bitmessage, Bob <" ADDR_B "@bitmessage>;",
             {ADDR_A, ADDR_B}},
            {"undisclosed-recipients:;", {}},
            {"\"a: b\" <" ADDR_A "@bitmessage>, g: ;, " ADDR_B "@bitmessage",
             {ADDR_A, ADDR_B}},
            {"g: , " ADDR_A "@bitmessage,;g2:" ADDR_B "@bitmessage",
             {ADDR_A, ADDR_B}},
            {"Re: Alice <" ADDR_A "@bitmessage>", {ADDR_A}},
        };

        for (const auto &c : cases) {
                SCOPED_TRACE(c.value);
                std::vector<vsl_address> got;
                EXPECT_EQ(parse(c.value, &got), "");
                // Must stop the test on a mismatch, since the loop below indexes expected by the
                // size of got.
                ASSERT_EQ(got.size(), c.expected.size());
                for (size_t i = 0; i < got.size(); i++) {
                        // Comparing decoded addresses makes the spelling irrelevant, so input
                        // without the BM- prefix still matches ADDR_A.
                        vsl_address want = decoded(c.expected[i]);
                        EXPECT_TRUE(vsl_address_equal(&got[i], &want)) << i;
                }
        }
}

// Errors don't take back earlier deliveries: "A," hands over A and then fails on the empty item
// after the comma, giving one delivery. "A;" gives none, because the stray ‘;’ is reported before
// A is delivered. In the row with the zero byte, the length 50 is 37 for ADDR_A, 2 for the zero
// and the x, and 11 for "@bitmessage".
TEST(VslParseAddresses, RejectsWithMessage)
{
        struct {
                std::string value;
                const char *message;
                // Number of addresses the callback received before the parse failed.
                size_t n_delivered;
        } cases[] = {
            {"", missing_at, 0},
            {ADDR_A "@bitmessage,", missing_at, 1},
            {ADDR_A, missing_at, 0},
            {"<>", missing_at, 0},
            {ADDR_A "@bitmessage;", "Unexpected ‘;’ outside an address group",
             0},
            {"g: " ADDR_A "@bitmessage, h: " ADDR_B "@bitmessage;",
             "Address groups cannot be nested", 1},
            {"g: " ADDR_A "@bitmessage;,", missing_at, 1},
            {"g:;" ADDR_A "@bitmessage.org", bad_form, 0},
            {ADDR_A "@bitmessage.org", bad_form, 0},
            {ADDR_A "@bitmessage@bitmessage", bad_form, 0},
            {ADDR_A "@example.org", bad_form, 0},
            {ADDR_A "@bitmessage (work)", bad_form, 0},
            {ADDR_BAD "@bitmessage", bad_address, 0},
            {"@bitmessage", bad_address, 0},
            {"bm-2cV9RshwouuVKWLBoyH5cghj3kMfw5G7BJ@bitmessage", bad_address,
             0},
            {"<BM-2cV9Rshwouu VKWLBoyH5cghj3kMfw5G7BJ@bitmessage>", bad_address,
             0},
            {std::string(ADDR_A "\0x@bitmessage", 50), bad_address, 0},
            {"\"" ADDR_A "@bitmessage", "Unterminated quotes in address", 0},
            {"\"" ADDR_A "\\", "\\ character at end of address", 0},
            {"<" ADDR_A "@bitmessage> <" ADDR_B "@bitmessage>",
             "Address contains multiple <>-brackets", 1},
            {"Alice <" ADDR_A "@bitmessage", "Unterminated brackets in address",
             0},
            {"Alice <", "Unterminated brackets in address", 0},
        };

        for (const auto &c : cases) {
                SCOPED_TRACE(c.value);
                std::vector<vsl_address> got;
                // The left side is a std::string, so this compares text and not pointers.
                EXPECT_EQ(parse(c.value, &got), c.message);
                EXPECT_EQ(got.size(), c.n_delivered);
        }
}

TEST(VslParseAddresses, CallbackRefusalStopsTheParse)
{
        struct refusal {
                int calls = 0;
        } state;
        // Captures nothing, so it converts to a plain function pointer; the counter has to travel
        // through user_data instead.
        auto refuse_cb = [](const vsl_address *, void *user_data,
                            vsl_error **error) {
                static_cast<refusal *>(user_data)->calls++;
                vsl_set_error(error, &vsl_parse_addresses_error, 42, "no");
                return false;
        };

        vsl_buffer buf;
        vsl_buffer_init(&buf);
        // Two valid addresses are needed: a parser that ignored the refusal would call back a
        // second time and make calls 2.
        vsl_buffer_append_string(&buf,
                                 ADDR_A "@bitmessage," ADDR_B "@bitmessage");
        vsl_error *error = nullptr;
        EXPECT_FALSE(vsl_parse_addresses(&buf, refuse_cb, &state, &error));
        ASSERT_NE(error, nullptr);
        // The callback's own error must reach the caller unchanged, not be replaced by a parser
        // error.
        EXPECT_EQ(error->code, 42);
        EXPECT_EQ(state.calls, 1);
        vsl_error_free(error);
        vsl_buffer_destroy(&buf);
}
