/*
 * Checks, byte for byte where it matters, the emails that messages, broadcasts and delivery
 * notices are rendered as. A test builds a plaintext with make_msg() or
 * vsl_test_broadcast_plaintext(), has it rendered, and compares the whole mail or the pieces that
 * header() and body() cut out of it. Expected encoded words come from encoded_word(), while the
 * places where long text is split are spelled out in each test. Dates depend on the TZ variable of
 * the whole process, so a test that compares one holds a scoped_tz while it renders.
 */
#include "vsl-save-message.h"

#include "vsl-address.h"
#include "vsl-base64.h"
#include "vsl-blob.h"
#include "vsl-key.h"
#include "vsl-test-util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <zlib.h>

namespace
{

using namespace std::string_literals;

// Macros rather than constants, since the tests join them to neighbouring literals at compile
// time, as in ADDR_A "@bitmessage".
#define ADDR_A "BM-2cV9RshwouuVKWLBoyH5cghj3kMfw5G7BJ"
#define ADDR_B "BM-2DBXxtaBSV37DsHjN978mRiMbX5rdKNvJ6"

// Tuesday 5 March 2024, 08:07:03 UTC.
constexpr time_t march_5 = 1709626023;

// Appends value in the shortest of four forms: one byte below 0xfd, otherwise a marker byte
// followed by two, four or eight bytes. 252 becomes the single byte fc, while 253 needs three
// bytes, fd 00 fd.
void add_var_int(std::string *out, uint64_t value)
{
        int n;
        if (value < 0xfd) {
                n = 1;
        } else if (value <= 0xffff) {
                out->push_back('\xfd');
                n = 2;
        } else if (value <= 0xffffffff) {
                out->push_back('\xfe');
                n = 4;
        } else {
                out->push_back('\xff');
                n = 8;
        }
        // Highest byte first; the cast keeps just the low eight bits of each shifted value. For
        // 1000 with n = 2 this appends 03 and then e8, after the fd pushed above.
        for (int i = n - 1; i >= 0; i--)
                out->push_back(static_cast<char>(value >> (8 * i)));
}

// A msg plaintext from a version-4 sender with an empty ack and signature.
vsl_blob *make_msg(uint64_t encoding, const std::string &message)
{
        // The fields must follow each other in exactly this order, since nothing in the bytes
        // names them. The returned blob belongs to the caller; render() puts it into a
        // vsl_blob_ptr.
        std::string p;
        add_var_int(&p, 4);
        add_var_int(&p, 1);
        p.append(4, '\0');   // behaviours
        p.append(128, '\1'); // signing and encryption keys
        // The two difficulty values. Each is above 0xfc and so takes three bytes, fd 03 e8.
        add_var_int(&p, 1000);
        add_var_int(&p, 1000);
        p.append(20, '\2'); // destination ripe
        add_var_int(&p, encoding);
        // The length goes ahead of the text, so a message may hold NUL bytes, line ends or invalid
        // UTF-8 without ending early.
        add_var_int(&p, message.size());
        p += message;
        add_var_int(&p, 0); // ack
        add_var_int(&p, 0); // signature
        return vsl_blob_new(p.data(), p.size());
}

// Only the address and the label of a key are rendered.
struct test_key {
        // The key borrows its label text from the string beside it. A copy of a test_key would
        // still point into the string of the first one, so objects of this type are built in place
        // and handed on by pointer.
        vsl_key key;
        std::string label;

        test_key(const char *address, std::string label_text, bool chan = false)
            : key(), label(std::move(label_text))
        {
                // A fatal gtest assertion cannot be used in a constructor, so a bad address is
                // reported here and the test goes on.
                EXPECT_TRUE(vsl_address_decode(&key.address, address));
                // Set in the body, when the label member has been built; label_text itself has
                // been moved from by now.
                key.label = label.data();
                key.chan = chan;
        }
};

// Runs with the given time zone and puts the previous one back.
class scoped_tz
{
      public:
        explicit scoped_tz(const char *tz) : env(std::in_place, "TZ", tz)
        {
                // The C library keeps the zone it has read, so a changed TZ counts for local times
                // only after this call.
                tzset();
        }
        // The variable is put back before the C library reads it again.
        ~scoped_tz()
        {
                env.reset();
                tzset();
        }

