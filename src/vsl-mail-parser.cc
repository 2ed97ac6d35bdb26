/*
 * Turns a mail that arrives in chunks of any size into events for addresses, the subject and
 * decoded text. vsl_mail_parser_parse hands the input to the handler of the current state; while
 * headers are read, parser->buffer keeps the unfinished name or value between chunks. At the blank
 * line, end_headers checks which headers were seen and starts either a single text or a multipart.
 * Both decode through decode_slice and emit_text, but multipart input is first cut into lines and
 * its results gather in levels until the outermost one closes. vsl_mail_parser_end must follow the
 * last chunk, because decoders and line ends hold bytes back.
 */
#include "vsl-mail-parser.h"

#include "vsl-encoded-words.h"
#include "vsl-parse-addresses.h"
#include "vsl-parse-content-type.h"
#include "vsl-util.h"

#include <array>
#include <cstring>

#include <sys/types.h>

// fail passes the address of this domain along with a code, which marks an error as raised by the
// parser itself. Errors from the address, charset and decoding helpers come through the same error
// argument without passing through fail.
const vsl_error_domain vsl_mail_parser_error = {0};

namespace
{

// Pairs a header's name with the kind that handle_header switches on. A new kind needs a row in
// the table below and a case there; without the row, lookup_header skips the header.
struct header_name {
        const char *name;
        vsl_mail_parser_header header;
};

// Searched in this order; the first match wins.
constexpr std::array<header_name, 8> vsl_mail_parser_headers = {{
    {"skip", VSL_MAIL_PARSER_SKIP},
    {"to", VSL_MAIL_PARSER_TO},
    {"cc", VSL_MAIL_PARSER_CC},
    {"bcc", VSL_MAIL_PARSER_BCC},
    {"from", VSL_MAIL_PARSER_FROM},
    {"subject", VSL_MAIL_PARSER_SUBJECT},
    {"content-type", VSL_MAIL_PARSER_CONTENT_TYPE},
    {"content-transfer-encoding", VSL_MAIL_PARSER_TRANSFER_ENCODING},
}};

// Part headers beyond those of the mail's own table: only a MIME part's
// Content-Disposition is read, for an attachment's file name.
constexpr int content_disposition = VSL_MAIL_PARSER_TRANSFER_ENCODING + 1;

// A base64 slice decodes to at most (680 + 3 carried) / 4 * 3 = 510 bytes,
// so its output always fits the stack buffer.
constexpr size_t decode_buffer_size = 512;
constexpr size_t max_base64_slice = 680;
// Quoted-printable text shrinks or keeps its size when decoded ("=41" is three bytes for one), so
// a slice may be as long as the buffer. decode_slice asserts the size of the result.
constexpr size_t max_qp_slice = decode_buffer_size;
// A slice of 681 would already break the bound: (681 + 3) / 4 * 3 = 513.
static_assert((max_base64_slice + 3) / 4 * 3 <= decode_buffer_size);

// Always returns false, so a bool function can end with "return fail(...)". The handlers that
// return ssize_t must not do that: false would become 0, which the parse loop reads as "no bytes
// used", so they return -1 in a statement of their own.
[[gnu::format(printf, 3, 4)]] bool fail(vsl_error **error, int code,
                                        const char *format, ...)
{
        va_list ap;
        va_start(ap, format);
        vsl_set_error_va_list(error, &vsl_mail_parser_error, code, format, ap);
        va_end(ap);
        return false;
}

// The message is passed as an argument to "%s", so a percent sign in it is not taken for a
// conversion.
bool fail_header(vsl_error **error, const char *message)
{
        return fail(error, VSL_MAIL_PARSER_ERROR_INVALID_HEADER, "%s", message);
}

// Case-insensitive for A-Z only; texts of different lengths differ.
bool ascii_casecmp(const uint8_t *a, size_t a_length, const char *b)
{
        size_t b_length = strlen(b);
        // Besides deciding the result, this bounds the loop below: a carries a length and need not
        // end in a zero byte, and b is then never read past its end.
        if (a_length != b_length)
                return false;
        for (size_t i = 0; i < a_length; i++) {
                if (vsl_ascii_tolower(a[i]) != vsl_ascii_tolower(b[i]))
                        return false;
        }
        return true;
}

// For text that ends in a zero byte, as the content type callbacks receive it.
bool ascii_casecmp(const char *a, const char *b)
{
        return ascii_casecmp(reinterpret_cast<const uint8_t *>(a), strlen(a),
                             b);
}

// The whole name has to match, so "Subject" and "SUBJECT" are found, while "Subject " with a blank
// before the colon is not. An unknown name is no error: its value is still read to its end, and
// handle_header then ignores it.
vsl_mail_parser_header lookup_header(const vsl_buffer *name)
{
        for (const auto &h : vsl_mail_parser_headers) {
                if (ascii_casecmp(name->data, name->length, h.name))
                        return h.header;
        }
        return VSL_MAIL_PARSER_SKIP;
}

// Called by vsl_parse_addresses for the recipients of To, Cc and Bcc alike, so the receiver of the
// events cannot tell which header an address came from. A null address stands for the broadcast
// recipient and is passed on as null with an event of its own.
bool destination_cb(const vsl_address *address, void *user_data,
                    vsl_error **error)
{
        auto *parser = static_cast<vsl_mail_parser *>(user_data);
        return parser->address_cb(address ? VSL_MAIL_PARSER_EVENT_DESTINATION
                                          : VSL_MAIL_PARSER_EVENT_BROADCAST,
                                  address, parser->cb_user_data, error);
}

bool source_cb(const vsl_address *address, void *user_data, vsl_error **error)
{
        auto *parser = static_cast<vsl_mail_parser *>(user_data);
        if (!address)
                return fail_header(error,
                                   "broadcast@bitmessage can only be a "
                                   "recipient: a broadcast is sent From the "
                                   "address that broadcasts");
        // had_from counts addresses, not headers. A second From header and a second address within
        // one From header both end here, and a From header that yields no address leaves the flag
        // unset, so end_headers reports it as missing.
        if (parser->had_from)
                return fail_header(error,
                                   "Multiple from addresses encountered");
        parser->had_from = true;
        return parser->address_cb(VSL_MAIL_PARSER_EVENT_SOURCE, address,
                                  parser->cb_user_data, error);
}

// The flag belongs to the header, not to the address: one To line with three addresses is fine, a
// second To line is refused. To, Cc and Bcc each have their own flag, so a mail may carry one of
// each.
bool handle_recipients(vsl_mail_parser *parser, bool *flag, const char *message,
                       vsl_error **error)
{
        if (*flag)
                return fail_header(error, message);
        *flag = true;
        return vsl_parse_addresses(&parser->buffer, destination_cb, parser,
                                   error);
}

bool handle_subject(vsl_mail_parser *parser, vsl_error **error)
{
        if (parser->had_subject)
                return fail_header(error, "Subject header specified twice");
        parser->had_subject = true;

        // mailx writes the subject as 8-bit text in the user's charset
        // and names none; it is read like such a body. Encoded words are
        // ASCII, so this comes first.
        vsl_charset_converter *converter = vsl_charset_converter_new(nullptr);
        // The converted text needs a buffer of its own, since the converter reads from
        // parser->buffer while it writes.
        vsl_buffer text;
        vsl_buffer_init(&text);
        // The null error arguments and unused results mean that a conversion problem does not
        // refuse the mail; the subject is whatever text was produced.
        vsl_charset_convert(converter, parser->buffer.data,
                            parser->buffer.length, &text, nullptr);
        vsl_charset_convert_end(converter, &text, nullptr);
        vsl_charset_converter_free(converter);
        // The text goes back into parser->buffer because the encoded words are decoded in place
        // there. handle_check_continuation empties that buffer once the header is handled, so
        // data_cb gets a pointer that must not be kept after it returns.
        vsl_buffer_set_length(&parser->buffer, 0);
        vsl_buffer_append(&parser->buffer, text.data, text.length);
        vsl_buffer_destroy(&text);

        vsl_encoded_words_decode(&parser->buffer);
        return parser->data_cb(VSL_MAIL_PARSER_EVENT_SUBJECT,
                               parser->buffer.data, parser->buffer.length,
                               parser->cb_user_data, error);
}

// Reaches the callbacks of vsl_parse_content_type through their user_data. Those callbacks have no
// error argument and can only return false, so the reason for a refusal travels back to
// parse_content_type in the error field.
struct content_type_data {
        vsl_mail_parser *parser;
        // A MIME part's header: any type is taken, and judged later.
        bool in_part;
        // What a callback refused, if anything.
        vsl_error *error;
};

// Takes a copy, so the value may go away after the callback. The old text is freed first, hence a
// repeated attribute neither leaks nor keeps the earlier value; value must not be the field's own
// text.
void set_text(char **field, const char *value)
{
        vsl_free(*field);
        *field = vsl_strdup(value);
}

bool starts_with_casecmp(const char *text, const char *prefix)
{
        size_t n = strlen(prefix);
        // The length test comes first, since ascii_casecmp reads n bytes of text without looking
        // for its end.
        return strlen(text) >= n &&
               ascii_casecmp(reinterpret_cast<const uint8_t *>(text), n,
                             prefix);
}

bool content_type_type_cb(const char *type, void *user_data)
{
        auto *data = static_cast<content_type_data *>(user_data);
        vsl_mail_parser_part *part = &data->parser->part;
        set_text(&part->type, type);

        // Has to come before the "text/" test, which would match text/plain too and give it the
        // lower rank of the other text types in an alternative.
        if (ascii_casecmp(type, "text/plain")) {
                part->media = VSL_MAIL_PARSER_MEDIA_TEXT_PLAIN;
        } else if (starts_with_casecmp(type, "text/")) {
                part->media = VSL_MAIL_PARSER_MEDIA_TEXT;
        } else if (starts_with_casecmp(type, "multipart/")) {
                part->media = VSL_MAIL_PARSER_MEDIA_MULTIPART;
                // Only two subtypes have rules of their own. The others, for example
                // multipart/related or multipart/report, are read like multipart/mixed, with their
                // texts joined in order.
                const char *subtype = type + strlen("multipart/");
                part->multipart = ascii_casecmp(subtype, "alternative")
                                      ? VSL_MAIL_PARSER_MULTIPART_ALTERNATIVE
                                  : ascii_casecmp(subtype, "signed")
                                      ? VSL_MAIL_PARSER_MULTIPART_SIGNED
                                      : VSL_MAIL_PARSER_MULTIPART_MIXED;
        } else {
                part->media = VSL_MAIL_PARSER_MEDIA_OTHER;
                // For the mail's own header the type is final: a mail that is a single image has
                // no text to send. Within a part the decision waits for begin_part_body, because
                // the part may be one that is skipped or an alternative that loses.
                if (!data->in_part) {
                        fail(&data->error,
                             VSL_MAIL_PARSER_ERROR_INVALID_CONTENT_TYPE,
                             "Unsupported content type “%s”", type);
                        return false;
                }
        }
        return true;
}

bool content_type_attribute_cb(const char *attribute, const char *value,
                               void *user_data)
{
        auto *data = static_cast<content_type_data *>(user_data);
        vsl_mail_parser_part *part = &data->parser->part;

        // For charset and boundary the last value wins. A name is taken only while none is set, so
        // the file name of a Content-Disposition is kept whichever of the two headers comes first:
        // disposition_attribute_cb overwrites, this function does not. Unknown attributes are
        // ignored.
        if (ascii_casecmp(attribute, "charset"))
                set_text(&part->charset, value);
        else if (ascii_casecmp(attribute, "boundary"))
                set_text(&part->boundary, value);
        else if (ascii_casecmp(attribute, "name") && part->name == nullptr)
                set_text(&part->name, value);
        else if (ascii_casecmp(attribute, "format"))
                part->flowed = ascii_casecmp(value, "flowed");
        else if (ascii_casecmp(attribute, "delsp"))
                part->delsp = ascii_casecmp(value, "yes");
        return true;
}

// Content-Disposition: only the file name matters, for the message that
// refuses an attachment. Its syntax is a Content-Type's with a bare token
// in place of type/subtype.
bool disposition_type_cb(const char *, void *)
{
        return true;
}

bool disposition_attribute_cb(const char *attribute, const char *value,
                              void *user_data)
{
        auto *parser = static_cast<vsl_mail_parser *>(user_data);
        if (ascii_casecmp(attribute, "filename")) {
                set_text(&parser->part.name, value);
        } else if (ascii_casecmp(attribute, "filename*")) {
                // RFC 2231: charset'language'name; the name is enough.
                const char *name = strchr(value, '\'');
                // With "UTF-8'en'a%20b.pdf" the first quote is found at 5 and the second at 8,
                // which leaves "a%20b.pdf"; percent escapes stay as they are. If either quote is
                // absent, the whole value is used.
                name = name != nullptr ? strchr(name + 1, '\'') : nullptr;
                set_text(&parser->part.name,
                         name != nullptr ? name + 1 : value);
        }
        return true;
}

// Fills parser->part through the two callbacks. The zero byte appended here stays in value and
// counts in its length, so the buffer has to be emptied before its next use;
// handle_check_continuation and finish_part_header do that.
bool parse_content_type(vsl_mail_parser *parser, vsl_buffer *value,
                        bool in_part, vsl_error **error)
{
        // Values never hold a zero byte, so this terminates the text.
        vsl_buffer_append_c(value, '\0');

        content_type_data data = {parser, in_part, nullptr};
        if (vsl_parse_content_type(reinterpret_cast<const char *>(value->data),
                                   content_type_type_cb,
                                   content_type_attribute_cb, &data))
                return true;

        // Two failures look alike from outside: a callback that refused the type has left its
        // error here, which is handed on to the caller, while a syntax error has left nothing and
        // gets the general message.
        if (data.error != nullptr) {
                vsl_error_propagate(error, data.error);
                return false;
        }
        return fail_header(error, "Invalid Content-Type header encountered");
}

bool handle_content_type(vsl_mail_parser *parser, vsl_error **error)
{
        if (parser->had_content_type)
                return fail_header(error,
                                   "Content-Type header specified twice");
        parser->had_content_type = true;
        return parse_content_type(parser, &parser->buffer, false, error);
}

// The whole value is compared, in either case of letters, and a value that is not in the table,
// such as "binary", refuses the mail. This holds for any part whose headers are read, including
// one whose body would be skipped afterwards.
bool parse_transfer_encoding(vsl_mail_parser *parser, const vsl_buffer *value,
                             vsl_error **error)
{
        static constexpr struct {
                const char *name;
                vsl_mail_parser_encoding encoding;
        } encodings[] = {
            {"base64", VSL_MAIL_PARSER_ENCODING_BASE64},
            {"quoted-printable", VSL_MAIL_PARSER_ENCODING_QUOTED_PRINTABLE},
            {"7bit", VSL_MAIL_PARSER_ENCODING_RAW},
            {"8bit", VSL_MAIL_PARSER_ENCODING_RAW},
        };

        for (const auto &e : encodings) {
                if (ascii_casecmp(value->data, value->length, e.name)) {
                        parser->part.encoding = e.encoding;
                        return true;
                }
        }

        // The value has no terminating zero byte here, unlike in parse_content_type, so its length
        // goes into the format.
        return fail(error, VSL_MAIL_PARSER_ERROR_INVALID_TRANSFER_ENCODING,
                    "Unsupported transfer encoding “%.*s”",
                    static_cast<int>(value->length),
                    reinterpret_cast<const char *>(value->data));
}

bool handle_transfer_encoding(vsl_mail_parser *parser, vsl_error **error)
{
        if (parser->had_transfer_encoding)
                return fail_header(error,
                                   "Transfer-Encoding header specified twice");
        parser->had_transfer_encoding = true;
        return parse_transfer_encoding(parser, &parser->buffer, error);
}

// Runs once per header of the mail, when handle_check_continuation has seen that no further line
// belongs to it. parser->buffer then holds the whole value, unfolded and with runs of blanks
// reduced. The headers of MIME parts take another way, through finish_part_header.
bool handle_header(vsl_mail_parser *parser, vsl_error **error)
{
        switch (parser->current_header) {
        case VSL_MAIL_PARSER_SKIP:
                return true;
        case VSL_MAIL_PARSER_TO:
                return handle_recipients(parser, &parser->had_to,
                                         "Multiple To headers encountered",
                                         error);
        case VSL_MAIL_PARSER_CC:
                return handle_recipients(parser, &parser->had_cc,
                                         "Multiple Cc headers encountered",
                                         error);
        case VSL_MAIL_PARSER_BCC:
                return handle_recipients(parser, &parser->had_bcc,
                                         "Multiple Bcc headers encountered",
                                         error);
        case VSL_MAIL_PARSER_FROM:
                // From needs no flag here, since source_cb counts the addresses itself.
                return vsl_parse_addresses(&parser->buffer, source_cb, parser,
                                           error);
        case VSL_MAIL_PARSER_SUBJECT:
                return handle_subject(parser, error);
        case VSL_MAIL_PARSER_CONTENT_TYPE:
                return handle_content_type(parser, error);
        case VSL_MAIL_PARSER_TRANSFER_ENCODING:
                return handle_transfer_encoding(parser, error);
        }
        vsl_assert(!"unknown header kind");
        return false;
}

// The text chain: decoded bytes of the current text part become UTF-8,
// flowed lines are joined, and the result goes to data_cb or, in a
// multipart mail, to the text collected for the part. `final` finishes
// the chain after the last bytes.
bool emit_text(vsl_mail_parser *parser, const uint8_t *data, size_t length,
               bool final, vsl_error **error)
{
        // The charset has to come before the flowed decoding, which works on UTF-8. Each stage
        // writes to a buffer that is emptied at its next call, so data points into
        // parser->converted or parser->unflowed and is good only until then.
        if (parser->converter != nullptr) {
                vsl_buffer *out = &parser->converted;
                vsl_buffer_set_length(out, 0);
                if (!vsl_charset_convert(parser->converter, data, length, out,
                                         error) ||
                    (final &&
                     !vsl_charset_convert_end(parser->converter, out, error)))
                        return false;
                data = out->data;
                length = out->length;
        }
        if (parser->flowed) {
                vsl_buffer *out = &parser->unflowed;
                vsl_buffer_set_length(out, 0);
                vsl_flowed_decode(&parser->flowed_data, data, length, out);
                // The last flowed line can be closed only now, since until the end of the text
                // another line might have to be joined to it.
                if (final)
                        vsl_flowed_decode_end(&parser->flowed_data, out);
                data = out->data;
                length = out->length;
        }
        if (parser->collect != nullptr) {
                vsl_buffer_append(parser->collect, data, length);
                return true;
        }
        // The length can be 0: finish_text sends the tail of a base64 body through here even when
        // no bytes are left.
        return parser->data_cb(VSL_MAIL_PARSER_EVENT_CONTENT, data, length,
                               parser->cb_user_data, error);
}

// Tells finish_text whether a stage may still hold text. If not, a raw or quoted-printable body
// ends without an extra empty event.
bool has_chain(const vsl_mail_parser *parser)
{
        return parser->converter != nullptr || parser->flowed;
}

// Starts decoding a text part (or the whole body) as its headers say.
bool start_text(vsl_mail_parser *parser, vsl_buffer *collect, vsl_error **error)
{
        const vsl_mail_parser_part *part = &parser->part;

        // Copied out of part, as are flowed and collect below, so that the running decoder depends
        // on the parser's own fields and not on the headers being collected.
        parser->encoding = part->encoding;
        switch (parser->encoding) {
        case VSL_MAIL_PARSER_ENCODING_RAW:
                break;
        case VSL_MAIL_PARSER_ENCODING_BASE64:
                vsl_base64_decode_start(&parser->base64_data);
                break;
        case VSL_MAIL_PARSER_ENCODING_QUOTED_PRINTABLE:
                vsl_quoted_printable_decode_start(&parser->qp_data, false);
                break;
        }

        // 8-bit text that names no charset is what mailx and scripts
        // write in the user's locale: valid UTF-8 is kept, anything else
        // read as Windows-1252. Encoded bodies without a charset come from
        // MIME-aware programs and pass unchanged, as they always did.
        vsl_charset_converter_free(parser->converter);
        // Cleared at once because the return for an unknown charset leaves the converter unset; a
        // stale pointer would be freed a second time by the next start_text or by
        // vsl_mail_parser_free.
        parser->converter = nullptr;
        if (part->charset != nullptr) {
                // Text that names UTF-8 gets no converter and its bytes pass unchanged.
                if (!vsl_charset_is_utf8(part->charset)) {
                        parser->converter =
                            vsl_charset_converter_new(part->charset);
                        if (parser->converter == nullptr)
                                return fail(
                                    error,
                                    VSL_MAIL_PARSER_ERROR_INVALID_CONTENT_TYPE,
                                    "Unsupported charset “%s”", part->charset);
                }
        } else if (parser->encoding == VSL_MAIL_PARSER_ENCODING_RAW) {
                parser->converter = vsl_charset_converter_new(nullptr);
        }

        parser->flowed = part->flowed;
        if (parser->flowed)
                vsl_flowed_decode_start(&parser->flowed_data, part->delsp);
        // Null sends the text straight to data_cb. Otherwise it points at the part_text of the
        // innermost level and is not owned, so finish_text has to run before that level is freed;
        // end_inside keeps this order.
        parser->collect = collect;
        return true;
}

// Decodes one slice of the body of the current text; returns the bytes
// used (never 0 for input that is not empty) or -1.
ssize_t decode_slice(vsl_mail_parser *parser, const uint8_t *data,
                     size_t length, vsl_error **error)
{
        uint8_t out[decode_buffer_size];
        size_t slice = length;
        ssize_t got;

        switch (parser->encoding) {
        case VSL_MAIL_PARSER_ENCODING_RAW:
                // Raw input needs no stack buffer and is taken whole, whatever its length.
                if (!emit_text(parser, data, length, false, error))
                        return -1;
                return length;

        case VSL_MAIL_PARSER_ENCODING_BASE64:
                // The rest of the input is not lost: the return value tells the caller how much
                // was used. With 1500 bytes the calls take 680, 680 and 140. The decoder's state
                // carries an unfinished group of four characters from one slice to the next.
                if (slice > max_base64_slice)
                        slice = max_base64_slice;
                got = vsl_base64_decode(&parser->base64_data, data, slice, out,
                                        error);
                break;

        case VSL_MAIL_PARSER_ENCODING_QUOTED_PRINTABLE:
                if (slice > max_qp_slice)
                        slice = max_qp_slice;
                got = vsl_quoted_printable_decode(&parser->qp_data, data, slice,
                                                  out, error);
                break;

        default:
                vsl_assert(!"unknown body encoding");
                return -1;
        }

        if (got < 0)
                return -1;
        vsl_assert(static_cast<size_t>(got) <= sizeof out);
        if (!emit_text(parser, out, got, false, error))
                return -1;
        // Returns the input used, not the output made; the two differ for encoded bodies, and got
        // may be 0 while slice is not.
        return slice;
}

// For callers that need the whole input decoded before they go on, as body_bytes does.
// handle_content calls decode_slice directly instead and leaves the repetition to the loop in
// vsl_mail_parser_parse.
bool decode_all(vsl_mail_parser *parser, const uint8_t *data, size_t length,
                vsl_error **error)
{
        while (length > 0) {
                ssize_t used = decode_slice(parser, data, length, error);
                if (used < 0)
                        return false;
                data += used;
                length -= used;
        }
        return true;
}

// After the last byte of the current text: the decoder's tail, then the
// chain's.
bool finish_text(vsl_mail_parser *parser, vsl_error **error)
{
        // The transfer decoder ends before the chain does, because its last bytes still have to be
        // converted and unflowed. Base64 can yield a tail here, while for quoted-printable the end
        // is a check without output of its own.
        switch (parser->encoding) {
        case VSL_MAIL_PARSER_ENCODING_RAW:
                return !has_chain(parser) ||
                       emit_text(parser, nullptr, 0, true, error);
        case VSL_MAIL_PARSER_ENCODING_BASE64: {
                uint8_t tail[3];
                ssize_t got =
                    vsl_base64_decode_end(&parser->base64_data, tail, error);
                if (got < 0)
                        return false;
                return emit_text(parser, tail, got, true, error);
        }
        case VSL_MAIL_PARSER_ENCODING_QUOTED_PRINTABLE:
                return vsl_quoted_printable_decode_end(&parser->qp_data,
                                                       error) &&
                       (!has_chain(parser) ||
                        emit_text(parser, nullptr, 0, true, error));
        }
        vsl_assert(!"unknown body encoding");
        return false;
}

// Frees what is in part, so part has to be zeroed or valid before the call. The memset leaves no
// freed pointer behind, which allows repeated calls; media and encoding are then set by name, so
// the defaults do not rest on the order of the enums.
void clear_part(vsl_mail_parser_part *part)
{
        vsl_free(part->charset);
        vsl_free(part->boundary);
        vsl_free(part->name);
        vsl_free(part->type);
        memset(part, 0, sizeof *part);
        // No Content-Type: plain text.
        part->media = VSL_MAIL_PARSER_MEDIA_TEXT_PLAIN;
        part->encoding = VSL_MAIL_PARSER_ENCODING_RAW;
}

// Multipart mail. The body is read in lines, since boundaries are lines;
// the chosen text of each multipart is collected and delivered in one
// event when the outermost one ends, because an alternative that comes
// later may be the better one and an attachment anywhere refuses the
// whole mail.

vsl_mail_parser_level *innermost(vsl_mail_parser *parser)
{
        // Needs at least one open level; with n_levels at 0 it would point before the array.
        return &parser->levels[parser->n_levels - 1];
}

bool fail_attachment(vsl_error **error, const char *name)
{
        return fail(error, VSL_MAIL_PARSER_ERROR_ATTACHMENT,
                    "Attachments cannot be sent over Bitmessage: %s", name);
}

bool push_level(vsl_mail_parser *parser, vsl_error **error)
{
        vsl_mail_parser_part *part = &parser->part;
        // Without a boundary no line could ever end a part, and an empty one would make any line
        // of two dashes a boundary.
        if (part->boundary == nullptr || part->boundary[0] == '\0')
                return fail(error, VSL_MAIL_PARSER_ERROR_INVALID_MIME,
                            "The multipart content type “%s” has no boundary",
                            part->type);
        // levels holds VSL_MAIL_PARSER_MAX_DEPTH entries, so this test must come before n_levels
        // grows.
        if (parser->n_levels == VSL_MAIL_PARSER_MAX_DEPTH)
                return fail(error, VSL_MAIL_PARSER_ERROR_INVALID_MIME,
                            "Multipart parts are nested too deeply");

        // The slot may have been used by an earlier multipart and still hold pointers that
        // free_level has freed, so it is zeroed before anything is stored. That also sets both
        // ranks and n_parts to 0.
        vsl_mail_parser_level *level = &parser->levels[parser->n_levels++];
        memset(level, 0, sizeof *level);
        // The boundary moves to the level. Part gives up the pointer so that clear_part, which
        // runs at the next boundary, does not free a text the level still compares with.
        level->boundary = part->boundary;
        part->boundary = nullptr;
        level->kind = part->multipart;
        vsl_buffer_init(&level->text);
        vsl_buffer_init(&level->part_text);
        // Lines before the first boundary belong to no part and are skipped; find_boundary still
        // sees them.
        parser->mime_state = VSL_MAIL_PARSER_MIME_SKIP;
        return true;
}

// Leaves the pointers as they are. The caller has to lower n_levels afterwards, or
// vsl_mail_parser_free would free the level again.
void free_level(vsl_mail_parser_level *level)
{
        vsl_free(level->boundary);
        vsl_buffer_destroy(&level->text);
        vsl_free(level->attachment);
        vsl_buffer_destroy(&level->part_text);
        vsl_free(level->part_attachment);
}

// Moves the text without a copy: the old target is freed, and the source becomes null so that a
// later free of it does no harm.
void take_text(char **to, char **from)
{
        vsl_free(*to);
        *to = *from;
        *from = nullptr;
}

// Copies and leaves the source as it was; the two buffers must not be the same one.
void replace_buffer(vsl_buffer *to, const vsl_buffer *from)
{
        vsl_buffer_set_length(to, 0);
        vsl_buffer_append(to, from->data, from->length);
}

// Folds the result of the level's current part into the level.
void end_part(vsl_mail_parser_level *level)
{
        // Before the first boundary there is no part yet. The first boundary_line and the end of a
        // multipart without any boundary both come through here.
        if (level->n_parts == 0)
                return;

        switch (level->kind) {
        case VSL_MAIL_PARSER_MULTIPART_MIXED:
                // Only the first attachment's name is kept, as one is enough for the message. Any
                // other is freed at the end of the function.
                if (level->part_attachment != nullptr &&
                    level->attachment == nullptr)
                        take_text(&level->attachment, &level->part_attachment);
                if (level->part_rank > 0) {
                        // Texts in order, each on lines of its own.
                        vsl_buffer *text = &level->text;
                        // Two parts "Hi" and "Bye" become "Hi\nBye"; if the first already ends in
                        // a line feed, none is added.
                        if (text->length > 0 &&
                            text->data[text->length - 1] != '\n')
                                vsl_buffer_append_c(text, '\n');
                        vsl_buffer_append(text, level->part_text.data,
                                          level->part_text.length);
                        // A mixed multipart ranks 1 however good its texts are. Inside an
                        // alternative it therefore loses to a text/plain (2) and does not displace
                        // an earlier text of rank 1. The rank also records that some text part was
                        // there, even an empty one.
                        if (level->rank == 0)
                                level->rank = 1;
                }
                break;
        case VSL_MAIL_PARSER_MULTIPART_ALTERNATIVE:
                // An alternative holding an attachment is no choice; it is
                // named only when nothing else is left.
                if (level->part_attachment != nullptr) {
                        if (level->attachment == nullptr)
                                take_text(&level->attachment,
                                          &level->part_attachment);
                } else if (level->part_rank > level->rank) {
                        // An equal rank does not replace the text, so of two alternatives that are
                        // equally good the first stays.
                        replace_buffer(&level->text, &level->part_text);
                        level->rank = level->part_rank;
                }
                break;
        case VSL_MAIL_PARSER_MULTIPART_SIGNED:
                // The first part is the signed content and the second the signature, so later
                // parts must not touch the result. n_parts is still 1 when the second boundary
                // ends the first part, as boundary_line counts up after calling this.
                if (level->n_parts == 1) {
                        replace_buffer(&level->text, &level->part_text);
                        level->rank = level->part_rank;
                        take_text(&level->attachment, &level->part_attachment);
                }
                break;
        }

        // The next part starts from nothing. Without this, a part that is skipped would hand in
        // the text, rank or attachment of the one before it.
        vsl_buffer_set_length(&level->part_text, 0);
        level->part_rank = 0;
        vsl_free(level->part_attachment);
        level->part_attachment = nullptr;
}

// Ends the innermost multipart: its text becomes the result of the part
// of the one around it, or, for the outermost, the mail's body.
bool close_level(vsl_mail_parser *parser, vsl_error **error)
{
        vsl_mail_parser_level *level = innermost(parser);
        // Folds in the last part, which has no further separator of its own level to do so.
        end_part(level);
        // Once some alternative gave a text, the ones with attachments were merely not chosen and
        // must not refuse the mail. For the other kinds an attachment counts whatever the rank.
        if (level->kind == VSL_MAIL_PARSER_MULTIPART_ALTERNATIVE &&
            level->rank > 0) {
                vsl_free(level->attachment);
                level->attachment = nullptr;
        }

        parser->mime_state = VSL_MAIL_PARSER_MIME_SKIP;

        if (parser->n_levels == 1) {
                // n_levels drops to 0 below, so this flag is what still sends later input to
                // handle_mime, where it is dropped. Without it handle_content would decode the
                // lines after the final boundary as body text.
                parser->mime_done = true;
                bool ok;
                // The order matters: an attachment refuses the mail even if there is text beside
                // it, and missing text is reported only when no attachment explains it. The text
                // is delivered in a single event, here and nowhere else for multipart mail.
                if (level->attachment != nullptr)
                        ok = fail_attachment(error, level->attachment);
                else if (level->rank == 0)
                        ok = fail(error, VSL_MAIL_PARSER_ERROR_INVALID_MIME,
                                  "The multipart mail holds no text part");
                else
                        ok = parser->data_cb(
                            VSL_MAIL_PARSER_EVENT_CONTENT, level->text.data,
                            level->text.length, parser->cb_user_data, error);
                // Runs on failure too, so vsl_mail_parser_free finds no open level after an error.
                // The text had to be delivered first, since data_cb reads it from the level.
                free_level(level);
                parser->n_levels = 0;
                return ok;
        }

        // The levels lie next to each other, so the one around this one is at the index before it.
        // Its part_text, part_rank and part_attachment now look as if a plain part had ended
        // there, and its own end_part will judge them.
        vsl_mail_parser_level *outer = level - 1;
        replace_buffer(&outer->part_text, &level->text);
        outer->part_rank = level->rank;
        take_text(&outer->part_attachment, &level->attachment);
        free_level(level);
        parser->n_levels--;
        return true;
}

// Whether a part of this kind is still worth reading.
bool part_wanted(const vsl_mail_parser_level *level)
{
        switch (level->kind) {
        case VSL_MAIL_PARSER_MULTIPART_MIXED:
                return true;
        case VSL_MAIL_PARSER_MULTIPART_ALTERNATIVE:
                // Rank 2 is a text/plain, which nothing can beat, so the parts after it are
                // skipped with their attachments. With HTML first the rank is 1 and reading goes
                // on.
                return level->rank < 2;
        case VSL_MAIL_PARSER_MULTIPART_SIGNED:
                // The parts after the first hold the signature, which would otherwise count as an
                // attachment and refuse the mail.
                return level->n_parts == 1;
        }
        return true;
}

// Looks at all open levels, not just the innermost: an attachment in a mixed part within an
// alternative can still be passed over when another alternative gives a text.
bool inside_alternative(const vsl_mail_parser *parser)
{
        for (int i = 0; i < parser->n_levels; i++) {
                if (parser->levels[i].kind ==
                    VSL_MAIL_PARSER_MULTIPART_ALTERNATIVE)
                        return true;
        }
        return false;
}

// The headers of a part have ended: decide what becomes of its body.
bool begin_part_body(vsl_mail_parser *parser, vsl_error **error)
{
        vsl_mail_parser_level *level = innermost(parser);
        vsl_mail_parser_part *part = &parser->part;
        // The default for the returns below: an unwanted part and an attachment within an
        // alternative are skipped up to the next boundary. A text part changes the state to
        // reading its body.
        parser->mime_state = VSL_MAIL_PARSER_MIME_SKIP;

        // An unwanted multipart is not pushed as a level, so its own boundaries are unknown and
        // skipped like other lines.
        if (!part_wanted(level))
                return true;

        switch (part->media) {
        case VSL_MAIL_PARSER_MEDIA_MULTIPART:
                return push_level(parser, error);
        case VSL_MAIL_PARSER_MEDIA_TEXT:
        case VSL_MAIL_PARSER_MEDIA_TEXT_PLAIN:
                // These ranks drive the choice in end_part: 2 for text/plain, 1 for other text
                // such as HTML, 0 for no text. HTML followed by plain text goes from 1 to 2 and
                // the plain text replaces the HTML.
                level->part_rank =
                    part->media == VSL_MAIL_PARSER_MEDIA_TEXT_PLAIN ? 2 : 1;
                parser->mime_state = VSL_MAIL_PARSER_MIME_BODY;
                return start_text(parser, &level->part_text, error);
        case VSL_MAIL_PARSER_MEDIA_OTHER:
                break;
        }

        const char *name = part->name != nullptr   ? part->name
                           : part->type != nullptr ? part->type
                                                   : "(unnamed)";
        // Only an alternative may still choose a text instead; elsewhere
        // the mail is refused at once, before the attachment is read.
        if (!inside_alternative(parser))
                return fail_attachment(error, name);
        // part_rank stays 0, and the name alone makes end_part reject this alternative. It is a
        // copy because clear_part frees the part's name at the next boundary.
        level->part_attachment = vsl_strdup(name);
        return true;
}

// Applies the header collected so far. It runs when a new header line, the blank line or a
// boundary shows that the value is complete, and also before the first header, when the kind is
// VSL_MAIL_PARSER_SKIP and nothing happens.
bool finish_part_header(vsl_mail_parser *parser, vsl_error **error)
{
        vsl_buffer *value = &parser->part_header;
        if (value->length > 0 && value->data[value->length - 1] == ' ')
                value->length--;

        bool ok = true;
        switch (parser->part_header_kind) {
        case VSL_MAIL_PARSER_CONTENT_TYPE:
                ok = parse_content_type(parser, value, true, error);
                break;
        case VSL_MAIL_PARSER_TRANSFER_ENCODING:
                ok = parse_transfer_encoding(parser, value, error);
                break;
        case content_disposition: {
                // Made to look like a Content-Type for the parser.
                vsl_buffer text;
                vsl_buffer_init(&text);
                // Turns "attachment; filename=a.pdf" into "x/attachment; filename=a.pdf", which
                // has the type/subtype form the parser expects. It is built in a separate buffer
                // so that value stays as it was.
                vsl_buffer_append_string(&text, "x/");
                vsl_buffer_append(&text, value->data, value->length);
                vsl_buffer_append_c(&text, '\0');
                // The result is ignored on purpose of the format's role here: a
                // Content-Disposition that cannot be parsed costs the file name, not the mail.
                vsl_parse_content_type(
                    reinterpret_cast<const char *>(text.data),
                    disposition_type_cb, disposition_attribute_cb, parser);
                vsl_buffer_destroy(&text);
                break;
        }
        default:
                break;
        }
        // Reset on failure as well. Otherwise the next call would apply the same kind to an empty
        // value.
        parser->part_header_kind = VSL_MAIL_PARSER_SKIP;
        vsl_buffer_set_length(value, 0);
        return ok;
}

// Appends header text with every run of blanks made one space.
void append_blanks_folded(vsl_buffer *buf, const uint8_t *data, size_t length)
{
        for (size_t i = 0; i < length; i++) {
                if (data[i] == ' ' || data[i] == '\t') {
                        if (buf->length > 0 &&
                            buf->data[buf->length - 1] != ' ')
                                vsl_buffer_append_c(buf, ' ');
                } else {
                        vsl_buffer_append_c(buf, data[i]);
                }
        }
}

bool part_header_line(vsl_mail_parser *parser, const uint8_t *data,
                      size_t length, vsl_error **error)
{
        // The blank line between headers and body. The pending header must be applied first, since
        // begin_part_body decides by the type and encoding it may set.
        if (length == 0) {
                if (!finish_part_header(parser, error))
                        return false;
                return begin_part_body(parser, error);
        }
        // A line that starts with a blank continues the header above it, so it must be tested
        // before that header is finished. If that header is one to skip, its text is collected all
        // the same and dropped later.
        if (data[0] == ' ' || data[0] == '\t') {
                if (parser->part_header.length > 0)
                        vsl_buffer_append_c(&parser->part_header, ' ');
                append_blanks_folded(&parser->part_header, data, length);
                return true;
        }
        if (!finish_part_header(parser, error))
                return false;

        const uint8_t *colon =
            static_cast<const uint8_t *>(memchr(data, ':', length));
        if (colon == nullptr)
                return fail(error, VSL_MAIL_PARSER_ERROR_INVALID_MIME,
                            "A header line of a MIME part has no colon");
        // Like in lookup_header, the name is compared up to the colon with nothing trimmed.
        size_t name_length = colon - data;
        if (ascii_casecmp(data, name_length, "content-type"))
                parser->part_header_kind = VSL_MAIL_PARSER_CONTENT_TYPE;
        else if (ascii_casecmp(data, name_length, "content-transfer-encoding"))
                parser->part_header_kind = VSL_MAIL_PARSER_TRANSFER_ENCODING;
        else if (ascii_casecmp(data, name_length, "content-disposition"))
                parser->part_header_kind = content_disposition;
        else
                parser->part_header_kind = VSL_MAIL_PARSER_SKIP;
        append_blanks_folded(&parser->part_header, colon + 1,
                             data + length - colon - 1);
        return true;
}

// The level whose boundary this line is, with `closing` set for the
// final one ("--" after the boundary); -1 for any other line. Blanks may
// follow a boundary.
int find_boundary(const vsl_mail_parser *parser, const uint8_t *data,
                  size_t length, bool *closing)
{
        if (length < 2 || data[0] != '-' || data[1] != '-')
                return -1;
        // Goes from the innermost level outwards, because a boundary of an outer multipart also
        // ends the inner ones that were never closed.
        for (int i = parser->n_levels - 1; i >= 0; i--) {
                const char *boundary = parser->levels[i].boundary;
                size_t n = strlen(boundary);
                // Guarantees 2 + n <= length, so the subtraction below cannot wrap around.
                if (length - 2 < n || memcmp(data + 2, boundary, n) != 0)
                        continue;
                size_t rest = 2 + n;
                *closing = length - rest >= 2 && data[rest] == '-' &&
                           data[rest + 1] == '-';
                if (*closing)
                        rest += 2;
                // What follows the boundary must be blanks to the end. With the boundary "ab",
                // "--ab" and "--ab  " separate parts and "--ab--" closes, while "--abc" leaves
                // rest at 4 of 5 bytes, does not count, and the search goes on outwards.
                while (rest < length &&
                       (data[rest] == ' ' || data[rest] == '\t'))
                        rest++;
                if (rest == length)
                        return i;
        }
        return -1;
}

// Ends whatever is open inside the level `index`, which a boundary line
// of that level (or the end of the mail) ends too.
bool end_inside(vsl_mail_parser *parser, int index, vsl_error **error)
{
        if (parser->mime_state == VSL_MAIL_PARSER_MIME_BODY) {
                // The text has to be finished while its level is still open: collect points into
                // that level, and the loop below frees the inner ones.
                if (!finish_text(parser, error))
                        return false;
        } else if (parser->mime_state == VSL_MAIL_PARSER_MIME_HEADERS) {
                // A part cut off in its headers holds nothing.
                if (!finish_part_header(parser, error))
                        return false;
        }
        parser->mime_state = VSL_MAIL_PARSER_MIME_SKIP;
        // The line end before a boundary belongs to the boundary, not to the text: "a\n--b" gives
        // the text "a".
        parser->held_eol = false;

        // Closes from the inside out, each level handing its result to the one around it. The
        // level at index itself stays open, so the caller can go on with its next part or close
        // it.
        while (parser->n_levels - 1 > index) {
                if (!close_level(parser, error))
                        return false;
        }
        return true;
}

bool boundary_line(vsl_mail_parser *parser, int index, bool closing,
                   vsl_error **error)
{
        if (!end_inside(parser, index, error))
                return false;
        if (closing)
                return close_level(parser, error);

        vsl_mail_parser_level *level = innermost(parser);
        // Folds in the part that just ended, including the result of a multipart closed a moment
        // ago, before n_parts moves on. On the first boundary there is nothing to fold.
        end_part(level);
        level->n_parts++;
        // Attributes must not carry over: a part without a Content-Type is plain text whatever the
        // part before it, or the mail's own header, said.
        clear_part(&parser->part);
        parser->mime_state = VSL_MAIL_PARSER_MIME_HEADERS;
        return true;
}

// Body bytes of the current text part; the line end held before them
// goes first.
bool body_bytes(vsl_mail_parser *parser, const uint8_t *data, size_t length,
                vsl_error **error)
{
        // Cleared before decoding, so the line end goes out once. For "a", an empty line and "b",
        // the empty line sends the first line end and holds its own, which then goes out before
        // "b": the text is "a\n\nb".
        if (parser->held_eol) {
                parser->held_eol = false;
                const char *eol = parser->held_crlf ? "\r\n" : "\n";
                if (!decode_all(parser, reinterpret_cast<const uint8_t *>(eol),
                                strlen(eol), error))
                        return false;
        }
        // An empty line decodes nothing here, yet the call still matters for the line end sent
        // above.
        return decode_all(parser, data, length, error);
}

// A whole line of a multipart body, without its line end.
bool mime_line(vsl_mail_parser *parser, const uint8_t *data, size_t length,
               bool crlf, vsl_error **error)
{
        bool closing;
        // Tested first in every state, since a boundary also ends a part that is skipped or cut
        // off in its headers.
        int index = find_boundary(parser, data, length, &closing);
        if (index >= 0)
                return boundary_line(parser, index, closing, error);

        switch (parser->mime_state) {
        case VSL_MAIL_PARSER_MIME_SKIP:
                return true;
        case VSL_MAIL_PARSER_MIME_HEADERS:
                return part_header_line(parser, data, length, error);
        case VSL_MAIL_PARSER_MIME_BODY:
                if (!body_bytes(parser, data, length, error))
                        return false;
                // Whether this line end is text is known only when the next line turns out to be a
                // boundary or not. Its kind is kept too, so CRLF text stays CRLF.
                parser->held_eol = true;
                parser->held_crlf = crlf;
                return true;
        }
        return true;
}

// Longest line that is kept whole to see whether it is a boundary; a
// body line that grows past it is passed on as it comes. Boundaries are
// at most 70 characters.
constexpr size_t max_boundary_line = 256;

// Uses the input up to and including one line feed; the parse loop calls again for the next line.
// Without a line feed the bytes wait in parser->line, so a boundary that is split between two
// chunks is still recognised.
ssize_t handle_mime(vsl_mail_parser *parser, const uint8_t *data, size_t length,
                    vsl_error **error)
{
        if (parser->mime_done)
                return length;

        const uint8_t *lf =
            static_cast<const uint8_t *>(memchr(data, '\n', length));
        size_t n = lf != nullptr ? lf - data : length;
        vsl_buffer *line = &parser->line;
        vsl_buffer_append(line, data, n);

        // Part headers are exempt, as part_header_line needs the whole line to find the colon. In
        // a body, a base64 text written as one huge line would otherwise be held in memory until
        // its end.
        if (!parser->line_passed && line->length > max_boundary_line &&
            parser->mime_state != VSL_MAIL_PARSER_MIME_HEADERS) {
                parser->line_passed = true;
                if (parser->mime_state == VSL_MAIL_PARSER_MIME_SKIP)
                        vsl_buffer_set_length(line, 0);
        }
        if (parser->line_passed) {
                // Not a boundary: pass it on, all but a carriage return
                // that may turn out to end the line.
                size_t keep =
                    line->length > 0 && line->data[line->length - 1] == '\r'
                        ? 1
                        : 0;
                if (parser->mime_state == VSL_MAIL_PARSER_MIME_BODY &&
                    !body_bytes(parser, line->data, line->length - keep, error))
                        return -1;
                // Keeps the last carriage return at the front of the buffer. If the next chunk
                // starts with a line feed the two form a CRLF; if not, it is sent as text with the
                // next bytes.
                memmove(line->data, line->data + line->length - keep, keep);
                vsl_buffer_set_length(line, keep);
        }
        if (lf == nullptr)
                return length;

        // The carriage return may have come with an earlier chunk; it is found here because line
        // still holds it.
        bool crlf = line->length > 0 && line->data[line->length - 1] == '\r';
        size_t text_length = line->length - (crlf ? 1 : 0);
        bool ok;
        if (parser->line_passed) {
                ok = true;
                // The text of a long line has already been passed on, so just its line end remains
                // to be held, as mime_line does for short lines.
                if (parser->mime_state == VSL_MAIL_PARSER_MIME_BODY) {
                        parser->held_eol = true;
                        parser->held_crlf = crlf;
                }
        } else {
                ok = mime_line(parser, line->data, text_length, crlf, error);
        }
        // Both are reset whatever the outcome, so the next line starts empty and is tested for a
        // boundary again.
        vsl_buffer_set_length(line, 0);
        parser->line_passed = false;
        // The 1 counts the line feed, which n leaves out.
        return ok ? static_cast<ssize_t>(n + 1) : -1;
}

// The mail ended: a last line without its line end still counts, and
// multiparts left open (no final boundary) end with it.
bool end_mime(vsl_mail_parser *parser, vsl_error **error)
{
        if (parser->mime_done)
                return true;
        vsl_buffer *line = &parser->line;
        if (line->length > 0 || parser->line_passed) {
                bool ok =
                    parser->line_passed
                        ? parser->mime_state != VSL_MAIL_PARSER_MIME_BODY ||
                              body_bytes(parser, line->data, line->length,
                                         error)
                        : mime_line(parser, line->data, line->length, false,
                                    error);
                vsl_buffer_set_length(line, 0);
                if (!ok)
                        return false;
                // The last line may itself have been the final boundary, written without a line
                // end. No level is open then, and going on would make innermost point before the
                // array.
                if (parser->mime_done)
                        return true;
        }
        // No boundary follows the last line: its line end is text.
        if (parser->held_eol &&
            parser->mime_state == VSL_MAIL_PARSER_MIME_BODY &&
            !body_bytes(parser, nullptr, 0, error))
                return false;
        // Closes the levels inside the outermost one, and close_level then delivers the body, so a
        // mail without its final boundary still gives its text.
        if (!end_inside(parser, 0, error))
                return false;
        return close_level(parser, error);
}

bool end_headers(vsl_mail_parser *parser, vsl_error **error)
{
        // mailx without -r and scripts that pipe bare text into sendmail
        // write no From; the bare refusal left users guessing what to add.
        if (!parser->had_from)
                return fail(error, VSL_MAIL_PARSER_ERROR_MISSING_HEADER,
                            "Missing From header (set one, e.g. "
                            "mailx -r BM-…@bitmessage)");
        // Checked once, at the blank line. A Bcc alone is enough, and recipients_given covers a
        // caller that knows the recipients from elsewhere.
        if (!parser->had_to && !parser->had_cc && !parser->had_bcc &&
            !parser->recipients_given)
                return fail(error, VSL_MAIL_PARSER_ERROR_MISSING_HEADER,
                            "Missing To, Cc or Bcc header");

        parser->state = VSL_MAIL_PARSER_CONTENT;

        // For a multipart the mail's own charset and transfer encoding are not used: the parts
        // bring theirs, and the first boundary clears these.
        if (parser->part.media == VSL_MAIL_PARSER_MEDIA_MULTIPART)
                return push_level(parser, error);
        // Other types, such as a mail that is all text/html, are decoded just like text/plain and
        // go to data_cb as they come.
        return start_text(parser, nullptr, error);
}

// Each handler gets the remaining input (never empty) and returns the bytes
// it consumed, which may be 0 when it only changed the state, or -1.

ssize_t handle_header_name(vsl_mail_parser *parser, const uint8_t *data,
                           size_t length, vsl_error **error)
{
        size_t n = 0;
        while (n < length && data[n] != ':' && data[n] != '\n')
                n++;

        // Appended, not replaced, as a name may be split between chunks: "Sub" and "ject:" give
        // "Subject". handle_check_continuation has emptied the buffer after the header before.
        vsl_buffer_append(&parser->buffer, data, n);
        if (n == length)
                return n;

        if (data[n] == '\n') {
                const vsl_buffer *name = &parser->buffer;
                // An empty line, with or without a carriage return, ends the headers. The line
                // feed itself is consumed, so the body starts with the byte after it.
                if (name->length == 0 ||
                    (name->length == 1 && name->data[0] == '\r')) {
                        if (!end_headers(parser, error))
                                return -1;
                        return n + 1;
                }
                fail_header(error, "End of line encountered in the middle of "
                                   "a header");
                return -1;
        }

        parser->current_header = lookup_header(&parser->buffer);
        parser->state = VSL_MAIL_PARSER_HEADER_VALUE_START;
        return n + 1;
}

// Skips the blanks after the colon. The name stays in the buffer until a byte that is no blank
// arrives; that byte is not consumed but left for handle_header_value, so a line end right after
// the colon gives an empty value.
ssize_t handle_header_value_start(vsl_mail_parser *parser, const uint8_t *data,
                                  size_t length)
{
        size_t n = 0;
        while (n < length && (data[n] == ' ' || data[n] == '\t'))
                n++;

        if (n < length) {
                vsl_buffer_set_length(&parser->buffer, 0);
                parser->state = VSL_MAIL_PARSER_HEADER_VALUE;
        }
        return n;
}

ssize_t handle_header_value(vsl_mail_parser *parser, const uint8_t *data,
                            size_t length, vsl_error **error)
{
        vsl_buffer *buf = &parser->buffer;

        for (size_t n = 0; n < length; n++) {
                switch (data[n]) {
                case ' ':
                case '\t':
                        // Looks at the buffer rather than the previous input byte, so a run of
                        // blanks that is split between two chunks, or includes the start of a
                        // continuation line, still gives one space.
                        if (buf->length == 0 ||
                            buf->data[buf->length - 1] != ' ')
                                vsl_buffer_append_c(buf, ' ');
                        break;
                case '\0':
                        // Later steps treat the value as text that ends at a zero byte, so one
                        // inside it would cut it short.
                        fail_header(error, "Null byte encountered in a header");
                        return -1;
                case '\r':
                        parser->state = VSL_MAIL_PARSER_CHECK_EOL;
                        return n + 1;
                case '\n':
                        parser->state = VSL_MAIL_PARSER_CHECK_CONTINUATION;
                        return n + 1;
                default:
                        vsl_buffer_append_c(buf, data[n]);
                        break;
                }
        }
        return length;
}

// Needs a state of its own because the line feed may come only with the next chunk.
ssize_t handle_check_eol(vsl_mail_parser *parser, const uint8_t *data,
                         vsl_error **error)
{
        if (data[0] != '\n') {
                fail_header(error, "\r encountered in headers which was not "
                                   "followed by \n");
                return -1;
        }
        parser->state = VSL_MAIL_PARSER_CHECK_CONTINUATION;
        return 1;
}

ssize_t handle_check_continuation(vsl_mail_parser *parser, const uint8_t *data,
                                  vsl_error **error)
{
        // A header's end shows only in the first byte of the line after it. The blank is not
        // consumed: handle_header_value reads it and makes it the space that joins the lines, so
        // "a\r\n\tb" gives "a b".
        if (data[0] == ' ' || data[0] == '\t') {
                parser->state = VSL_MAIL_PARSER_HEADER_VALUE;
                return 0;
        }

        vsl_buffer *buf = &parser->buffer;
        // Runs were reduced to one space, so removing one is enough. Without this, "base64 " would
        // not match its name in the encoding table.
        if (buf->length > 0 && buf->data[buf->length - 1] == ' ')
                buf->length--;

        if (!handle_header(parser, error))
                return -1;

        // The value is done with, and the name of the next header is collected in the same buffer.
        // The byte looked at stays unread, as it is the first of that name or of the blank line.
        vsl_buffer_set_length(buf, 0);
        parser->state = VSL_MAIL_PARSER_HEADER_NAME;
        return 0;
}

ssize_t handle_content(vsl_mail_parser *parser, const uint8_t *data,
                       size_t length, vsl_error **error)
{
        if (parser->n_levels > 0 || parser->mime_done)
                return handle_mime(parser, data, length, error);
        return decode_slice(parser, data, length, error);
}

} // namespace

