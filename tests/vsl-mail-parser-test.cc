/*
 * Feeds mails to the parser and compares the events, the decoded body and the error with what is
 * expected. The two callbacks write what they receive into an outcome, and run_chunks() drives a
 * parser from creation through parse and end to its release. Most tests go through
 * run_all_splits(), which repeats a mail with different chunk borders and requires the same
 * result, so they also cover state that the parser carries from one call to the next. Table-driven
 * cases add the headers under test to a valid From and To, and the corpus test does the same work
 * with files.
 */
#include "vsl-mail-parser.h"

#include "vsl-parse-addresses.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace
{

using namespace std::string_literals;

// These are macros and not constants so that they can be joined to neighbouring string literals at
// compile time.
#define ADDR_A "BM-2cV9RshwouuVKWLBoyH5cghj3kMfw5G7BJ"
#define ADDR_B "BM-2DBXxtaBSV37DsHjN978mRiMbX5rdKNvJ6"
#define ADDR_C "BM-omXeTjutKWmYgQJjmoZjAG3u3NmaLEdZK"

// Everything a parse produced. Header events are logged as lines of text
// ("from X", "to X", "subject S"); the body is kept apart because only its
// cutting into events depends on the split of the input.
struct outcome {
        // One line per event in order of arrival, so a single string comparison checks kind, value
        // and order.
        std::string events;
        std::string body;
        // One entry per content event, empty ones included, which the joined body alone would not
        // show.
        std::vector<size_t> content_sizes;
        bool ok = true;
        // Tells an error reported by vsl_mail_parser_end() from one already reported by a parse
        // call.
        bool failed_in_end = false;
        std::string message;
        const vsl_error_domain *domain = nullptr;
        int code = -1;
};

// Records sender and recipient events. A broadcast is the one event that comes without an address,
// so it is handled before the address is encoded.
bool address_cb(vsl_mail_parser_event event, const vsl_address *address,
                void *user_data, vsl_error **)
{
        auto *o = static_cast<outcome *>(user_data);
        // Header events must all come before the body. The sizes are looked at as well because a
        // content event of length 0 leaves the body empty.
        EXPECT_TRUE(o->body.empty() && o->content_sizes.empty())
            << "address after body";
        EXPECT_EQ(address == nullptr, event == VSL_MAIL_PARSER_EVENT_BROADCAST)
            << event;
        if (address == nullptr) {
                o->events += "broadcast\n";
                return true;
        }
        char text[VSL_ADDRESS_MAX_LENGTH];
        vsl_address_encode(address, text);
        switch (event) {
        case VSL_MAIL_PARSER_EVENT_SOURCE:
                o->events += "from "s + text + "\n";
                break;
        case VSL_MAIL_PARSER_EVENT_DESTINATION:
                o->events += "to "s + text + "\n";
                break;
        default:
                ADD_FAILURE() << "data event " << event << " on address_cb";
        }
        return true;
}

// Records subject and body events. Subject text is delivered in one event and becomes one line,
// while content may come in several pieces and is joined.
bool data_cb(vsl_mail_parser_event event, const uint8_t *data, size_t length,
             void *user_data, vsl_error **)
{
        auto *o = static_cast<outcome *>(user_data);
        // Built from pointer and length, so NUL bytes in a body survive.
        std::string bytes(reinterpret_cast<const char *>(data), length);
        switch (event) {
        case VSL_MAIL_PARSER_EVENT_SUBJECT:
                EXPECT_TRUE(o->content_sizes.empty()) << "subject after body";
                o->events += "subject " + bytes + "\n";
                break;
        case VSL_MAIL_PARSER_EVENT_CONTENT:
                o->body += bytes;
                o->content_sizes.push_back(length);
                break;
        default:
                ADD_FAILURE() << "address event " << event << " on data_cb";
        }
        return true;
}

// Takes ownership of the error: message, domain and code are copied out before it is freed. The
// domain is kept as a pointer because the tests identify domains by address.
void record_error(outcome *o, vsl_error *error)
{
        o->ok = false;
        EXPECT_NE(error, nullptr);
        if (error == nullptr)
                return;
        o->message = error->message;
        o->domain = error->domain;
        o->code = error->code;
        vsl_error_free(error);
}

// Feeds the mail in chunks of the given lengths (the rest in one last
// chunk), then ends it. Each chunk is an exact-size heap copy so that the
// sanitizer build sees any read past its end.
outcome run_chunks(const std::string &mail, const std::vector<size_t> &cuts)
{
        outcome o;
        vsl_mail_parser *parser = vsl_mail_parser_new(address_cb, data_cb, &o);
        size_t pos = 0;
        vsl_error *error = nullptr;

        // Also runs on while cuts remain after the last byte, so empty chunks at the end are fed
        // too. Five bytes with cuts {2, 0} give chunks of 2, 0 and 3 bytes; an empty mail without
        // cuts goes straight to the end call.
        for (size_t i = 0; pos < mail.size() || i < cuts.size(); i++) {
                size_t n = i < cuts.size() ? cuts[i] : mail.size() - pos;
                // The last cut may reach past the mail, as those from run_random() can: with 30
                // bytes and cuts {20, 15} the second chunk is shortened to 10.
                n = std::min(n, mail.size() - pos);
                std::vector<uint8_t> chunk(mail.begin() + pos,
                                           mail.begin() + pos + n);
                pos += n;
                // After a refused chunk the parser is only freed; vsl_mail_parser_end() is not
                // called on it.
                if (!vsl_mail_parser_parse(parser, chunk.data(), n, &error)) {
                        record_error(&o, error);
                        vsl_mail_parser_free(parser);
                        return o;
                }
                if (i >= cuts.size())
                        break;
        }

        if (!vsl_mail_parser_end(parser, &error)) {
                record_error(&o, error);
                o.failed_in_end = true;
        }
        // Success must leave the error pointer unset, and failure must have set it.
        EXPECT_EQ(o.ok, error == nullptr);
        vsl_mail_parser_free(parser);
        return o;
}

outcome run_whole(const std::string &mail)
{
        return run_chunks(mail, {});
}

// Puts a chunk border between every two bytes, and so inside each CR LF pair, escape sequence,
// encoded group and boundary.
outcome run_bytes(const std::string &mail)
{
        return run_chunks(mail, std::vector<size_t>(mail.size(), 1));
}

outcome run_random(const std::string &mail, unsigned seed)
{
        // The sequence of mt19937 is fixed by the C++ standard, so a seed gives the same cuts on
        // every run and a failing split can be repeated.
        std::mt19937 rng(seed);
        std::vector<size_t> cuts;
        // Empty chunks included: they must change nothing.
        for (size_t total = 0; total < mail.size();) {
                // Lengths run from 0 to 22. Zeros do not advance total, and the last cut may
                // overshoot the mail; run_chunks() trims it.
                size_t n = rng() % 23;
                cuts.push_back(n);
                total += n;
        }
        return run_chunks(mail, cuts);
}

// Parses the mail whole, byte by byte and in random splits; all must agree
// on everything except the cutting of the body. Returns the whole parse.
outcome run_all_splits(const std::string &mail)
{
        outcome whole = run_whole(mail);
        std::vector<outcome> others = {run_bytes(mail), run_random(mail, 1),
                                       run_random(mail, 2),
                                       run_random(mail, 3)};
        for (size_t i = 0; i < others.size(); i++) {
                // Split 0 is byte by byte; splits 1 to 3 are the random ones with the seed of the
                // same number.
                SCOPED_TRACE("split " + std::to_string(i));
                const outcome &o = others[i];
                // These comparisons also hold for mails that fail: what was delivered before the
                // error, and whether parse or end reported it, must not depend on the chunks
                // either.
                EXPECT_EQ(o.events, whole.events);
                EXPECT_EQ(o.body, whole.body);
                EXPECT_EQ(o.ok, whole.ok);
                EXPECT_EQ(o.failed_in_end, whole.failed_in_end);
                EXPECT_EQ(o.message, whole.message);
                EXPECT_EQ(o.domain, whole.domain);
                EXPECT_EQ(o.code, whole.code);
        }
        return whole;
}

const std::string from_a = "From: " ADDR_A "@bitmessage\n";
const std::string to_b = "To: " ADDR_B "@bitmessage\n";
// The events that from_a followed by to_b must give; the tables below add only what their own
// headers produce.
const std::string events_ab = "from " ADDR_A "\nto " ADDR_B "\n";

} // namespace