      private:
        // An optional, so that the destructor can end the variable's life ahead of its own
        // tzset(). A plain member would be destroyed after the destructor's body, and the C
        // library would keep the test's zone.
        std::optional<vsl_test_env> env;
};

// Renders one message built by make_msg(). A null from_key stands for a sender without a key here,
// who is then shown by from_address alone. The blob is released on return; the result is a string
// of its own.
std::string render(const vsl_key *from_key, const char *from_address,
                   const vsl_key *to_key, uint64_t encoding,
                   const std::string &message, time_t timestamp = march_5)
{
        vsl_blob_ptr blob(make_msg(encoding, message));
        return vsl_test_render_message(timestamp, from_key, from_address,
                                       to_key, blob.get());
}

std::string header(const std::string &mail, const std::string &name)
{
        size_t end = mail.find("\n\n");
        // The newline put in front lets the first header be found like the others, and the match
        // on a whole line start keeps "To" from being found inside a longer name. The end + 1
        // keeps the newline that closes the last header. Without a blank line, npos + 1 wraps to 0
        // and no header is found.
        std::string head = "\n" + mail.substr(0, end + 1);
        size_t at = head.find("\n" + name + ": ");
        if (at == std::string::npos)
                return "<none>";
        // Skips the newline, the colon and the space around the name.
        at += name.size() + 3;
        // Folded lines belong to the header.
        size_t stop = at;
        // Stops at the first newline that is not followed by a space. For "a\n b\nDate: x" the
        // first newline is stepped over, the second ends the value, and "a\n b" is returned.
        while ((stop = head.find('\n', stop)) != std::string::npos &&
               stop + 1 < head.size() && head[stop + 1] == ' ')
                stop++;
        return head.substr(at, stop - at);
}

// Splits at the first blank line, so blank lines within the body stay in it. The mail must have a
// blank line after its headers.
std::string body(const std::string &mail)
{
        return mail.substr(mail.find("\n\n") + 2);
}

// Makes a single encoded word and never splits, so a test cuts long text itself and joins the
// words with "\n ". A piece of 39 bytes gives 52 base64 characters without padding, and a word of
// 64 characters.
std::string encoded_word(const std::string &text)
{
        // Four characters for each three bytes begun: 5 bytes need (5 + 2) / 3 * 4 = 8.
        std::vector<char> buf((text.size() + 2) / 3 * 4);
        size_t n =
            vsl_base64_encode(reinterpret_cast<const uint8_t *>(text.data()),
                              text.size(), buf.data());
        return "=?UTF-8?B?" + std::string(buf.data(), n) + "?=";
}

// The extended encoding of a message, its msgpack written out by hand.
std::string extended_message(const std::string &subject,
                             const std::string &body)
{
        // A msgpack string whose length sits in the low five bits of its first byte, which holds
        // for texts of up to 31 bytes. "Hello\n" becomes a6 and its six bytes.
        auto str = [](const std::string &text) {
                return std::string(1, static_cast<char>(0xa0 | text.size())) +
                       text;
        };
        // 0x83 opens a map of three pairs: the empty key with the value "message", then the
        // subject and the body. The s suffix makes a std::string, so the parts can be joined with
        // +.
        std::string packed = "\x83"s + str("") + str("message") +
                             str("subject") + str(subject) + str("body") +
                             str(body);
        // The buffer starts at zlib's upper bound; compress() then puts the real length into size,
        // and the resize below cuts the unused rest off. Left on, the tail would be part of the
        // message.
        uLongf size = compressBound(packed.size());
        std::string out(size, '\0');
        EXPECT_EQ(compress(reinterpret_cast<Bytef *>(out.data()), &size,
                           reinterpret_cast<const Bytef *>(packed.data()),
                           packed.size()),
                  Z_OK);
        out.resize(size);
        return out;
}

} // namespace

