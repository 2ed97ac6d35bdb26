/*
 * Feeds texts from memory to the key-value reader and compares the events and log messages that
 * come back. The reader's checks go through load, which reads one text with record_cb as the
 * callback; record_cb turns an event into a string, so a whole parse compares as a list of
 * strings. The value parsers are judged by their return value, their log message and what they
 * leave in the result. The text writer is judged by a round trip: written out, read by load, then
 * unquoted.
 */
#include "vsl-key-value.h"

#include "vsl-test-util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using strings = std::vector<std::string>;

void record_cb(vsl_key_value_event event, int line_number, const char *key,
               const char *value, void *user_data)
{
        auto *events = static_cast<strings *>(user_data);
        std::ostringstream out;
        if (event == VSL_KEY_VALUE_EVENT_HEADER) {
                EXPECT_EQ(key, nullptr);
                out << "H" << line_number << ":" << value;
        } else {
                out << "P" << line_number << ":" << key << "=" << value;
        }
        events->push_back(out.str());
}

// Runs the reader over the text and returns its events; the messages logged meanwhile replace what
// *log held. An empty log therefore means that no line was refused.
strings load(const std::string &text, strings *log)
{
        strings events;
        // No log has -1 messages, so if the load is not reached, the comparison of the two counts
        // below fails as well.
        int rejected = -1;
        *log = vsl_test_capture_log([&] {
                // The stream reads the bytes of text in place, so text has to outlive it. It is
                // opened for reading only, which is why casting the const away changes nothing.
                FILE *file =
                    fmemopen(const_cast<char *>(text.data()), text.size(), "r");
                // fmemopen may refuse a buffer of size zero, so the empty text is read from
                // /dev/null, which ends at once.
                if (text.empty())
                        file = fopen("/dev/null", "r");
                ASSERT_NE(file, nullptr);
                rejected = vsl_key_value_load(file, record_cb, &events);
                fclose(file);
        });
        // Each line skipped is logged once, and counted.
        EXPECT_EQ(rejected, static_cast<int>(log->size()));
        return events;
}

} // namespace

TEST(VslKeyValue, EventsAndMessagesFollowTheSyntax)
{
        struct {
                const char *text;
                strings events;
                strings log;
        } cases[] = {
            {"", {}, {}},
            {"[a b]\nx = 1 2  \n", {"H1:a b", "P2:x=1 2"}, {}},
            {"[s]\nx=\n", {"H1:s", "P2:x="}, {}},
            {"[s]\nx\ny=1\n", {"H1:s", "P3:y=1"}, {"Invalid line 2"}},
            {"[s]\nx y=1\nz=2\n", {"H1:s", "P3:z=2"}, {"Invalid line 2"}},
            {"[s]\nx \n", {"H1:s"}, {"Invalid line 2"}},
            {"x=1\n[s]\ny=2", {"H2:s", "P3:y=2"}, {"Invalid header on line 1"}},
            {"[s]\n[t\ny=1\n",
             {"H1:s", "P3:y=1"},
             {"Invalid header on line 2"}},
            // CR LF ends a line like LF, wherever it comes, and leaves no
            // junk after a header; other carriage returns are bytes of the
            // line.
            {"[s]\r\nv=true\r\n\r\n[t]  \r\nw = \r\nx=a\rb \r\r\ny\r=1\r",
             {"H1:s", "P2:v=true", "H4:t", "P5:w=", "P6:x=a\rb \r", "P7:y\r=1"},
             {}},
            {"[s] junk ]\nx=1\n",
             {"H1:s", "P2:x=1"},
             {"Junk after header on line 1"}},
            {"\n  \n  [s]  \n\n  x  =  a = b \n", {"H3:s", "P5:x=a = b"}, {}},
            {"[s]\n\tx=1\n", {"H1:s", "P2:\tx=1"}, {}},
            {"[]\n[x]y\n", {"H1:", "H2:x"}, {"Junk after header on line 2"}},
            {"[s]\nx = 1\n[t]\ny = 2\n",
             {"H1:s", "P2:x=1", "H3:t", "P4:y=2"},
             {}},
        };

        for (const auto &c : cases) {
                SCOPED_TRACE(c.text);
                strings log;
                EXPECT_EQ(load(c.text, &log), c.events);
                EXPECT_EQ(log, c.log);
        }
}

