#include "vsl-save-message.h"

#include "vsl-address.h"
#include "vsl-blob.h"
#include "vsl-buffer.h"
#include "vsl-encoded-words.h"
#include "vsl-error.h"
#include "vsl-extended-encoding.h"
#include "vsl-key.h"
#include "vsl-proto.h"
#include "vsl-util.h"

#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{

enum phrase_classification {
        // Empty: the bare address is written.
        PHRASE_NONE = 0,
        // Atom characters only: written unchanged.
        PHRASE_RAW = 1,
        PHRASE_QUOTES = 2,
        PHRASE_ENCODE = 3,
};

// Fixed English names: mail programs parse them, whatever the locale.
constexpr const char *day_names[] = {"Sun", "Mon", "Tue", "Wed",
                                     "Thu", "Fri", "Sat"};
constexpr const char *month_names[] = {"Jan", "Feb", "Mar", "Apr",
                                       "May", "Jun", "Jul", "Aug",
                                       "Sep", "Oct", "Nov", "Dec"};
// write_date indexes both tables with struct tm fields, so a missing name would be read past the
// end.
static_assert(VSL_N_ELEMENTS(day_names) == 7);
static_assert(VSL_N_ELEMENTS(month_names) == 12);

// Encodings of the message text: body only; "Subject:" line and body; a
// compressed msgpack map.
constexpr uint64_t trivial_encoding = 1;
constexpr uint64_t simple_encoding = 2;
constexpr uint64_t extended_encoding = 3;
constexpr char subject_prefix[] = "Subject:";
constexpr size_t subject_prefix_length = sizeof subject_prefix - 1;
constexpr char body_prefix[] = "Body:";
constexpr size_t body_prefix_length = sizeof body_prefix - 1;
// Longer subjects would make the header line exceed 78 characters.
constexpr size_t max_raw_subject_length = 67;
// Longer display phrases are written as encoded words, which fold: a chan's
// passphrase or a label may be a kilobyte, too long for one header line.
constexpr size_t max_raw_phrase_length = 67;
// What the label of a chan's key starts with; the passphrase follows.

bool is_atom_char(int ch)
{
        if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
            (ch >= '0' && ch <= '9'))
                return true;
        // strchr also finds the terminating null of its string, so without the first test a zero
        // byte would count as an atom character.
        return ch != '\0' && strchr("!#$%&'*+-/=?^_`{|}~", ch) != nullptr;
}

phrase_classification classify_phrase(const char *phrase, size_t length)
{
        phrase_classification verdict = PHRASE_NONE;
        if (length > max_raw_phrase_length)
                return PHRASE_ENCODE;

        for (size_t i = 0; i < length; i++) {
                auto ch = static_cast<uint8_t>(phrase[i]);
                if (ch < 32 || ch >= 128 || ch == '"' || ch == '\\')
                        return PHRASE_ENCODE;
                if (is_atom_char(ch)) {
                        if (verdict == PHRASE_NONE)
                                verdict = PHRASE_RAW;
                } else {
                        verdict = PHRASE_QUOTES;
                }
        }
        return verdict;
}

// The display phrase of a key: its label, or for a chan the passphrase in
// it. Null without a key.
const char *key_phrase(const vsl_key *key)
{
        if (key == nullptr)
                return nullptr;
        return key->chan ? vsl_key_get_chan_passphrase(key) : key->label;
}

// Writes phrase followed by a space, as it must be written to stand before
// an address in angle brackets; nothing when it is null or empty.
void write_phrase(const char *phrase, FILE *out)
{
        size_t length = phrase ? strlen(phrase) : 0;
        switch (classify_phrase(phrase, length)) {
        case PHRASE_NONE:
                return;
        case PHRASE_RAW:
                fputs(phrase, out);
                break;
        case PHRASE_QUOTES:
                fprintf(out, "\"%s\"", phrase);
                break;
        case PHRASE_ENCODE:
                vsl_encoded_words_encode(
                    reinterpret_cast<const uint8_t *>(phrase), length, out);
                break;
        }
        fputc(' ', out);
}

void write_address(const char *phrase, const char *address, FILE *out)
{
        if (phrase == nullptr || *phrase == '\0') {
                fprintf(out, "%s@bitmessage", address);
                return;
        }
        write_phrase(phrase, out);
        fprintf(out, "<%s@bitmessage>", address);
}