TEST(VslSaveMessage, WritesTheHeaderBlockExactly)
{
        // In the POSIX notation the sign counts westwards, so "CET-1" lies one hour east of UTC
        // and 08:07:03 is shown as 09:07:03 +0100.
        scoped_tz tz("CET-1");
        test_key to(ADDR_B, "");
        // Neither side has a label, so both addresses stand without angle brackets. Encoding 1
        // gives no Subject line, and the body keeps its CR LF and the byte ff, which is not valid
        // UTF-8, with no newline added at the end.
        EXPECT_EQ(render(nullptr, ADDR_A, &to.key, 1, "Hello\r\n\xff"),
                  "From: " ADDR_A "@bitmessage\n"
                  "To: " ADDR_B "@bitmessage\n"
                  "Date: Tue, 5 Mar 2024 09:07:03 +0100\n"
                  "Content-Type: text/plain; charset=UTF-8; markup=markdown\n"
                  "Content-Transfer-Encoding: 8bit\n"
                  "\n"
                  "Hello\r\n\xff");

        test_key from(ADDR_A, "Alice");
        test_key work(ADDR_B, "Work Mail");
        // A label of one word stands bare, one with a space is quoted. The subject taken from the
        // text becomes the last header.
        EXPECT_EQ(
            render(&from.key, ADDR_A, &work.key, 2, "Subject:Hi\nBody:Hello"),
            "From: Alice <" ADDR_A "@bitmessage>\n"
            "To: \"Work Mail\" <" ADDR_B "@bitmessage>\n"
            "Date: Tue, 5 Mar 2024 09:07:03 +0100\n"
            "Content-Type: text/plain; charset=UTF-8; markup=markdown\n"
            "Content-Transfer-Encoding: 8bit\n"
            "Subject: Hi\n"
            "\n"
            "Hello");
}

TEST(VslSaveMessage, DateFollowsTheLocalZone)
{
        // A positive offset in TZ lies west of UTC: "NST3:30" turns 08:07 into 04:37 -0330. The
        // days of 5 March and 1 January are written without a leading zero, and the last second of
        // 2024 must not slip into the next year.
        struct {
                const char *tz;
                time_t timestamp;
                const char *date;
        } cases[] = {
            {"UTC0", march_5, "Tue, 5 Mar 2024 08:07:03 +0000"},
            {"NST3:30", march_5, "Tue, 5 Mar 2024 04:37:03 -0330"},
            {"IST-5:30", march_5, "Tue, 5 Mar 2024 13:37:03 +0530"},
            {"UTC0", 0, "Thu, 1 Jan 1970 00:00:00 +0000"},
            {"UTC0", 1735689599, "Tue, 31 Dec 2024 23:59:59 +0000"},
            // Offsets with seconds drop them.
            {"LMT-0:20:30", march_5, "Tue, 5 Mar 2024 08:27:33 +0020"},
        };

        test_key to(ADDR_B, "");
        for (const auto &c : cases) {
                SCOPED_TRACE(c.tz);
                scoped_tz tz(c.tz);
                EXPECT_EQ(header(render(nullptr, ADDR_A, &to.key, 1, "x",
                                        c.timestamp),
                                 "Date"),
                          c.date);
        }
}

// Also: the extended encoding is decoded, and what cannot be shown as text
// gets a note instead of bytes that no mail reader could show; the same
// for broadcasts.
TEST(VslSaveMessage, SplitsSubjectAndBody)
{
        // With encoding 2 the text is split only if it starts with exactly "Subject:" and has a
        // newline after it. The "Body:" mark is then dropped where it opens the next line;
        // otherwise the rest is the body as it is. Nothing is trimmed, so "Subject: Hi" gives the
        // subject " Hi". An empty subject still gets a header with encoding 2, but none with
        // encoding 3.
        struct {
                uint64_t encoding;
                std::string message;
                const char *subject;
                std::string body;
        } cases[] = {
            {2, "Subject:Hi\nBody:Hello", "Hi", "Hello"},
            {2, "Subject: Hi\nBody: Hello\n", " Hi", " Hello\n"},
            {2, "Subject:Hi\nBod", "Hi", "Bod"},
            {2, "Subject:Hi\nbody:x", "Hi", "body:x"},
            {2, "Subject:Hi\n", "Hi", ""},
            {2, "Subject:\nBody:x", "", "x"},
            {2, "Subject:a\nBody:b\nBody:c", "a", "b\nBody:c"},
            {2, "Subject:Hi", "<none>", "Subject:Hi"},
            {2, "Subject:", "<none>", "Subject:"},
            {2, "subject:Hi\nBody:x", "<none>", "subject:Hi\nBody:x"},
            {2, "Hello\nBody:x", "<none>", "Hello\nBody:x"},
            {1, "Subject:Hi\nBody:x", "<none>", "Subject:Hi\nBody:x"},
            {2, "", "<none>", ""},
            {3, extended_message("Gr\xc3\xbc\xc3\x9f\x65", "Hello\n"),
             "=?UTF-8?B?R3LDvMOfZQ==?=", "Hello\n"},
            {3, extended_message("", "x"), "<none>", "x"},
            {3, "Subject:Hi\nBody:x", "<none>",
             "This message could not be read: The compressed message is "
             "damaged or cut short.\n"},
            {0, "\x01\x02", "<none>",
             "This message uses encoding 0, which cannot be shown as "
             "text.\n"},
            {77, "Subject:Hi\nBody:x", "<none>",
             "This message uses encoding 77, which cannot be shown as "
             "text.\n"},
            {2, "Subject:a\nBody:\r\n\0\xc3\xa9"s, "a", "\r\n\0\xc3\xa9"s},
        };

        // A broadcast's text is read the same way.
        test_key to(ADDR_B, "");
        for (const auto &c : cases) {
                SCOPED_TRACE(c.message);
                vsl_blob_ptr plaintext(
                    vsl_test_broadcast_plaintext(c.encoding, c.message));
                // Each case is checked twice, as a message and as a broadcast labelled "L",
                // against the same subject and body.
                for (const std::string &mail :
                     {render(nullptr, ADDR_A, &to.key, c.encoding, c.message),
                      vsl_test_render_broadcast(march_5, nullptr, ADDR_A, "L",
                                                plaintext.get())}) {
                        EXPECT_EQ(header(mail, "Subject"), c.subject);
                        EXPECT_EQ(body(mail), c.body);
                }
        }
}

