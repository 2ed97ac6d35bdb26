/*
 * Feeds whole header values to the address-list parser and checks which addresses reach its
 * callback, which error it reports and that success empties the buffer. Table rows go through a
 * shared helper that fills a buffer, parses it with a collecting callback and reduces the outcome
 * to one string, where an empty string stands for success. The last test bypasses that helper to
 * supply a callback that refuses. Addresses are delivered during the parse, so some can arrive
 * before an error.
 */
#include "vsl-parse-addresses.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// These have to be macros: the tables build their values by joining adjacent string literals,
// which a const char array would not allow.
#define ADDR_A "BM-2cV9RshwouuVKWLBoyH5cghj3kMfw5G7BJ"
#define ADDR_B "BM-2DBXxtaBSV37DsHjN978mRiMbX5rdKNvJ6"
// ADDR_B with a broken checksum.
#define ADDR_BAD "BM-2DBXxtaBSV37DsHjN978mRiMbX5rdKNvJ2"

const char missing_at[] = "Email address is missing the ‘@’ symbol";
const char bad_form[] =
    "The email addresses must be of the form <address>@bitmessage";
const char bad_address[] =
    "The Bitmessage address in the email address is invalid";

// Collects each address as its "BM-" text, and broadcast@bitmessage as
// "broadcast".
bool collect_cb(const vsl_address *address, void *user_data, vsl_error **)
{
        // The preset text survives only when address is null, which is how the parser announces
        // the broadcast recipient; a real address is encoded over it.
        char text[VSL_ADDRESS_MAX_LENGTH] = "broadcast";
        if (address)
                vsl_address_encode(address, text);
        static_cast<std::vector<std::string> *>(user_data)->push_back(text);
        return true;
}

// Parses value; returns the error message, or "" on success.
std::string parse(const std::string &value, std::vector<std::string> *got)
{
        vsl_buffer buf;
        vsl_buffer_init(&buf);
        vsl_buffer_append(&buf, value.data(), value.size());
        vsl_error *error = nullptr;
        // got travels as the untyped user_data, so it must be the vector type that collect_cb
        // casts back to. What it has collected stays there even if the parse fails later in the
        // value.
        bool ok = vsl_parse_addresses(&buf, collect_cb, got, &error);
        std::string message;
        if (ok) {
                EXPECT_EQ(error, nullptr);
                EXPECT_EQ(buf.length, 0u);
        } else {
                EXPECT_NE(error, nullptr);
                if (error) {
                        EXPECT_EQ(error->domain, &vsl_parse_addresses_error);
                        EXPECT_EQ(error->code,
                                  VSL_PARSE_ADDRESSES_ERROR_INVALID);
                        // Copied while the error still exists, since it is freed just below.
                        message = error->message;
                }
                vsl_error_free(error);
        }
        vsl_buffer_destroy(&buf);
        return message;
}

} // namespace

// Commas, colons and brackets inside quotes are plain text, so the quoted name with a comma does
// not split into two entries. Inside a group empty entries are skipped, and the closing semicolon
// may be missing at the end of the value, as in the row that starts with "Re:".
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
            // The broadcast recipient, in any letter case, among others.
            {"broadcast@bitmessage", {"broadcast"}},
            {ADDR_A "@bitmessage, Subscribers <BroadCast@BITMESSAGE>, "
                    "\"broadcast\"@bitmessage",
             {ADDR_A, "broadcast", "broadcast"}},
        };

        for (const auto &c : cases) {
                SCOPED_TRACE(c.value);
                std::vector<std::string> got;
                EXPECT_EQ(parse(c.value, &got), "");
                EXPECT_EQ(got, std::vector<std::string>(c.expected.begin(),
                                                        c.expected.end()));
        }
}

// n_delivered records how far the parse got. A trailing comma fails after one delivery because the
// entry behind it is empty, while a stray semicolon fails before the address in front of it is
// delivered. A space inside brackets makes the address invalid, though it is accepted outside
// them.
TEST(VslParseAddresses, RejectsWithMessage)
{
        struct {
                // A std::string, because two rows contain a zero byte. In the first, 37 characters
                // of ADDR_A, the zero, an x and 11 for "@bitmessage" give the explicit length 50;
                // without it the value would end at the zero.
                std::string value;
                const char *message;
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
            // Only the exact name is the broadcast recipient.
            {"broadcasts@bitmessage", bad_address, 0},
            {"BM-broadcast@bitmessage", bad_address, 0},
            {std::string("broadcas\0@bitmessage", 20), bad_address, 0},
            {"broadcast@example.org", bad_form, 0},
        };

        for (const auto &c : cases) {
                SCOPED_TRACE(c.value);
                std::vector<std::string> got;
                EXPECT_EQ(parse(c.value, &got), c.message);
                EXPECT_EQ(got.size(), c.n_delivered);
        }
}

TEST(VslParseAddresses, CallbackRefusalStopsTheParse)
{
        struct refusal {
                int calls = 0;
        } state;
        // Captures nothing, so that it can convert to a plain function pointer, and reaches its
        // counter through user_data.
        auto refuse_cb = [](const vsl_address *, void *user_data,
                            vsl_error **error) {
                static_cast<refusal *>(user_data)->calls++;
                // The code 42 marks this error as the callback's own; finding it afterwards shows
                // that the parser passes it on instead of replacing it.
                vsl_set_error(error, &vsl_parse_addresses_error, 42, "no");
                return false;
        };

        vsl_buffer buf;
        vsl_buffer_init(&buf);
        vsl_buffer_append_string(&buf,
                                 ADDR_A "@bitmessage," ADDR_B "@bitmessage");
        vsl_error *error = nullptr;
        EXPECT_FALSE(vsl_parse_addresses(&buf, refuse_cb, &state, &error));
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code, 42);
        // One call for two addresses: after the refusal the second is not offered.
        EXPECT_EQ(state.calls, 1);
        vsl_error_free(error);
        vsl_buffer_destroy(&buf);
}