TEST(VslMailParser, DeliversEventsInOrderForAnySplit)
{
        // The Received header gives no event, display names are dropped, and the comma inside the
        // quoted name "C, D" does not split the recipient list.
        std::string mail =
            "Received: by example.invalid; Fri, 18 Dec 2026\n"
            "From: Alice <" ADDR_A "@bitmessage>\n"
            "To: " ADDR_B "@bitmessage, \"C, D\" <" ADDR_C "@bitmessage>\n"
            "Subject: Hello\n"
            "\n"
            "Body line one\nline two\n";
        outcome o = run_all_splits(mail);
        EXPECT_TRUE(o.ok) << o.message;
        EXPECT_EQ(o.events, "from " ADDR_A "\nto " ADDR_B "\nto " ADDR_C
                            "\nsubject Hello\n");
        EXPECT_EQ(o.body, "Body line one\nline two\n");
}

TEST(VslMailParser, NormalisesHeaderValues)
{
        // Blanks right after the colon and at the end are dropped, and inner runs shrink to one
        // space. A fold counts as such a run even when nothing precedes it, so "Subject:\n World"
        // keeps one leading space. Blanks between two adjacent encoded words vanish. The last case
        // shows that an ignored header of 3 MiB passes without an event.
        struct {
                std::string headers;
                std::string events;
        } cases[] = {
            {"SUBJECT: a\n", "subject a\n"},
            {"subject: a\n", "subject a\n"},
            // Prefixes and names with blanks are other headers.
            {"Subj: a\nT: b\nSubject : c\nsubject: d\n", "subject d\n"},
            {"Subject: Hello\n\tWorld\n", "subject Hello World\n"},
            {"Subject: Hello \n  \t World  \t \n", "subject Hello World\n"},
            {"Subject:   a \t  b  \n", "subject a b\n"},
            {"Subject:\n World\n", "subject  World\n"},
            {"Subject:\n", "subject \n"},
            {"Subject: \t \n", "subject \n"},
            {"Subject: caf\xc3\xa9\n", "subject caf\xc3\xa9\n"},
            // 8-bit text that is no UTF-8 is read as Windows-1252.
            {"Subject: K\xf6ln \x80 =?utf-8?q?Caf=C3=A9?=\n",
             "subject K\xc3\xb6ln \xe2\x82\xac Caf\xc3\xa9\n"},
            {"Subject: =?utf-8?q?Caf=C3=A9?= =?UTF-8?B?SGVsbG8=?=\n",
             "subject Caf\xc3\xa9Hello\n"},
            {"Subject: a\r\n b\r\n", "subject a b\n"},
            {"X-Long: " + std::string(3 << 20, 'x') + "\n", ""},
        };

        for (const auto &c : cases) {
                // Cut to 60 characters because of the header of 3 MiB.
                SCOPED_TRACE(c.headers.substr(0, 60));
                // Parsed whole only; byte by byte the longest case would take more than three
                // million calls.
                outcome o = run_whole(from_a + to_b + c.headers + "\nbody");
                EXPECT_TRUE(o.ok) << o.message;
                EXPECT_EQ(o.events, events_ab + c.events);
                EXPECT_EQ(o.body, "body");
        }
}

