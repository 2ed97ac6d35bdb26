#include "vsl-encoded-words.h"

#include "vsl-base64.h"
#include "vsl-charset.h"
#include "vsl-quoted-printable.h"
#include "vsl-util.h"

#include <cstring>

namespace
{

// Input of a B-encoded word is handed to the decoder in pieces of this
// size, so the scratch buffer grows in steps and never has to hold more
// than one piece's worth of slack.
constexpr size_t base64_piece_length = 256;
// Free room made in the scratch buffer before each Q-encoded piece.
constexpr size_t min_free_room = 8;

const uint8_t *find_start(const uint8_t *in, size_t length)
{
        for (size_t i = 0; i + 1 < length; i++) {
                if (in[i] == '=' && in[i + 1] == '?')
                        return in + i;
        }
        return nullptr;
}

// Consumes prefix from the input when it is there, in any ASCII case.
bool skip_prefix(vsl_encoded_words_data *data, const char *prefix)
{
        size_t n = strlen(prefix);
        if (data->length < n)
                return false;
        for (size_t i = 0; i < n; i++) {
                if (vsl_ascii_tolower(data->in[i]) != prefix[i])
                        return false;
        }
        data->in += n;
        data->length -= n;
        return true;
}

bool decode_base64(vsl_buffer *buf, const uint8_t *text, size_t length)
{
        vsl_base64_data b64;
        vsl_base64_decode_start(&b64);

        while (length > 0) {
                size_t piece =
                    length < base64_piece_length ? length : base64_piece_length;
                // Three bytes per group, counting the carried characters.
                size_t room = (piece + b64.n_chars) / 4 * 3;
                vsl_buffer_ensure_size(buf, buf->length + room);
                ssize_t got = vsl_base64_decode(
                    &b64, text, piece, buf->data + buf->length, nullptr);
                if (got < 0)
                        return false;
                buf->length += got;
                text += piece;
                length -= piece;
        }

        vsl_buffer_ensure_size(buf, buf->length + 3);
        ssize_t got =
            vsl_base64_decode_end(&b64, buf->data + buf->length, nullptr);
        if (got < 0)
                return false;
        buf->length += got;
        return true;
}

bool decode_q(vsl_buffer *buf, const uint8_t *text, size_t length)
{
        vsl_quoted_printable_data qp;
        vsl_quoted_printable_decode_start(&qp, true);

        while (length > 0) {
                vsl_buffer_ensure_size(buf, buf->length + min_free_room);
                size_t piece = buf->size - buf->length;
                if (piece > length)
                        piece = length;
                ssize_t got = vsl_quoted_printable_decode(
                    &qp, text, piece, buf->data + buf->length, nullptr);
                if (got < 0)
                        return false;
                buf->length += got;
                text += piece;
                length -= piece;
        }

        return vsl_quoted_printable_decode_end(&qp, nullptr);
}

// Converts decode_buf from `charset` into convert_buf; false when iconv
// does not know the charset or the text is not valid in it.
bool convert_word(vsl_encoded_words_data *data, const char *charset)
{
        vsl_charset_converter *converter = vsl_charset_converter_new(charset);
        if (converter == nullptr)
                return false;
        vsl_buffer_set_length(&data->convert_buf, 0);
        bool ok =
            vsl_charset_convert(converter, data->decode_buf.data,
                                data->decode_buf.length, &data->convert_buf,
                                nullptr) &&
            vsl_charset_convert_end(converter, &data->convert_buf, nullptr);
        vsl_charset_converter_free(converter);
        return ok;
}

// Decodes the word whose charset starts at the read position, just after
// its "=?", into decode_buf (or convert_buf, when it had to be converted)
// and moves the read position past the closing "?=". Returns false when
// the word is malformed, of an unknown charset or does not decode; the
// caller then restores the read position.
bool decode_word(vsl_encoded_words_data *data, const vsl_buffer **decoded)
{
        // Charset names are short; a longer run is no encoded word.
        char charset[64];
        size_t n = 0;
        while (n < data->length && data->in[n] != '?' && data->in[n] != ' ') {
                if (n + 1 == sizeof charset)
                        return false;
                charset[n] = static_cast<char>(data->in[n]);
                n++;
        }
        if (n == 0 || n == data->length || data->in[n] != '?')
                return false;
        charset[n] = '\0';
        data->in += n + 1;
        data->length -= n + 1;
        // RFC 2231 lets a language follow the charset: utf-8*en.
        if (char *star = strchr(charset, '*'))
                *star = '\0';

        vsl_encoded_words_encoding encoding;
        if (skip_prefix(data, "q?"))
                encoding = VSL_ENCODED_WORDS_ENCODING_QUOTED_PRINTABLE;
        else if (skip_prefix(data, "b?"))
                encoding = VSL_ENCODED_WORDS_ENCODING_BASE64;
        else
                return false;

        // The text runs to the first "?", which must be that of the closing
        // "?="; a space before it means this is no encoded word.
        size_t text_length = 0;
        while (text_length < data->length && data->in[text_length] != '?' &&
               data->in[text_length] != ' ')
                text_length++;
        if (text_length + 1 >= data->length || data->in[text_length] != '?' ||
            data->in[text_length + 1] != '=')
                return false;

        vsl_buffer_set_length(&data->decode_buf, 0);
        bool ok = encoding == VSL_ENCODED_WORDS_ENCODING_BASE64
                      ? decode_base64(&data->decode_buf, data->in, text_length)
                      : decode_q(&data->decode_buf, data->in, text_length);
        if (!ok)
                return false;

        *decoded = &data->decode_buf;
        if (!vsl_charset_is_utf8(charset)) {
                if (!convert_word(data, charset))
                        return false;
                *decoded = &data->convert_buf;
        }

        data->in += text_length + 2;
        data->length -= text_length + 2;
        return true;
}

bool decode_candidate(vsl_encoded_words_data *data, const vsl_buffer **decoded)
{
        const uint8_t *in = data->in;
        size_t length = data->length;

        if (decode_word(data, decoded))
                return true;

        data->in = in;
        data->length = length;
        return false;
}

} // namespace