TEST(VslSaveMessage, EncodesSubjectsThatNeedIt)
{
        // 67 characters is the longest plain subject; one more turns it into two encoded words of
        // 39 and 29 bytes. Shorter text is encoded for a control character below 32, a byte above
        // 127 or the pair "=?", which a reader could take for an encoded word. "=" and "?" apart
        // from each other are harmless, and so is DEL.
        std::string s67(67, 's'), s68(68, 's');
        struct {
                std::string subject;
                std::string written;
        } cases[] = {
            {s67, s67},
            {s68, encoded_word(s68.substr(0, 39)) + "\n " +
                      encoded_word(s68.substr(39))},
            {"a=?b", encoded_word("a=?b")},
            {"a=b?", "a=b?"},
            {"caf\xc3\xa9", encoded_word("caf\xc3\xa9")},
            {"tab\there", encoded_word("tab\there")},
            {"cr\rhere", encoded_word("cr\rhere")},
            {"del\x7f", "del\x7f"},
            {"", ""},
        };

        test_key to(ADDR_B, "");
        for (const auto &c : cases) {
                SCOPED_TRACE(c.subject);
                std::string mail = render(nullptr, ADDR_A, &to.key, 2,
                                          "Subject:" + c.subject + "\nBody:x");
                // The match runs from the newline before the header to the first byte of the body,
                // so it also shows that nothing follows the subject and that an empty one keeps
                // its space after the colon.
                EXPECT_NE(mail.find("\nSubject: " + c.written + "\n\nx"),
                          std::string::npos)
                    << mail;
        }
}