TEST(VslMailParser, CrLfMailParsesLikeLf)
{
        // The text after the blank line has no line break, so the conversion below changes line
        // ends in the headers alone.
        std::string lf = from_a + to_b + "Subject: Hi\n\tthere\n\nx";
        std::string crlf;
        for (char ch : lf)
                crlf += ch == '\n' ? "\r\n"s : std::string(1, ch);
        // Added to the CR LF version only, to show that CR LF is taken as a line end in headers
        // but reaches the body callback untouched.
        crlf += "\r\nline\r\n";

        outcome a = run_all_splits(lf);
        outcome b = run_all_splits(crlf);
        EXPECT_TRUE(b.ok) << b.message;
        EXPECT_EQ(a.events, b.events);
        EXPECT_EQ(b.body, "x\r\nline\r\n");
}

TEST(VslMailParser, AcceptsContentHeaders)
{
        // Type, charset and encoding names match in any case, and other parameters such as format
        // are ignored. In the base64 case "YWJj" gives "abc" and "ZA==" gives "d", with the line
        // break between them skipped. In quoted-printable "=\n" is a soft break and disappears,
        // whereas under 7bit "=41" stays three characters. The last case needs the s suffix, since
        // a plain literal would end at its NUL.
        struct {
                std::string headers;
                std::string body;
                std::string decoded;
        } cases[] = {
            {"Content-Type: text/plain; charset=\"UTF-8\"\n", "a", "a"},
            {"Content-Type: TEXT/MARKDOWN\n", "# a", "# a"},
            {"Content-type: text/plain; charset=US-ASCII; format=flowed\n", "a",
             "a"},
            {"Content-Type: text/plain;\n charset=utf-8\n", "a", "a"},
            {"Content-Transfer-Encoding: BASE64\n", "YWJj\nZA==\n", "abcd"},
            {"Content-Transfer-Encoding: Quoted-Printable\n",
             "caf=C3=A9 =\nx\n", "caf\xc3\xa9 x\n"},
            {"Content-Transfer-Encoding: 7bit\n", "=41", "=41"},
            {"Content-Transfer-Encoding: 8bit\n", "\xc3\xa9", "\xc3\xa9"},
            {"", "nul \0 kept\r\n"s, "nul \0 kept\r\n"s},
        };

        for (const auto &c : cases) {
                SCOPED_TRACE(c.headers);
                outcome o =
                    run_all_splits(from_a + to_b + c.headers + "\n" + c.body);
                EXPECT_TRUE(o.ok) << o.message;
                // None of these mails has a Subject, so this also shows that the header may be
                // absent and then gives no event.
                EXPECT_EQ(o.events, events_ab);
                EXPECT_EQ(o.body, c.decoded);
        }
}