bool need_encoded_words(const uint8_t *subject, size_t subject_length)
{
        return vsl_encoded_words_needed(subject, subject_length,
                                        max_raw_subject_length);
}

// Leaves the line open: callers write "Subject: " before it and the line feed after it.
void write_subject(const uint8_t *subject, size_t subject_length, FILE *out)
{
        if (need_encoded_words(subject, subject_length))
                vsl_encoded_words_encode(subject, subject_length, out);
        else
                fwrite(subject, 1, subject_length, out);
}

void write_date(time_t timestamp, FILE *out)
{
        struct tm tm;
        localtime_r(&timestamp, &tm);
        // Seconds east of UTC, negative to the west. The sign is printed separately, so hours and
        // minutes come from the absolute value: -12600 gives 12600 / 3600 = 3 and 3600-remainder
        // 1800 / 60 = 30, printed as "-0330".
        long offset = tm.tm_gmtoff;
        long abs_offset = labs(offset);
        fprintf(out, "Date: %s, %i %s %i %02i:%02i:%02i %c%02li%02li\n",
                day_names[tm.tm_wday], tm.tm_mday, month_names[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                offset < 0 ? '-' : '+', abs_offset / 3600,
                abs_offset % 3600 / 60);
}

// The From, To and Date lines; a null or empty phrase leaves the address
// bare.
void write_addresses(const char *from_phrase, const char *from_address,
                     const char *to_phrase, const char *to_address,
                     time_t timestamp, FILE *out)
{
        fputs("From: ", out);
        write_address(from_phrase, from_address, out);
        fputs("\nTo: ", out);
        write_address(to_phrase, to_address, out);
        fputc('\n', out);
        write_date(timestamp, out);
}

// The List-Id (RFC 2919) that mail programs file list mail by, its
// identifier made of the list's address alone, and the List-Post (RFC 2369)
// of a list that takes posts.
void write_list_headers(const char *phrase, const char *address,
                        bool takes_posts, FILE *out)
{
        fputs("List-Id: ", out);
        write_phrase(phrase, out);
        fprintf(out, "<%s.bitmessage>\n", address);
        if (takes_posts)
                fprintf(out, "List-Post: <mailto:%s@bitmessage>\n", address);
}

// The rest of the header block and the body, for the message text of a
// msg or a broadcast in its encoding.
void write_content(uint64_t encoding, const uint8_t *body, size_t body_length,
                   FILE *out)
{
        fputs("Content-Type: text/plain; charset=UTF-8; markup=markdown\n"
              "Content-Transfer-Encoding: 8bit\n",
              out);

        // Decoded text of an extended message, or the note written instead
        // of bytes that no mail reader could show.
        vsl_buffer subject_buf, body_buf;
        vsl_buffer_init(&subject_buf);
        vsl_buffer_init(&body_buf);

        if (encoding == extended_encoding) {
                vsl_error *error = nullptr;
                if (vsl_extended_encoding_decode(
                        body, body_length, &subject_buf, &body_buf, &error)) {
                        if (subject_buf.length > 0) {
                                fputs("Subject: ", out);
                                write_subject(subject_buf.data,
                                              subject_buf.length, out);
                                fputc('\n', out);
                        }
                } else {
                        vsl_buffer_append_printf(
                            &body_buf, "This message could not be read: %s.\n",
                            error->message);
                        vsl_error_free(error);
                }
                body = body_buf.data;
                body_length = body_buf.length;
        } else if (encoding != trivial_encoding &&
                   encoding != simple_encoding) {
                vsl_buffer_append_printf(
                    &body_buf,
                    "This message uses encoding %llu, which cannot be "
                    "shown as text.\n",
                    static_cast<unsigned long long>(encoding));
                body = body_buf.data;
                body_length = body_buf.length;
        }

        const uint8_t *line_end =
            body_length > subject_prefix_length
                ? static_cast<const uint8_t *>(memchr(body, '\n', body_length))
                : nullptr;

        if (encoding == simple_encoding && line_end != nullptr &&
            memcmp(body, subject_prefix, subject_prefix_length) == 0) {
                const uint8_t *subject = body + subject_prefix_length;
                fputs("Subject: ", out);
                write_subject(subject, line_end - subject, out);
                fputc('\n', out);

                body_length -= line_end + 1 - body;
                body = line_end + 1;
                if (body_length >= body_prefix_length &&
                    memcmp(body, body_prefix, body_prefix_length) == 0) {
                        body += body_prefix_length;
                        body_length -= body_prefix_length;
                }
        }

        fputc('\n', out);
        if (body_length > 0)
                fwrite(body, 1, body_length, out);

        vsl_buffer_destroy(&subject_buf);
        vsl_buffer_destroy(&body_buf);
}

} // namespace