TEST(VslSaveMessage, PlacesLabelsSafely)
{
        // 40 characters of two bytes each. A split after 39 bytes would cut one in half, so the
        // words below hold 38 bytes, or 19 characters.
        std::string two_byte;
        for (int i = 0; i < 40; i++)
                two_byte += "\xc3\xa9";
        std::string a67(67, 'a'), a68(68, 'a');
        // The label decides its own form. A single word of the characters in the third case stands
        // bare; a space, a dot or the other marks call for quotes; quotes, backslashes, control
        // characters, non-ASCII bytes or more than 67 bytes call for encoded words. Encoding the
        // newline matters most: written as it is, "Bcc: x@y" would become a header line of its
        // own.
        struct {
                std::string label;
                std::string from;
        } cases[] = {
            {"", ADDR_A "@bitmessage"},
            {"Home", "Home <" ADDR_A "@bitmessage>"},
            {"a!#$%&'*+-/=?^_`{|}~9",
             "a!#$%&'*+-/=?^_`{|}~9 <" ADDR_A "@bitmessage>"},
            {"Home Box", "\"Home Box\" <" ADDR_A "@bitmessage>"},
            {"A.B", "\"A.B\" <" ADDR_A "@bitmessage>"},
            {"x(y)<z>,;:[]\x7f",
             "\"x(y)<z>,;:[]\x7f\" <" ADDR_A "@bitmessage>"},
            {"say \"hi\"",
             encoded_word("say \"hi\"") + " <" ADDR_A "@bitmessage>"},
            {"back\\slash",
             encoded_word("back\\slash") + " <" ADDR_A "@bitmessage>"},
            {"tab\t", encoded_word("tab\t") + " <" ADDR_A "@bitmessage>"},
            {"line\nBcc: x@y",
             encoded_word("line\nBcc: x@y") + " <" ADDR_A "@bitmessage>"},
            {"J\xc3\xbcrgen",
             encoded_word("J\xc3\xbcrgen") + " <" ADDR_A "@bitmessage>"},
            // Longer than a header line should be: folded encoded words.
            {a67, a67 + " <" ADDR_A "@bitmessage>"},
            {a68, encoded_word(a68.substr(0, 39)) + "\n " +
                      encoded_word(a68.substr(39)) +
                      " <" ADDR_A "@bitmessage>"},
            // 80 bytes of two-byte characters: chunks of 38, 38 and 4.
            {two_byte, encoded_word(two_byte.substr(0, 38)) + "\n " +
                           encoded_word(two_byte.substr(38, 38)) + "\n " +
                           encoded_word(two_byte.substr(76)) +
                           " <" ADDR_A "@bitmessage>"},
        };

        test_key to(ADDR_B, "");
        for (const auto &c : cases) {
                SCOPED_TRACE(c.label);
                test_key from(ADDR_A, c.label);
                std::string mail =
                    render(&from.key, ADDR_A, &to.key, 1, "body");
                EXPECT_EQ(header(mail, "From"), c.from);
                // The label of the own key is placed the same way.
                test_key own(ADDR_A, c.label);
                // The roles are swapped, so the labelled key is now the recipient and the sender
                // has no key.
                mail = render(nullptr, ADDR_B, &own.key, 1, "body");
                EXPECT_EQ(header(mail, "To"), c.from);
        }
}

// A chan's message is list mail. Its phrase is the passphrase in the chan
// key's label, placed as labels are; empty, the addresses stand alone.
TEST(VslSaveMessage, ChanMessagesAreListMail)
{
        // 100 bytes are split into words of 39, 39 and 22.
        std::string long_phrase(100, 'p');
        struct {
                std::string label;
                std::string phrase;
        } cases[] = {
            {"[chan] general", "general "},
            {"[chan] my chan", "\"my chan\" "},
            {"[chan] a.b", "\"a.b\" "},
            {"[chan] say \"hi\"", encoded_word("say \"hi\"") + " "},
            {"[chan] Caf\xc3\xa9", encoded_word("Caf\xc3\xa9") + " "},
            {"[chan] " + long_phrase,
             encoded_word(long_phrase.substr(0, 39)) + "\n " +
                 encoded_word(long_phrase.substr(39, 39)) + "\n " +
                 encoded_word(long_phrase.substr(78)) + " "},
            {"[chan] ", ""},
            // A label the user changed is shown as it is.
            {"Renamed", "Renamed "},
        };

        for (const auto &c : cases) {
                SCOPED_TRACE(c.label);
                // The flag given as the last argument makes the key a chan. The prefix in the
                // label is not enough, as the last check of this test shows.
                test_key chan(ADDR_B, c.label, true);
                std::string mail = render(nullptr, ADDR_A, &chan.key, 2,
                                          "Subject:Hi\nBody:Hello");
                // Angle brackets surround the address only when a phrase stands in front of it.
                // The List-Id has them in either case, and a dot where the address has its at
                // sign.
                std::string bare = c.phrase.empty() ? ADDR_B "@bitmessage"
                                                    : "<" ADDR_B "@bitmessage>";
                EXPECT_EQ(header(mail, "To"), c.phrase + bare);
                EXPECT_EQ(header(mail, "List-Id"),
                          c.phrase + "<" ADDR_B ".bitmessage>");
                EXPECT_EQ(header(mail, "List-Post"),
                          "<mailto:" ADDR_B "@bitmessage>");
                EXPECT_EQ(header(mail, "Subject"), "Hi");
                EXPECT_EQ(body(mail), "Hello");
                // A post from the chan's own address names it the same way.
                mail = render(&chan.key, ADDR_B, &chan.key, 1, "x");
                // Sender and recipient are the same key here, so comparing the two headers covers
                // each label of the table without a second expected value.
                EXPECT_EQ(header(mail, "From"), header(mail, "To"));
        }

        // Other messages are no list mail, whatever their label says.
        test_key own(ADDR_B, "[chan] general");
        std::string mail = render(nullptr, ADDR_A, &own.key, 1, "x");
        EXPECT_EQ(header(mail, "To"),
                  "\"[chan] general\" <" ADDR_B "@bitmessage>");
        EXPECT_EQ(header(mail, "List-Id"), "<none>");
        EXPECT_EQ(header(mail, "List-Post"), "<none>");
}