void vsl_encoded_words_decode(vsl_buffer *value)
{
        vsl_return_if_fail(value != nullptr);

        vsl_encoded_words_data data;
        vsl_buffer_init(&data.out);
        data.in = value->data;
        data.length = value->length;
        vsl_buffer_init(&data.decode_buf);
        vsl_buffer_init(&data.convert_buf);

        bool had_ew = false;

        while (true) {
                const uint8_t *start = find_start(data.in, data.length);

                if (start == nullptr) {
                        vsl_buffer_append(&data.out, data.in, data.length);
                        break;
                }

                bool starts_word = start == value->data || start[-1] == ' ';

                size_t gap = start - data.in;
                if (had_ew && gap == 1 && data.in[0] == ' ') {
                        // Adjacent encoded words join without the space.
                } else {
                        vsl_buffer_append(&data.out, data.in, gap);
                        had_ew = false;
                }
                data.in = start + 2;
                data.length -= gap + 2;

                const vsl_buffer *decoded;
                if (starts_word && decode_candidate(&data, &decoded)) {
                        vsl_buffer_append(&data.out, decoded->data,
                                          decoded->length);
                        had_ew = true;
                        continue;
                }

                vsl_buffer_append(&data.out, had_ew ? " =?" : "=?",
                                  had_ew ? 3 : 2);
                had_ew = false;
        }

        vsl_buffer_destroy(&data.decode_buf);
        vsl_buffer_destroy(&data.convert_buf);
        vsl_buffer_set_length(value, 0);
        vsl_buffer_append(value, data.out.data, data.out.length);
        vsl_buffer_destroy(&data.out);
}

// Writing.

namespace
{

// Base64 characters that one encoded word may carry, and the bytes of text
// that fill it; keeps every folded header line short.
constexpr size_t max_encoded_length = 55;
constexpr size_t max_chunk_length = max_encoded_length / 4 * 3;
static_assert(max_chunk_length == 39);

bool is_utf8_continuation(uint8_t ch)
{
        return (ch & 0xc0) == 0x80;
}

void write_encoded_word(const uint8_t *chunk, size_t length, FILE *out)
{
        char buf[52];
        size_t encoded_size = (length + 2) / 3 * 4;
        // Checked before encoding: the encoder writes this many characters.
        vsl_assert(encoded_size <= sizeof buf);
        vsl_base64_encode(chunk, length, buf);
        fputs("=?UTF-8?B?", out);
        fwrite(buf, 1, encoded_size, out);
        fputs("?=", out);
}

} // namespace

bool vsl_encoded_words_needed(const uint8_t *text, size_t length,
                              size_t max_raw_length)
{
        if (length > max_raw_length)
                return true;
        for (size_t i = 0; i < length; i++) {
                if (text[i] < 32 || text[i] > 127)
                        return true;
                if (text[i] == '=' && i + 1 < length && text[i + 1] == '?')
                        return true;
        }
        return false;
}

void vsl_encoded_words_encode(const uint8_t *text, size_t length, FILE *out)
{
        while (length > max_chunk_length) {
                size_t chunk = max_chunk_length;
                while (chunk > 2 && is_utf8_continuation(text[chunk]))
                        chunk--;
                write_encoded_word(text, chunk, out);
                fputs("\n ", out);
                text += chunk;
                length -= chunk;
        }
        write_encoded_word(text, length, out);
}