// The caller owns the result and releases it with vsl_mail_parser_free. Both callbacks are
// required, since the handlers call them without a test; user_data is passed to them unchanged.
vsl_mail_parser *vsl_mail_parser_new(vsl_mail_parser_address_cb address_cb,
                                     vsl_mail_parser_data_cb data_cb,
                                     void *user_data)
{
        vsl_return_val_if_fail(address_cb != nullptr && data_cb != nullptr,
                               nullptr);

        auto *parser = vsl_new<vsl_mail_parser>();
        // Has to come before clear_part, which frees the pointers it finds in part. It also leaves
        // no level open and no flag set.
        memset(parser, 0, sizeof *parser);
        parser->state = VSL_MAIL_PARSER_HEADER_NAME;
        parser->current_header = VSL_MAIL_PARSER_SKIP;
        vsl_buffer_init(&parser->buffer);
        parser->address_cb = address_cb;
        parser->data_cb = data_cb;
        parser->cb_user_data = user_data;
        parser->encoding = VSL_MAIL_PARSER_ENCODING_RAW;
        clear_part(&parser->part);
        vsl_buffer_init(&parser->converted);
        vsl_buffer_init(&parser->unflowed);
        vsl_buffer_init(&parser->line);
        vsl_buffer_init(&parser->part_header);
        return parser;
}