TEST(VslMailParser, RecipientHeadersAreEachOptional)
{
        // Recipients are reported in the order in which the mail names them, not sorted by header:
        // Cc, To, Bcc in the mail gives the Cc address first. A broadcast takes its place in that
        // order like any address.
        struct {
                std::string headers;
                std::string events;
        } cases[] = {
            {"Bcc: " ADDR_B "@bitmessage\n", "to " ADDR_B "\n"},
            {"Cc: " ADDR_B "@bitmessage\n", "to " ADDR_B "\n"},
            {"Cc: " ADDR_C "@bitmessage\nTo: " ADDR_B
             "@bitmessage\nBcc: " ADDR_A "@bitmessage\n",
             "to " ADDR_C "\nto " ADDR_B "\nto " ADDR_A "\n"},
            // broadcast@bitmessage is a recipient on its own or among
            // others, in whichever header names it.
            {"To: broadcast@bitmessage\n", "broadcast\n"},
            {"Bcc: Broadcast@Bitmessage\n", "broadcast\n"},
            {"To: " ADDR_B "@bitmessage, broadcast@bitmessage\nCc: " ADDR_C
             "@bitmessage\n",
             "to " ADDR_B "\nbroadcast\nto " ADDR_C "\n"},
        };

        for (const auto &c : cases) {
                SCOPED_TRACE(c.headers);
                outcome o = run_whole(from_a + c.headers + "\n");
                EXPECT_TRUE(o.ok) << o.message;
                EXPECT_EQ(o.events, "from " ADDR_A "\n" + c.events);
                EXPECT_EQ(o.body, "");
        }
}