void vsl_save_message(time_t timestamp, const vsl_key *from_key,
                      const char *from_address, const vsl_key *to_key,
                      const vsl_blob *blob, FILE *out)
{
        vsl_return_if_fail(from_address != nullptr && to_key != nullptr &&
                           blob != nullptr && out != nullptr);

        char to_address[VSL_ADDRESS_MAX_LENGTH];
        vsl_address_encode(&to_key->address, to_address);

        // A chan's message is list mail: To the chan, which is also where
        // replies to the list go.
        write_addresses(key_phrase(from_key), from_address, key_phrase(to_key),
                        to_address, timestamp, out);
        if (to_key->chan)
                write_list_headers(key_phrase(to_key), to_address, true, out);

        // The keyring hands over only payloads that parsed; should one not,
        // an empty body is written rather than whatever the parser had
        // filled in before it stopped.
        vsl_proto_decrypted_msg msg;
        if (!vsl_proto_get_decrypted_msg(
                blob->data, static_cast<uint32_t>(blob->size), &msg)) {
                memset(&msg, 0, sizeof msg);
                msg.encoding = trivial_encoding;
        }
        write_content(msg.encoding, msg.message, msg.message_length, out);
}

void vsl_save_broadcast(time_t timestamp, const vsl_key *from_key,
                        const char *from_address, const char *list_label,
                        const vsl_blob *plaintext, FILE *out)
{
        vsl_return_if_fail(from_address != nullptr && list_label != nullptr &&
                           plaintext != nullptr && out != nullptr);

        // The broadcaster is both the sender and the list, whose posting
        // address is its own: a reply goes to it as a message.
        const char *from_phrase = key_phrase(from_key);
        if (from_phrase == nullptr || *from_phrase == '\0')
                from_phrase = list_label;
        write_addresses(from_phrase, from_address, list_label, from_address,
                        timestamp, out);
        write_list_headers(list_label, from_address, false, out);

        // As for messages: a plaintext that does not parse, which the
        // keyring never hands over, gets an empty body.
        vsl_proto_decrypted_broadcast broadcast;
        if (!vsl_proto_get_decrypted_broadcast(
                plaintext->data, static_cast<uint32_t>(plaintext->size),
                &broadcast)) {
                memset(&broadcast, 0, sizeof broadcast);
                broadcast.encoding = trivial_encoding;
        }
        write_content(broadcast.encoding, broadcast.message,
                      broadcast.message_length, out);
}

void vsl_save_delivery_notice(time_t timestamp, const vsl_key *own_key,
                              const char *recipient, uint64_t email_id,
                              const uint8_t *subject, size_t subject_length,
                              FILE *out)
{
        vsl_return_if_fail(own_key != nullptr && recipient != nullptr &&
                           out != nullptr);

        char own_address[VSL_ADDRESS_MAX_LENGTH];
        vsl_address_encode(&own_key->address, own_address);

        vsl_buffer line;
        vsl_buffer_init(&line);
        vsl_buffer_append_string(&line, "Delivered: ");
        vsl_buffer_append(&line, subject, subject_length);
        vsl_buffer_append_printf(&line, " to %s@bitmessage", recipient);

        write_addresses(key_phrase(own_key), own_address, key_phrase(own_key),
                        own_address, timestamp, out);
        fputs("Subject: ", out);
        write_subject(line.data, line.length, out);
        fputs("\nContent-Type: text/plain; charset=UTF-8\n"
              "Content-Transfer-Encoding: 8bit\n\n",
              out);
        fprintf(out,
                "The message to %s@bitmessage (email %016" PRIx64
                ") was acknowledged by its recipient.\n",
                recipient, email_id);

        vsl_buffer_destroy(&line);
}
