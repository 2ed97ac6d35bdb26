/*
 * Checks the text form of outgoing message records in both directions: records written to text,
 * and text parsed back into records. Tests build input with section() or write(), pass it to
 * load(), and then compare both the delivered records and the lines logged along the way. Because
 * load() strips the opening log line, an empty log in a test means that the reader had no
 * complaint. The cases cover a full round trip, defaults for absent keys, sections that yield no
 * record, and recovery after malformed lines.
 */
#include "vsl-load-outgoings.h"

#include "vsl-address.h"
#include "vsl-test-util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{

using strings = std::vector<std::string>;

// The two addresses differ, so a reader or writer that swapped sender and recipient would fail the
// comparisons. Both have to decode, since the tests assert on it before using the results.
constexpr const char *FROM = "BM-2cV9RshwouuVKWLBoyH5cghj3kMfw5G7BJ";
constexpr const char *TO = "BM-2DBXxtaBSV37DsHjN978mRiMbX5rdKNvJ6";

// Parses the text from memory and returns the delivered records in callback order. The log is
// replaced, not appended to, and holds whatever was logged after the opening line.
std::vector<vsl_store_outgoing> load(const std::string &text, strings *log)
{
        std::vector<vsl_store_outgoing> records;
        *log = vsl_test_capture_log([&] {
                // Dropping const is harmless here because the stream is opened for reading only.
                // The stream reads the string's own buffer, so the text has to outlive it, which
                // it does until fclose.
                FILE *file =
                    fmemopen(const_cast<char *>(text.data()), text.size(), "r");
                // A failed assertion returns from the lambda only, so load() would then carry on
                // with no records.
                ASSERT_NE(file, nullptr);
                vsl_load_outgoings(
                    file,
                    [](const vsl_store_outgoing *outgoing, void *data) {
                            // The record is copied into the vector, so the results don't depend on
                            // how long the callback's pointer stays valid.
                            static_cast<std::vector<vsl_store_outgoing> *>(data)
                                ->push_back(*outgoing);
                    },
                    &records);
                fclose(file);
        });
        EXPECT_FALSE(log->empty());
        // ASSERT macros can't be used in a function that returns a value, so this check keeps
        // front() and erase() off an empty vector after the expectation above has failed.
        if (!log->empty()) {
                EXPECT_EQ(log->front(), "Loading outgoing messages");
                log->erase(log->begin());
        }
        return records;
}

// A message section with the given lines after the two addresses.
std::string section(const std::string &lines, const char *header = "message")
{
        return std::string("[") + header + "]\nfromaddress = " + FROM +
               "\ntoaddress = " + TO + "\n" + lines + "\n";
}

// The file the writer makes of the records.
std::string write(const std::vector<vsl_store_outgoing> &records)
{
        // Back to back one byte past an aligned start, as a blob may hold
        // them.
        std::vector<uint8_t> bytes(1 +
                                   records.size() * sizeof(vsl_store_outgoing));
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes. The buffer still has its one padding byte then, so the pointer passed below
        // stays valid with a count of 0.
        if (!records.empty())
                memcpy(bytes.data() + 1, records.data(),
                       records.size() * sizeof(vsl_store_outgoing));

        return vsl_test_write_string([&](FILE *file) {
                vsl_load_outgoings_write(file, bytes.data() + 1,
                                         records.size());
        });
}

} // namespace