TEST(VslMailParser, RejectsBadMail)
{
        // Errors from the address parser and the two decoders come through with their own domain,
        // so a caller cannot assume that each failure has the domain of the mail parser.
        const vsl_error_domain *mail = &vsl_mail_parser_error;
        const vsl_error_domain *addresses = &vsl_parse_addresses_error;
        const vsl_error_domain *base64 = &vsl_base64_error;
        const vsl_error_domain *qp = &vsl_quoted_printable_error;
        // Used for malformed lines, for headers given twice and for mail that ends within its
        // headers. A well-formed header whose value is not supported has a code of its own.
        const int invalid = VSL_MAIL_PARSER_ERROR_INVALID_HEADER;
        const int content_type = VSL_MAIL_PARSER_ERROR_INVALID_CONTENT_TYPE;
        const int encoding = VSL_MAIL_PARSER_ERROR_INVALID_TRANSFER_ENCODING;
        const int missing = VSL_MAIL_PARSER_ERROR_MISSING_HEADER;
        const std::string ok = from_a + to_b;
        // Tells the user of mailx, which writes no From without -r, what to
        // add.
        const char *missing_from =
            "Missing From header (set one, e.g. mailx -r BM-…@bitmessage)";

        struct {
                std::string mail;
                const char *message;
                const vsl_error_domain *domain;
                int code;
                // True where only the end of the mail shows the error. In base64, "YQ===" fails
                // while parsing because its third "=" can never fit, but "YWJ" could still be
                // completed by a fourth character. Likewise "=4G" fails at the G, and "ab=4" fails
                // only when nothing follows. A missing From or recipient is already reported at
                // the blank line that ends the headers.
                bool in_end;
        } cases[] = {
            {ok + "no colon here\n\nx",
             "End of line encountered in the "
             "middle of a header",
             mail, invalid, false},
            {ok + "Subject: a\rb\n\n",
             "\r encountered in headers which was not followed by \n", mail,
             invalid, false},
            {ok + "X: a\r\r\n\n",
             "\r encountered in headers which was not followed by \n", mail,
             invalid, false},
            {ok + "X: a\0b\n\n"s, "Null byte encountered in a header", mail,
             invalid, false},
            {ok + "To: " ADDR_C "@bitmessage\n\n",
             "Multiple To headers encountered", mail, invalid, false},
            {ok + "cc: " ADDR_C "@bitmessage\nCC: " ADDR_C "@bitmessage\n\n",
             "Multiple Cc headers encountered", mail, invalid, false},
            {ok + "Bcc: " ADDR_C "@bitmessage\nBcc: " ADDR_C "@bitmessage\n\n",
             "Multiple Bcc headers encountered", mail, invalid, false},
            {ok + from_a + "\n", "Multiple from addresses encountered", mail,
             invalid, false},
            {"From: " ADDR_A "@bitmessage, " ADDR_C "@bitmessage\n" + to_b +
                 "\n",
             "Multiple from addresses encountered", mail, invalid, false},
            {"From: broadcast@bitmessage\n" + to_b + "\n",
             "broadcast@bitmessage can only be a recipient: a broadcast is "
             "sent From the address that broadcasts",
             mail, invalid, false},
            {ok + "Subject: a\nSubject: a\n\n",
             "Subject header specified twice", mail, invalid, false},
            {ok + "Content-Type: text/plain\nContent-Type: text/plain\n\n",
             "Content-Type header specified twice", mail, invalid, false},
            {ok + "Content-Type: text/\n\n",
             "Invalid Content-Type header encountered", mail, invalid, false},
            {ok + "Content-Type: image/png\n\n",
             "Unsupported content type “image/png”", mail, content_type, false},
            {ok + "Content-Type: text/plain; charset=x-no-such-charset\n\n",
             "Unsupported charset “x-no-such-charset”", mail, content_type,
             false},
            {ok + "Content-Transfer-Encoding: 7bit\n"
                  "Content-Transfer-Encoding: 7bit\n\n",
             "Transfer-Encoding header specified twice", mail, invalid, false},
            {ok + "Content-Transfer-Encoding: binary\n\n",
             "Unsupported transfer encoding “binary”", mail, encoding, false},
            {ok + "Content-Transfer-Encoding:\n\n",
             "Unsupported transfer encoding “”", mail, encoding, false},
            {ok + "Content-Transfer-Encoding: 7bit x\n\n",
             "Unsupported transfer encoding “7bit x”", mail, encoding, false},
            {to_b + "\nbody", missing_from, mail, missing, false},
            {from_a + "\nbody", "Missing To, Cc or Bcc header", mail, missing,
             false},
            {"\n", missing_from, mail, missing, false},
            {ok,
             "The mail ended before the end of the headers was "
             "encountered",
             mail, invalid, true},
            {"",
             "The mail ended before the end of the headers was "
             "encountered",
             mail, invalid, true},
            {ok + "To",
             "The mail ended before the end of the headers was "
             "encountered",
             mail, invalid, true},
            {ok + "Cc: bob@example.org\n\n",
             "The email addresses must be of the form "
             "<address>@bitmessage",
             addresses, VSL_PARSE_ADDRESSES_ERROR_INVALID, false},
            {ok + "Content-Transfer-Encoding: base64\n\nYQ===",
             "The padding in the base64-encoded data is invalid", base64,
             VSL_BASE64_ERROR_INVALID_PADDING, false},
            {ok + "Content-Transfer-Encoding: base64\n\nYWJ",
             "The padding in the base64-encoded data is invalid", base64,
             VSL_BASE64_ERROR_INVALID_PADDING, true},
            {ok + "Content-Transfer-Encoding: quoted-printable\n\n=4G",
             "The quoted-printable data contains an invalid escape "
             "sequence",
             qp, VSL_QUOTED_PRINTABLE_ERROR_INVALID_ESCAPE, false},
            {ok + "Content-Transfer-Encoding: quoted-printable\n\nab=4",
             "The quoted-printable data contains an invalid escape "
             "sequence",
             qp, VSL_QUOTED_PRINTABLE_ERROR_INVALID_ESCAPE, true},
        };

        for (const auto &c : cases) {
                SCOPED_TRACE(c.mail);
                // Events sent before the error are not compared with an expected value here;
                // run_all_splits() only requires that they agree between splits.
                outcome o = run_all_splits(c.mail);
                EXPECT_FALSE(o.ok);
                EXPECT_EQ(o.message, c.message);
                EXPECT_EQ(o.domain, c.domain);
                EXPECT_EQ(o.code, c.code);
                EXPECT_EQ(o.failed_in_end, c.in_end);
        }
}