// Has an effect only if called before the blank line after the headers is parsed, because
// end_headers makes the test once. It lifts the need for To, Cc or Bcc, while From is still
// required.
void vsl_mail_parser_set_recipients_given(vsl_mail_parser *parser)
{
        parser->recipients_given = true;
}

// May be called any number of times with chunks cut at any byte; an empty chunk changes nothing. A
// failure does not undo events already delivered: the recipients may have been reported before a
// later header refuses the mail.
bool vsl_mail_parser_parse(vsl_mail_parser *parser, const uint8_t *data,
                           size_t length, vsl_error **error)
{
        while (length > 0) {
                ssize_t used = -1;

                switch (parser->state) {
                case VSL_MAIL_PARSER_HEADER_NAME:
                        used = handle_header_name(parser, data, length, error);
                        break;
                case VSL_MAIL_PARSER_HEADER_VALUE_START:
                        used = handle_header_value_start(parser, data, length);
                        break;
                case VSL_MAIL_PARSER_HEADER_VALUE:
                        used = handle_header_value(parser, data, length, error);
                        break;
                case VSL_MAIL_PARSER_CHECK_EOL:
                        used = handle_check_eol(parser, data, error);
                        break;
                case VSL_MAIL_PARSER_CHECK_CONTINUATION:
                        used = handle_check_continuation(parser, data, error);
                        break;
                case VSL_MAIL_PARSER_CONTENT:
                        used = handle_content(parser, data, length, error);
                        break;
                }

                // A handler that returns 0 has moved to a state that consumes at least one byte or
                // changes again, so the loop always gets on.
                if (used < 0)
                        return false;
                data += used;
                length -= used;
        }

        return true;
}