// A broadcast is the broadcaster's list mail: From the broadcaster under
// its key's label, else the subscription's; To its address as the list's;
// a List-Id under the subscription's label; no List-Post, since a list of
// one sender takes no posts.
TEST(VslSaveMessage, BroadcastsAreListMailOfTheBroadcaster)
{
        scoped_tz tz("UTC0");
        vsl_blob_ptr plaintext(
            vsl_test_broadcast_plaintext(2, "Subject:News\nBody:Today"));
        test_key alice(ADDR_A, "Alice");
        // Compared whole because the order counts too: List-Id stands between Date and
        // Content-Type, and Subject comes last.
        EXPECT_EQ(vsl_test_render_broadcast(march_5, &alice.key, ADDR_A,
                                            "Daily", plaintext.get()),
                  "From: Alice <" ADDR_A "@bitmessage>\n"
                  "To: Daily <" ADDR_A "@bitmessage>\n"
                  "Date: Tue, 5 Mar 2024 08:07:03 +0000\n"
                  "List-Id: Daily <" ADDR_A ".bitmessage>\n"
                  "Content-Type: text/plain; charset=UTF-8; markup=markdown\n"
                  "Content-Transfer-Encoding: 8bit\n"
                  "Subject: News\n"
                  "\n"
                  "Today");

        // nullopt stands for a broadcaster without a key, an empty string for a key without a
        // label. Both fall back to the subscription's label for From; To and List-Id use the
        // subscription's label whatever the key says.
        struct {
                std::optional<std::string> key_label;
                std::string list_label;
                std::string from, to, list_id;
        } cases[] = {
            {std::nullopt, "Daily", "Daily <" ADDR_A "@bitmessage>",
             "Daily <" ADDR_A "@bitmessage>", "Daily <" ADDR_A ".bitmessage>"},
            // A key without a label names no one.
            {"", "Daily", "Daily <" ADDR_A "@bitmessage>",
             "Daily <" ADDR_A "@bitmessage>", "Daily <" ADDR_A ".bitmessage>"},
            {"Alice", "", "Alice <" ADDR_A "@bitmessage>", ADDR_A "@bitmessage",
             "<" ADDR_A ".bitmessage>"},
            {std::nullopt, "", ADDR_A "@bitmessage", ADDR_A "@bitmessage",
             "<" ADDR_A ".bitmessage>"},
            {std::nullopt, "The News", "\"The News\" <" ADDR_A "@bitmessage>",
             "\"The News\" <" ADDR_A "@bitmessage>",
             "\"The News\" <" ADDR_A ".bitmessage>"},
            {"Alice", "Caf\xc3\xa9", "Alice <" ADDR_A "@bitmessage>",
             encoded_word("Caf\xc3\xa9") + " <" ADDR_A "@bitmessage>",
             encoded_word("Caf\xc3\xa9") + " <" ADDR_A ".bitmessage>"},
        };

        for (const auto &c : cases) {
                SCOPED_TRACE(c.list_label);
                // emplace() builds the key inside the optional, so its label pointer stays valid;
                // the optional left empty is passed on as a null key below.
                std::optional<test_key> key;
                if (c.key_label)
                        key.emplace(ADDR_A, *c.key_label);
                std::string mail = vsl_test_render_broadcast(
                    march_5, key ? &key->key : nullptr, ADDR_A,
                    c.list_label.c_str(), plaintext.get());
                EXPECT_EQ(header(mail, "From"), c.from);
                EXPECT_EQ(header(mail, "To"), c.to);
                EXPECT_EQ(header(mail, "List-Id"), c.list_id);
                EXPECT_EQ(header(mail, "List-Post"), "<none>");
        }
}