// Multipart mail that cannot be sent is refused with a message that says
// why, and nothing is delivered as body before.
TEST(VslMailParser, RefusesMultipartsItCannotSend)
{
        const std::string head = from_a + to_b;
        // Builds a mail with valid addresses whose only content header is the given type, which
        // may carry a boundary parameter.
        auto multipart = [&](const std::string &type, const std::string &body) {
                return head + "Content-Type: " + type + "\n\n" + body;
        };
        std::string deep;
        // Each turn opens a part of boundary b<i> that is itself a multipart with boundary b<i+1>.
        // Together with the outer multipart, whose boundary is b0, that makes one level more than
        // VSL_MAIL_PARSER_MAX_DEPTH.
        for (int i = 0; i < VSL_MAIL_PARSER_MAX_DEPTH; i++)
                deep += "--b" + std::to_string(i) +
                        "\nContent-Type: multipart/mixed; boundary=b" +
                        std::to_string(i + 1) + "\n\n";
        const int attachment = VSL_MAIL_PARSER_ERROR_ATTACHMENT;
        const int mime = VSL_MAIL_PARSER_ERROR_INVALID_MIME;

        struct {
                std::string mail;
                const char *message;
                int code;
        } cases[] = {
            {multipart("multipart/mixed", "--x\n\nx\n"),
             "The multipart content type “multipart/mixed” has no boundary",
             mime},
            {multipart("multipart/mixed; boundary=b0", deep),
             "Multipart parts are nested too deeply", mime},
            {multipart("multipart/mixed; boundary=b",
                       "--b\nno colon\n\nx\n--b--\n"),
             "A header line of a MIME part has no colon", mime},
            {multipart("multipart/mixed; boundary=b", "only a preamble\n"),
             "The multipart mail holds no text part", mime},
            {multipart("multipart/mixed; boundary=b", "--b--\n"),
             "The multipart mail holds no text part", mime},
            // Attachments are named by file name, then by type name, then
            // by their type.
            {multipart("multipart/mixed; boundary=b",
                       "--b\n\ntext\n--b\nContent-Type: image/png; "
                       "name=\"logo.png\"\n\nPNG\n--b--\n"),
             "Attachments cannot be sent over Bitmessage: logo.png",
             attachment},
            {multipart("multipart/mixed; boundary=b",
                       "--b\nContent-Type: application/octet-stream\n\nx\n"),
             "Attachments cannot be sent over Bitmessage: "
             "application/octet-stream",
             attachment},
            {multipart("multipart/alternative; boundary=b",
                       "--b\nContent-Type: image/png\nContent-Disposition: "
                       "inline; filename=a.png\n\nx\n--b--\n"),
             "Attachments cannot be sent over Bitmessage: a.png", attachment},
            {multipart("multipart/mixed; boundary=b",
                       "--b\nContent-Type: text/plain; charset=x-unknown\n\n"
                       "x\n--b--\n"),
             "Unsupported charset “x-unknown”",
             VSL_MAIL_PARSER_ERROR_INVALID_CONTENT_TYPE},
        };

        for (const auto &c : cases) {
                SCOPED_TRACE(c.mail);
                // Whether parse or end reports the error is not fixed by the table, only that it
                // is the same for each split.
                outcome o = run_all_splits(c.mail);
                EXPECT_FALSE(o.ok);
                EXPECT_EQ(o.message, c.message);
                EXPECT_EQ(o.domain, &vsl_mail_parser_error);
                EXPECT_EQ(o.code, c.code);
                // In the logo.png case a valid text part comes before the attachment, so its text
                // must be held back until the rest of the multipart has been accepted.
                EXPECT_TRUE(o.body.empty());
        }
}