TEST(VslKeyValue, GarbageNeverStopsTheReader)
{
        // Binary bytes, a NUL and a megabyte-long value around valid lines.
        std::string text("\x01\xff[\0\n", 5);
        text += "[s]\n";
        text += "big=" + std::string(1 << 20, 'v') + "\n";
        text += std::string("\x80\x00=\n", 4);
        text += "ok=1";

        strings log;
        strings events = load(text, &log);
        // Stops here on a wrong count, as the checks below index the list.
        ASSERT_EQ(events.size(), 4u);
        EXPECT_EQ(events[0], "H2:s");
        // The prefix "P3:" is 3 characters and "big=" is 4, so the size shows that all 1048576
        // bytes of the value arrived.
        EXPECT_EQ(events[1].size(), 3 + 4 + (1u << 20));
        // The key in the text is 0x80 followed by a NUL. record_cb prints it as a C string, which
        // ends at the NUL, so only 0x80 stands before the "=".
        EXPECT_EQ(events[2], std::string("P4:\x80="));
        EXPECT_EQ(events[3], "P5:ok=1");
        EXPECT_EQ(log, strings({"Invalid header on line 1"}));
}

TEST(VslKeyValue, ParsesBooleans)
{
        struct {
                const char *value;
                bool ok;
                bool result;
        } cases[] = {{"true", true, true},   {"false", true, false},
                     {"True", false, false}, {"true\r", false, false},
                     {"", false, false},     {"1", false, false}};

        for (const auto &c : cases) {
                SCOPED_TRACE(c.value);
                // A failed parse must leave the old value alone.
                bool result = !c.result;
                bool ok;
                strings log = vsl_test_capture_log([&] {
                        ok =
                            vsl_key_value_parse_bool_value(7, c.value, &result);
                });
                EXPECT_EQ(ok, c.ok);
                if (c.ok) {
                        EXPECT_EQ(result, c.result);
                        EXPECT_TRUE(log.empty());
                } else {
                        // Rows that are refused have result false, so the variable went in as true
                        // and must still be true.
                        EXPECT_EQ(result, !c.result);
                        EXPECT_EQ(log, strings({"Invalid boolean value on "
                                                "line 7"}));
                }
        }
}