// A broadcast plaintext cut short, which the keyring never hands over,
// leaves the body empty rather than half-read.
TEST(VslSaveMessage, UnreadableBroadcastHasAnEmptyBody)
{
        vsl_blob_ptr whole(
            vsl_test_broadcast_plaintext(2, "Subject:Hi\nBody:x"));
        // Only the last byte is missing, yet neither a subject nor a part of the text may be taken
        // from what is left.
        vsl_blob_ptr cut(vsl_blob_new(whole->data, whole->size - 1));
        std::string mail = vsl_test_render_broadcast(march_5, nullptr, ADDR_A,
                                                     "Daily", cut.get());
        EXPECT_EQ(header(mail, "Subject"), "<none>");
        EXPECT_EQ(body(mail), "");
}

namespace
{

std::string json_string(const std::string &s)
{
        std::string out = "\"";
        // Unsigned, since a plain char may be negative for the bytes of UTF-8 text, which would
        // then count as below 32.
        for (unsigned char ch : s) {
                if (ch == '"' || ch == '\\') {
                        out += '\\';
                        out += static_cast<char>(ch);
                } else if (ch < 32) {
                        char buf[8];
                        snprintf(buf, sizeof buf, "\\u%04x", ch);
                        out += buf;
                } else {
                        out += static_cast<char>(ch);
                }
        }
        return out + "\"";
}

} // namespace

// Renders emails that mail readers must understand. With
// VSL_RENDERED_MAIL_DIR set to a maildir, the files also go into its "new"
// directory with a manifest.json of what each one says, for the check with
// a real mail library (tests/e2e/test_rendered_mail.py).
TEST(VslSaveMessage, RendersForMailReaders)
{
        // 26 characters a turn, so four turns and 104 characters: long enough to need folding. The
        // mixed text below grows by 17 bytes a turn to 153 and has characters of two, three and
        // four bytes, so possible split points fall at various places inside them.
        std::string long_ascii;
        while (long_ascii.size() < 100)
                long_ascii += "the quick brown fox jumps ";
        std::string long_mixed;
        while (long_mixed.size() < 150)
                long_mixed +=
                    "Gr\xc3\xbc\xc3\x9f\x65 \xe2\x82\xac \xf0\x9f\x93\xac ";

        struct {
                const char *name;
                const char *tz;
                std::string from_label;
                std::string to_label;
                uint64_t encoding;
                std::string subject;
                std::string body;
                // to_label is then the chan's passphrase.
                bool chan = false;
        } cases[] = {
            {"plain", "UTC0", "", "", 1, "", "Hello\n"},
            {"labels", "CET-1", "J\xc3\xbcrgen M\xc3\xbcller",
             "B\xc3\xbcro \xf0\x9f\x93\xac", 2,
             "Gr\xc3\xbc\xc3\x9f\x65 aus K\xc3\xb6ln",
             "Caf\xc3\xa9 at nine.\n"},
            {"quoted", "NST3:30", "Home Box", "Work", 2, "Short subject",
             "Line one\nLine two\n"},
            {"long-ascii", "UTC0", "A.B", "say \"hi\"", 2, long_ascii, "x\n"},
            {"long-mixed", "IST-5:30", long_mixed, "", 2, long_mixed,
             "\xe2\x82\xac\n"},
            {"not-encoded", "UTC0", "", "", 2,
             "Re: =?utf-8?q?not_encoded?=", "body\n"},
            {"chan", "UTC0", "Home Box", long_mixed, 2, "Posted",
             "To everyone\n", true},
        };

        // Without the variable the loop still makes its own checks; it just writes nothing.
        const char *dir = getenv("VSL_RENDERED_MAIL_DIR");
        std::string manifest = "[";

        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                scoped_tz tz(c.tz);
                test_key from(ADDR_A, c.from_label);
                test_key to(ADDR_B,
                            c.chan ? "[chan] " + c.to_label : c.to_label,
                            c.chan);
                // Encoding 2 carries the subject inside the text. Encoding 1 sends the body alone,
                // and its manifest entry says null for the subject.
                std::string message = c.encoding == 2 ? "Subject:" + c.subject +
                                                            "\nBody:" + c.body
                                                      : c.body;
                std::string mail =
                    render(&from.key, ADDR_A, &to.key, c.encoding, message);

                // Header lines are plain printable ASCII; those without the
                // address, which is written whole, keep to the recommended
                // 78 characters. The body is kept as it was.
                std::string head = mail.substr(0, mail.find("\n\n") + 1);
                // head keeps the newline of its last line, so the loop sees that line as well.
                size_t start = 0;
                for (size_t end;
                     (end = head.find('\n', start)) != std::string::npos;
                     start = end + 1) {
                        std::string line = head.substr(start, end - start);
                        // A line with a bracketed address is excused from the length limit only;
                        // the check of its characters below still applies.
                        if (line.find("bitmessage>") == std::string::npos) {
                                EXPECT_LE(line.size(), 78u) << line;
                        }
                        for (unsigned char ch : line)
                                EXPECT_TRUE(ch >= 32 && ch < 127) << line;
                }
                EXPECT_EQ(body(mail), c.body);

                if (dir == nullptr)
                        continue;
                std::string file =
                    std::to_string(march_5) + "." + c.name + ".vossel";
                // The stream is a temporary and is closed at the end of this statement. The "new"
                // directory has to be there already.
                std::ofstream(std::string(dir) + "/new/" + file,
                              std::ios::binary)
                    << mail;
                struct tm tm;
                // Must run while the case's scoped_tz is alive, as the offset put into the
                // manifest comes from the zone in force: 3600 for "CET-1", 19800 for "IST-5:30".
                localtime_r(&march_5, &tm);
                // The manifest starts as "[", so a longer text means that an entry stands before
                // this one.
                if (manifest.size() > 1)
                        manifest += ",";
                manifest +=
                    "\n{\"file\": " + json_string(file) +
                    ", \"from_name\": " + json_string(c.from_label) +
                    ", \"from_addr\": \"" ADDR_A "@bitmessage\"" +
                    ", \"to_name\": " + json_string(c.to_label) +
                    ", \"to_addr\": \"" ADDR_B "@bitmessage\"" +
                    ", \"subject\": " +
                    (c.encoding == 2 ? json_string(c.subject) : "null") +
                    ", \"body\": " + json_string(c.body) + ", \"list_id\": " +
                    (c.chan
                         ? json_string(c.to_label + " <" ADDR_B ".bitmessage>")
                         : "null") +
                    ", \"timestamp\": " + std::to_string(march_5) +
                    ", \"utc_offset\": " + std::to_string(tm.tm_gmtoff) + "}";
        }

        if (dir != nullptr) {
                std::ofstream out(std::string(dir) + "/manifest.json");
                out << manifest << "\n]\n";
                EXPECT_TRUE(out.good());
        }
}