TEST(VslLoadOutgoings, WrittenRecordsReadBackTheSame)
{
        // Leading zero bytes of the ackdata give no digits; all ones give
        // the longest text. The broadcast between them writes none of the
        // fields it does not use.
        vsl_store_outgoing records[3] = {};
        for (vsl_store_outgoing &record : records) {
                // The recipient is set on the broadcast too, so that its absence from the text
                // shows that the writer left it out.
                ASSERT_TRUE(vsl_address_decode(&record.from_address, FROM));
                ASSERT_TRUE(vsl_address_decode(&record.to_address, TO));
        }
        records[0].ackdata[31] = 1;
        records[0].content_id = 10;
        records[0].content_encoding = 3;
        records[0].last_getpubkey_send_time = 1700000000;
        records[0].last_msg_send_time = -4;
        memset(records[1].ackdata, 0xff, sizeof records[1].ackdata);
        // This is the largest content id the reader takes: one more, 2147483648, is refused as too
        // big in DropsIncompleteSections.
        records[1].content_id = 2147483647;
        records[1].content_encoding = 2;
        // Copying a full message leaves nonzero ackdata and times in the broadcast. Their absence
        // from the text therefore comes from the broadcast flag, not from the values being zero.
        records[2] = records[0];
        records[2].broadcast = true;
        records[2].content_id = 11;

        // The broadcast goes in the middle, so after reading, back[1] is records[2] and back[2] is
        // records[1].
        std::string text = write({records[0], records[2], records[1]});
        std::string first = std::string("[message]\nfromaddress = ") + FROM +
                            "\ntoaddress = " + TO +
                            "\nackdata = 2\ncontentid = 10\n"
                            "contentencoding = 3\n"
                            "lastgetpubkeysendtime = 1700000000\n"
                            "lastmsgsendtime = -4\n\n";
        std::string broadcast = std::string("[broadcast]\nfromaddress = ") +
                                FROM +
                                "\ncontentid = 11\n"
                                "contentencoding = 3\n\n";
        // Only the first two sections are compared literally. The third is covered by the ackdata
        // comparison and by writing the read records again below.
        EXPECT_EQ(text.substr(0, first.size() + broadcast.size()),
                  first + broadcast);

        strings log;
        std::vector<vsl_store_outgoing> back = load(text, &log);
        EXPECT_TRUE(log.empty());
        ASSERT_EQ(back.size(), 3u);
        EXPECT_FALSE(back[0].broadcast);
        EXPECT_FALSE(back[2].broadcast);
        EXPECT_EQ(memcmp(back[2].ackdata, records[1].ackdata, 32), 0);
        // What a broadcast does not use reads back as zeros.
        const vsl_store_outgoing &b = back[1];
        const vsl_address no_address = {};
        const uint8_t no_ackdata[32] = {};
        EXPECT_TRUE(b.broadcast);
        EXPECT_TRUE(
            vsl_address_equal(&b.from_address, &records[0].from_address));
        EXPECT_TRUE(vsl_address_equal(&b.to_address, &no_address));
        EXPECT_EQ(memcmp(b.ackdata, no_ackdata, 32), 0);
        EXPECT_EQ(b.content_id, 11u);
        EXPECT_EQ(b.content_encoding, 3);
        EXPECT_EQ(b.last_getpubkey_send_time, 0);
        EXPECT_EQ(b.last_msg_send_time, 0);
        // Every field is in the text, so what was read writes the same.
        EXPECT_EQ(write(back), text);

        // No records, no text.
        EXPECT_EQ(write({}), "");
}