TEST(VslKeyValue, ParsesIntegersWithinTheirBounds)
{
        struct {
                const char *value;
                // The upper bound is inclusive: 2147483647 passes with that same bound, and
                // 2147483648 is too big.
                int64_t max;
                const char *message; // null: accepted
                int64_t result;
                // The lower bound is inclusive too, but a value below it is reported as invalid,
                // not as too small: -1 with a minimum of 0 gives "Invalid integer value", while
                // 101 with a maximum of 100 gives "Value too big". Rows that omit it have no lower
                // bound.
                int64_t min = INT64_MIN;
        } cases[] = {
            {"-5", 10, nullptr, -5},
            {"+12", 12, nullptr, 12},
            {" 3", 12, nullptr, 3},
            {"2147483647", 2147483647, nullptr, 2147483647},
            {"9223372036854775807", INT64_MAX, nullptr, INT64_MAX},
            {"-9223372036854775808", 0, nullptr, INT64_MIN},
            {"2147483648", 2147483647, "Value too big on line 3", 0},
            {"13", 12, "Value too big on line 3", 0},
            {"12a", 100, "Invalid integer value on line 3", 0},
            {"", 100, "Invalid integer value on line 3", 0},
            {"-", 100, "Invalid integer value on line 3", 0},
            {"1 ", 100, "Invalid integer value on line 3", 0},
            {"99999999999999999999", INT64_MAX,
             "Invalid integer value on line 3", 0},
            {"0", 100, nullptr, 0, 0},
            {"-1", 100, "Invalid integer value on line 3", 0, 0},
            {"-2147483648", INT32_MAX, nullptr, INT32_MIN, INT32_MIN},
            {"-2147483649", INT32_MAX, "Invalid integer value on line 3", 0,
             INT32_MIN},
            {"101", 100, "Value too big on line 3", 0, 0},
        };

        for (const auto &c : cases) {
                SCOPED_TRACE(c.value);
                // No accepted row yields 42, so finding it afterwards proves that a refused value
                // left the result alone.
                int64_t result = 42;
                bool ok;
                strings log = vsl_test_capture_log([&] {
                        ok = vsl_key_value_parse_int_range(3, c.value, c.min,
                                                           c.max, &result);
                });
                if (c.min == INT64_MIN) {
                        // Without a lower bound the plain form agrees.
                        int64_t plain = result;
                        vsl_test_capture_log([&] {
                                EXPECT_EQ(vsl_key_value_parse_int_value(
                                              3, c.value, c.max, &plain),
                                          ok);
                        });
                        EXPECT_EQ(plain, result);
                }
                if (c.message) {
                        EXPECT_FALSE(ok);
                        EXPECT_EQ(result, 42);
                        EXPECT_EQ(log, strings({c.message}));
                } else {
                        EXPECT_TRUE(ok);
                        EXPECT_EQ(result, c.result);
                        EXPECT_TRUE(log.empty());
                }
        }
}

TEST(VslKeyValue, WrittenTextsReadBackAsTheyWere)
{
        // Every text of up to four of the characters that reading cuts or
        // that quoting uses, then texts of files from before there was
        // quoting, which must read as they did.
        strings texts = {""};
        for (size_t length = 1; length <= 4; length++) {
                // n is read as a number in base 4 with one digit per character, lowest first, and
                // 1 << (2 * length) is 4 to the power of length. For length 2, n = 6 has the
                // digits 2 and 1, which pick "a" and then the double quote.
                for (int n = 0; n < 1 << (2 * length); n++) {
                        std::string text;
                        for (size_t i = 0, rest = n; i < length; i++, rest /= 4)
                                text += " \"a\r"[rest % 4];
                        texts.push_back(text);
                }
        }

        std::string file;
        for (const std::string &text : texts) {
                file += "[s]\nv = ";
                file += vsl_test_write_string([&](FILE *out) {
                        vsl_key_value_write_text(out, text.c_str());
                });
                file += "\n";
        }
        strings log;
        strings events = load(file, &log);
        EXPECT_EQ(log, strings());
        // A text takes a header and a pair, so text i is found in event 2 * i + 1. With the empty
        // text there are 1 + 4 + 16 + 64 + 256 = 341 texts and 682 events.
        ASSERT_EQ(events.size(), 2 * texts.size());
        for (size_t i = 0; i < texts.size(); i++) {
                SCOPED_TRACE(testing::PrintToString(texts[i]));
                // The first "=" in the event is the one that record_cb puts after the key, so what
                // follows it is the value as the reader gave it, still quoted.
                std::string value =
                    events[2 * i + 1].substr(events[2 * i + 1].find('=') + 1);
                std::string buffer;
                EXPECT_EQ(vsl_key_value_unquote(value.c_str(), &buffer),
                          texts[i]);
        }

        // A line break cannot stay one; plain quotes stay, as they read.
        EXPECT_EQ(vsl_test_write_string([](FILE *out) {
                          vsl_key_value_write_text(out, " two\nlines");
                  }),
                  "\" two lines\"");
        for (const char *old : {"\"Work\"", "\"a b\"", "\""}) {
                std::string buffer;
                EXPECT_STREQ(vsl_key_value_unquote(old, &buffer), old);
        }
}