// To be called once after the last chunk, as some errors and, for a multipart without its final
// boundary, the text itself come only now.
bool vsl_mail_parser_end(vsl_mail_parser *parser, vsl_error **error)
{
        // Headers must end in a blank line: a mail that stops right after "Subject: x\n" is
        // refused, even though its last header line is complete.
        if (parser->state != VSL_MAIL_PARSER_CONTENT)
                return fail_header(error, "The mail ended before the end of "
                                          "the headers was encountered");
        if (parser->n_levels > 0 || parser->mime_done)
                return end_mime(parser, error);
        return finish_text(parser, error);
}

// Works at any point, also after an error or in the middle of a mail. collect is not freed, as it
// merely points into one of the levels.
void vsl_mail_parser_free(vsl_mail_parser *parser)
{
        if (parser == nullptr)
                return;
        vsl_buffer_destroy(&parser->buffer);
        clear_part(&parser->part);
        vsl_charset_converter_free(parser->converter);
        vsl_buffer_destroy(&parser->converted);
        vsl_buffer_destroy(&parser->unflowed);
        // Levels are still open when the mail was abandoned or failed inside a multipart; after a
        // complete one n_levels is 0.
        for (int i = 0; i < parser->n_levels; i++)
                free_level(&parser->levels[i]);
        vsl_buffer_destroy(&parser->line);
        vsl_buffer_destroy(&parser->part_header);
        vsl_free(parser);
}