// The line end before a boundary belongs to the boundary; a line longer
// than any boundary is passed on as it comes and still decodes.
TEST(VslMailParser, MultipartBodiesKeepTheirBytes)
{
        std::string long_line(5000, 'x');
        // Two CR LF pairs stand before the second boundary: the first belongs to the text and
        // stays, the second goes with the boundary. The blank and tab after "--b" do not stop it
        // from being a boundary, and parts without a Content-Type count as text.
        std::string mail = from_a + to_b +
                           "Content-Type: multipart/mixed; boundary=b\n\n"
                           "--b\n\n" +
                           long_line + "\r\nCR LF kept\r\n\r\n--b \t\n\n" +
                           long_line + "\r\n--b--\r\n";
        outcome o = run_all_splits(mail);
        EXPECT_TRUE(o.ok) << o.message;
        // Compared inside EXPECT_TRUE so that a failure does not print two strings of over 10,000
        // characters.
        EXPECT_TRUE(o.body == long_line + "\r\nCR LF kept\r\n" + long_line);
        // Both parts arrive joined in a single content event, unlike the sliced base64 body tested
        // further down.
        EXPECT_EQ(o.content_sizes.size(), 1u);
}

TEST(VslMailParser, MissingFromFailsBeforeAnyBody)
{
        outcome o = run_whole(to_b + "Subject: s\n\nbody");
        EXPECT_FALSE(o.ok);
        // Header events are passed on as they are read, so a callback may have seen recipients and
        // a subject of a mail that is then refused. It must not act on them before the parse has
        // succeeded.
        EXPECT_EQ(o.events, "to " ADDR_B "\nsubject s\n");
        EXPECT_TRUE(o.content_sizes.empty());
}

TEST(VslMailParser, Base64BodyIsSlicedToFitTheDecodeBuffer)
{
        std::string headers =
            from_a + to_b + "Content-Transfer-Encoding: base64\n\n";
        // 1000 characters are 250 groups of four and decode to 750 bytes. The first event holds
        // 510 bytes (680 characters), the largest multiple of 3 within the 512 checked below; the
        // second holds the other 240 (320 characters). The last event is empty, so a content
        // callback has to accept length 0.
        std::string body(1000, 'Q');
        outcome o = run_whole(headers + body);
        EXPECT_TRUE(o.ok) << o.message;
        EXPECT_EQ(o.content_sizes, (std::vector<size_t>{510, 240, 0}));
        EXPECT_EQ(o.body.size(), 750u);

        // One long line with carried characters at every slice border.
        std::string plain;
        // Steps of 7 run through all 256 byte values, NUL included. 9001 is 3 * 3000 + 1, so the
        // last group carries a single byte and the padding is tested as well.
        for (int i = 0; i < 9001; i++)
                plain.push_back(static_cast<char>(i * 7));
        // Rounded up to whole groups: 9003 / 3 * 4 = 12004 characters.
        std::vector<char> text((plain.size() + 2) / 3 * 4);
        size_t n =
            vsl_base64_encode(reinterpret_cast<const uint8_t *>(plain.data()),
                              plain.size(), text.data());
        outcome big = run_all_splits(headers + std::string(text.data(), n));
        EXPECT_TRUE(big.ok) << big.message;
        EXPECT_TRUE(big.body == plain);
        // These are the sizes from the parse in one piece, where a single input chunk must still
        // be cut into several events.
        for (size_t size : big.content_sizes)
                EXPECT_LE(size, 512u);
}

