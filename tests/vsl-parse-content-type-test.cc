/*
 * Checks vsl_parse_content_type by having its two callbacks write what they receive into one
 * string, so a single comparison covers the values, their order and their number. The type comes
 * first as "[type]", followed by "[name=value]" for each attribute. The same recorder can also
 * refuse one item, which the last test uses to see that parsing stops there.
 */
#include "vsl-parse-content-type.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

struct recorded {
        // Grows with each callback, so every parse needs a fresh recorder.
        std::string text;
        // Refuse the attribute with this name.
        const char *refuse = nullptr;
};

bool type_cb(const char *type, void *user_data)
{
        auto *r = static_cast<recorded *>(user_data);
        // Recorded before the decision below, so a refused item still shows up in text.
        r->text += std::string("[") + type + "]";
        // The null check must come first, as a std::string can't be built from a null pointer. The
        // match is exact, including letter case.
        return r->refuse == nullptr || std::string(r->refuse) != type;
}

bool attribute_cb(const char *attribute, const char *value, void *user_data)
{
        auto *r = static_cast<recorded *>(user_data);
        r->text += std::string("[") + attribute + "=" + value + "]";
        return r->refuse == nullptr || std::string(r->refuse) != attribute;
}

} // namespace

// Letter case is kept, and whitespace is dropped around the type and the semicolons. Quoted values
// lose their quotes and escaping backslashes but keep tabs, semicolons and non-ASCII bytes. An
// empty value is accepted only in quotes: x="" gives "[x=]".
TEST(VslParseContentType, ParsesTypeAndAttributes)
{
        struct {
                const char *value;
                const char *expected;
        } cases[] = {
            {"text/plain", "[text/plain]"},
            {"TEXT/PLAIN", "[TEXT/PLAIN]"},
            {" \t text/plain \r\n", "[text/plain]"},
            {"text/plain; charset=UTF-8", "[text/plain][charset=UTF-8]"},
            {"text/plain ;charset=\"utf-8\" ; format=flowed",
             "[text/plain][charset=utf-8][format=flowed]"},
            {"text/plain;\r\n\tcharset=us-ascii",
             "[text/plain][charset=us-ascii]"},
            {"a/b; x=\"say \\\"hi\\\"\"", "[a/b][x=say \"hi\"]"},
            {"a/b; x=\"\"", "[a/b][x=]"},
            {"a/b; x=\"caf\xc3\xa9 \tok\"", "[a/b][x=caf\xc3\xa9 \tok]"},
            {"a/b; x=\"semi;colon=\"", "[a/b][x=semi;colon=]"},
        };

        for (const auto &c : cases) {
                SCOPED_TRACE(c.value);
                recorded r;
                EXPECT_TRUE(
                    vsl_parse_content_type(c.value, type_cb, attribute_cb, &r));
                EXPECT_EQ(r.text, c.expected);
        }
}

// Spaces around ‘/’ or ‘=’ are errors, as is a semicolon with no attribute after it. Inside
// quotes, a control byte such as \x01 fails, and so does a backslash before a non-ASCII byte. Only
// the return value is checked, not what the callbacks saw before the failure.
TEST(VslParseContentType, RejectsBadSyntax)
{
        const char *cases[] = {
            "",
            "   ",
            "text",
            "text/",
            "/plain",
            "text / plain",
            "text/plain x",
            "text/plain;",
            "text/plain; ",
            "text/plain; charset = utf-8",
            "text/plain; charset =utf-8",
            "text/plain; charset= utf-8",
            "text/plain; charset",
            "text/plain; charset=",
            "text/plain; =utf-8",
            "text/plain; charset=\"utf-8",
            "text/plain; charset=\"utf-8\\",
            "text/plain; charset=\"a\x01\"",
            "text/plain; charset=\"a\\\xc3\xa9\"",
            "text/plain; charset=utf-8 utf-16",
            "text/pl\xc3\xa1in",
        };

        for (const char *c : cases) {
                SCOPED_TRACE(c);
                recorded r;
                EXPECT_FALSE(
                    vsl_parse_content_type(c, type_cb, attribute_cb, &r));
        }
}

TEST(VslParseContentType, RefusalStopsTheParse)
{
        recorded r;
        r.refuse = "text/html";
        EXPECT_FALSE(vsl_parse_content_type("text/html; charset=utf-8", type_cb,
                                            attribute_cb, &r));
        // Without an attribute entry here, the refused type ended the parse before charset was
        // reported.
        EXPECT_EQ(r.text, "[text/html]");

        recorded s;
        s.refuse = "charset";
        EXPECT_FALSE(vsl_parse_content_type("a/b; charset=x; format=flowed",
                                            type_cb, attribute_cb, &s));
        // The refused charset is recorded, but format=flowed after it never arrives.
        EXPECT_EQ(s.text, "[a/b][charset=x]");
}