TEST(VslSaveMessage, DeliveryNoticeNamesTheSubjectAndNothingToReplyTo)
{
        scoped_tz tz("UTC0");
        test_key own(ADDR_A, "Me");
        std::string subject = "Hi";
        char *text = nullptr;
        size_t size = 0;
        // The stream sets text and size when it is flushed or closed, so both are read only after
        // the fclose() below. The buffer comes from malloc() and is released with free().
        FILE *out = open_memstream(&text, &size);
        vsl_save_delivery_notice(
            march_5, &own.key, ADDR_B, 0x2a,
            reinterpret_cast<const uint8_t *>(subject.data()), subject.size(),
            out);
        fclose(out);
        std::string mail(text, size);
        free(text);

        // The notice goes from the own key to itself, with the other address named only in the
        // subject and the text.
        EXPECT_EQ(mail.substr(0, mail.find("\n\n")),
                  "From: Me <" ADDR_A "@bitmessage>\n"
                  "To: Me <" ADDR_A "@bitmessage>\n"
                  "Date: Tue, 5 Mar 2024 08:07:03 +0000\n"
                  "Subject: Delivered: Hi to " ADDR_B "@bitmessage\n"
                  "Content-Type: text/plain; charset=UTF-8\n"
                  "Content-Transfer-Encoding: 8bit");
        EXPECT_EQ(header(mail, "In-Reply-To"), "<none>");
        EXPECT_EQ(header(mail, "References"), "<none>");
        // The id 0x2a is written as sixteen hex digits, padded with zeros.
        EXPECT_EQ(mail.substr(mail.find("\n\n")),
                  "\n\nThe message to " ADDR_B
                  "@bitmessage (email 000000000000002a) was acknowledged by "
                  "its recipient.\n");
}
