/*
 * Checks how a subscription list is written as text and read back, using memory in place of files
 * on disk. write() turns test records into text, and load() turns text into records and also hands
 * over the log lines that the reading produced. The first test joins the two into a round trip,
 * while the second feeds load() faulty text. Both expect exact line numbers in the log, so a
 * change to the layout of the text moves those numbers too.
 */
#include "vsl-load-subscriptions.h"

#include "vsl-address.h"
#include "vsl-test-util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace
{

using strings = std::vector<std::string>;

constexpr const char *GENERAL = "BM-2cW67GEKkHGonXKZLCzouLLxnLym3azS8r";
constexpr const char *V3 = "BM-2DBXxtaBSV37DsHjN978mRiMbX5rdKNvJ6";
constexpr const char *V2 = "BM-omXeTjutKWmYgQJjmoZjAG3u3NmaLEdZK";

struct loaded {
        std::string address;
        std::string label;

        // Lets the tests compare whole vectors, which checks order and count along with both
        // strings.
        bool operator==(const loaded &) const = default;
};

// googletest finds this through argument-dependent lookup when it prints a mismatch, so it has to
// stay in the namespace of the type.
void PrintTo(const loaded &s, std::ostream *os)
{
        *os << s.address << " \"" << s.label << "\"";
}

std::vector<loaded> load(const std::string &text, strings *log)
{
        std::vector<loaded> out;
        *log = vsl_test_capture_log([&] {
                FILE *file =
                    fmemopen(const_cast<char *>(text.data()), text.size(), "r");
                // A failed assertion returns from the lambda only; load() then carries on with an
                // empty result.
                ASSERT_NE(file, nullptr);
                vsl_load_subscriptions(
                    file,
                    [](const vsl_store_subscription *s, void *data) {
                            char address[VSL_ADDRESS_MAX_LENGTH];
                            vsl_address_encode(&s->address, address);
                            static_cast<std::vector<loaded> *>(data)->push_back(
                                {address, s->label});
                    },
                    &out);
                fclose(file);
        });
        EXPECT_FALSE(log->empty());
        // The opening message is checked and removed here, so callers compare only what follows
        // it, and a read without complaints gives an empty log.
        if (!log->empty()) {
                EXPECT_EQ(log->front(), "Loading subscriptions");
                log->erase(log->begin());
        }
        return out;
}

std::string write(const std::vector<loaded> &subscriptions)
{
        std::vector<vsl_store_subscription> records;
        // record.label borrows the characters of s, so s must stay a reference into subscriptions:
        // a copy made for each turn would be gone before the records are written.
        for (const loaded &s : subscriptions) {
                vsl_store_subscription record = {};
                EXPECT_TRUE(
                    vsl_address_decode(&record.address, s.address.c_str()));
                record.label = s.label.c_str();
                records.push_back(record);
        }
        return vsl_test_write_string([&](FILE *file) {
                vsl_load_subscriptions_write(file, records.data(),
                                             records.size());
        });
}

} // namespace

TEST(VslLoadSubscriptions, WrittenSubscriptionsReadBackTheSame)
{
        EXPECT_EQ(write({{GENERAL, "General"}, {V3, " spaced "}}),
                  std::string("[") + GENERAL + "]\nlabel = General\n\n[" + V3 +
                      "]\nlabel = \" spaced \"\n\n");
        EXPECT_EQ(write({}), "");

        // Labels that reading would change without quotes, and a line
        // break, which cannot stay one.
        std::vector<loaded> subscriptions = {
            {GENERAL, "General"}, {V3, ""},
            {V2, "  both  "},     {V2, "\"Work\""},
            {V3, "\" quoted\""},  {V2, "line\nbreak"},
        };
        // Written as given, the repeats included: the reader drops them.
        strings log;
        std::vector<loaded> back = load(write(subscriptions), &log);
        EXPECT_EQ(log, strings({"Ignoring repeated subscription on line 10",
                                "Ignoring repeated subscription on line 13",
                                "Ignoring repeated subscription on line 16"}));
        EXPECT_EQ(back,
                  std::vector<loaded>(
                      {{GENERAL, "General"}, {V3, ""}, {V2, "  both  "}}));

        // The last three were dropped above as repeats, so their labels are checked here, each in
        // a list of its own.
        for (const loaded &s : std::vector<loaded>(subscriptions.begin() + 3,
                                                   subscriptions.end())) {
                SCOPED_TRACE(s.label);
                back = load(write({s}), &log);
                EXPECT_EQ(log, strings());
                ASSERT_EQ(back.size(), 1u);
                // The line break comes back as a space; the other labels return unchanged.
                EXPECT_EQ(back[0].label,
                          s.label == "line\nbreak" ? "line break" : s.label);
        }
}

TEST(VslLoadSubscriptions, BadLinesAreLoggedAndSkipped)
{
        const std::string text = std::string("stray line\n") + // 1
                                 "[BM-not-an-address]\n" +     // 2
                                 "label = lost\n" +            // 3
                                 "[" + GENERAL + "]\n" +       // 4
                                 "label = first\n" +           // 5
                                 "no equals sign\n" +          // 6
                                 "mailinglist = true\n" +      // 7
                                 "[" + V3 + "]\r\n" +          // 8
                                 "[" + GENERAL + "]\n" +       // 9
                                 "label = second\n" +          // 10
                                 "[" + V2 + "] junk\n" +       // 11
                                 "label = last, no line end";  // 12

        strings log;
        std::vector<loaded> back = load(text, &log);
        EXPECT_EQ(log, strings({"Invalid header on line 1",
                                "Invalid address on line 2", "Invalid line 6",
                                "Ignoring repeated subscription on line 9",
                                "Junk after header on line 11"}));
        // The first entry for an address wins, so its label stays "first". Junk after a header is
        // logged, but the subscription is kept.
        EXPECT_EQ(back, std::vector<loaded>({{GENERAL, "first"},
                                             {V3, ""},
                                             {V2, "last, no line end"}}));
}