TEST(VslLoadOutgoings, ReadsCompleteSections)
{
        // The second header shows that a name other than "broadcast" is read as an ordinary
        // message. Its content id of 0 is given explicitly and counts as present, whereas a
        // section with no content id is dropped.
        std::string text = section("ackdata = 2\ncontentid = 10\n"
                                   "contentencoding = 3\n"
                                   "lastgetpubkeysendtime = 1700000000\n"
                                   "lastmsgsendtime = -4\n") +
                           section("ackdata = JxF12TrwUP45BMd\ncontentid = 0\n",
                                   "anything at all");

        strings log;
        std::vector<vsl_store_outgoing> records = load(text, &log);
        EXPECT_TRUE(log.empty());
        ASSERT_EQ(records.size(), 2u);

        vsl_address from, to;
        ASSERT_TRUE(vsl_address_decode(&from, FROM));
        ASSERT_TRUE(vsl_address_decode(&to, TO));
        EXPECT_TRUE(vsl_address_equal(&records[0].from_address, &from));
        EXPECT_TRUE(vsl_address_equal(&records[0].to_address, &to));
        // "2" is the digit 1: one byte, right-aligned.
        uint8_t ackdata[32] = {};
        ackdata[31] = 1;
        EXPECT_EQ(memcmp(records[0].ackdata, ackdata, 32), 0);
        EXPECT_EQ(records[0].content_id, 10u);
        EXPECT_EQ(records[0].content_encoding, 3);
        EXPECT_EQ(records[0].last_getpubkey_send_time, 1700000000);
        EXPECT_EQ(records[0].last_msg_send_time, -4);

        // The second section starts from the defaults again.
        EXPECT_EQ(records[1].content_id, 0u);
        // The encoding defaults to 1, not 0. The first section set it to 3, so a value carried
        // over would show here.
        EXPECT_EQ(records[1].content_encoding, 1);
        EXPECT_EQ(records[1].last_getpubkey_send_time, 0);
        EXPECT_EQ(records[1].last_msg_send_time, 0);
        // Fifteen base 58 digits hold less than 88 bits, so at most the last 11 of the 32 bytes
        // are filled and the first stays zero.
        EXPECT_NE(records[1].ackdata[31], 0);
        EXPECT_EQ(records[1].ackdata[0], 0);
}

TEST(VslLoadOutgoings, DropsIncompleteSections)
{
        struct {
                const char *name;
                std::string text;
                strings log;
        } cases[] = {
            {"no ackdata", section("contentid = 1\n"), {}},
            {"no content id", section("ackdata = 2\n"), {}},
            {"broadcast without a sender",
             "[broadcast]\ntoaddress = " + std::string(TO) +
                 "\ncontentid = 1\n",
             {}},
            {"broadcast without a content id", section("", "broadcast"), {}},
            {"content id too big",
             section("ackdata = 2\ncontentid = 2147483648\n"),
             {"Value too big on line 5"}},
            {"negative content id",
             section("ackdata = 2\ncontentid = -1\n"),
             {"Invalid integer value on line 5"}},
            {"bad addresses",
             "[m]\nfromaddress = BM-2DBXxtaBSV37DsHjN978mRiMbX5rdKNvJ2\n"
             "toaddress = nonsense\nackdata = 2\ncontentid = 1\n",
             {"Invalid address on line 2", "Invalid address on line 3"}},
            {"bad ackdata",
             section("ackdata = 0OIl\ncontentid = 1\n"
                     "ackdata = " +
                     std::string(45, 'z') + "\n"),
             {"Invalid ackdata on line 4", "Invalid ackdata on line 6"}},
            {"last section cut short",
             section("ackdata = 2\n") + "contentid = 1x\ncontentid",
             {"Invalid integer value on line 6", "Invalid line 7"}},
        };

        for (const auto &c : cases) {
                // Names the case in any failure, including one raised inside load().
                SCOPED_TRACE(c.name);
                strings log;
                EXPECT_TRUE(load(c.text, &log).empty());
                EXPECT_EQ(log, c.log);
        }
}

TEST(VslLoadOutgoings, SurvivesGarbage)
{
        std::string text = "\x01\x02\x03\n[message\n\xff\xfe=\n";
        // A number of 1048576 digits tests both a very long line and a value far outside any
        // integer range.
        text += "lastmsgsendtime = " + std::string(1 << 20, '9') + "\n";
        text += section("ackdata = 2\ncontentid = 7\n");

        strings log;
        std::vector<vsl_store_outgoing> records = load(text, &log);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].content_id, 7u);
        // The refused time came before the valid header and must not leak into the record that
        // follows.
        EXPECT_EQ(records[0].last_msg_send_time, 0);
        EXPECT_EQ(log, strings({"Invalid header on line 1",
                                "Invalid header on line 2",
                                "Invalid integer value on line 4"}));
}