TEST(VslMailParser, CallbackRefusalStopsTheParse)
{
        // Counts its calls, then refuses with an error of its own.
        auto refuse_cb = [](vsl_mail_parser_event, const vsl_address *,
                            void *user_data, vsl_error **error) {
                ++*static_cast<int *>(user_data);
                vsl_set_error(error, &vsl_mail_parser_error,
                              VSL_MAIL_PARSER_ERROR_INVALID_ADDRESS, "refused");
                return false;
        };
        // Hides the recording data_cb of this file, which would treat the int passed as user data
        // as an outcome.
        auto data_cb = [](vsl_mail_parser_event, const uint8_t *, size_t,
                          void *, vsl_error **) { return true; };
        int calls = 0;
        vsl_mail_parser *parser =
            vsl_mail_parser_new(refuse_cb, data_cb, &calls);
        // Holds two addresses, so a parser that went on after the refusal would raise the count to
        // 2.
        std::string mail = from_a + to_b + "\n";
        vsl_error *error = nullptr;
        EXPECT_FALSE(vsl_mail_parser_parse(
            parser, reinterpret_cast<const uint8_t *>(mail.data()), mail.size(),
            &error));
        ASSERT_NE(error, nullptr);
        // The error set by the callback must reach the caller of parse unchanged.
        EXPECT_STREQ(error->message, "refused");
        EXPECT_EQ(calls, 1);
        vsl_error_free(error);
        vsl_mail_parser_free(parser);
}

// Emails as mail programs write them, each with the events it must give
// (or the error it must fail with) in a file beside it.
TEST(VslMailParser, Corpus)
{
        namespace fs = std::filesystem;
        fs::path dir = fs::path(VSL_TEST_SOURCE_DIR) / "mail-corpus";
        int n_files = 0;

        for (const auto &entry : fs::directory_iterator(dir)) {
                if (entry.path().extension() != ".eml")
                        continue;
                SCOPED_TRACE(entry.path().filename().string());
                n_files++;

                // Reads in binary mode to keep CR LF and NUL bytes. A file that cannot be opened
                // gives an empty string, which the assertion on expected turns into a failure when
                // a mail has no .expected file.
                auto slurp = [](const fs::path &p) {
                        std::ifstream in(p, std::ios::binary);
                        return std::string(std::istreambuf_iterator<char>(in),
                                           {});
                };
                std::string mail = slurp(entry.path());
                // A copy, because replace_extension() changes the path it is called on.
                fs::path expected_path = entry.path();
                std::string expected =
                    slurp(expected_path.replace_extension(".expected"));
                ASSERT_FALSE(expected.empty());

                outcome o = run_all_splits(mail);
                // The expected file of a failing mail is "error ", the message and a line end;
                // substr(6) skips the prefix. Domain and code are not compared for these.
                if (expected.rfind("error ", 0) == 0) {
                        EXPECT_FALSE(o.ok);
                        EXPECT_EQ(o.message + "\n", expected.substr(6));
                        continue;
                }
                const std::string marker = "body-follows\n";
                // Everything before the marker is the event list and everything after it is the
                // exact body. The first match counts, so the body may contain the marker text but
                // the events may not.
                size_t at = expected.find(marker);
                ASSERT_NE(at, std::string::npos);
                EXPECT_TRUE(o.ok) << o.message;
                EXPECT_EQ(o.events, expected.substr(0, at));
                EXPECT_EQ(o.body, expected.substr(at + marker.size()));
        }

        // Without a lower bound the test would pass on a directory that holds no mails.
        EXPECT_GE(n_files, 10);
}
