#include "vsl-mail-parser.h"

#include "vsl-encoded-words.h"
#include "vsl-parse-addresses.h"
#include "vsl-parse-content-type.h"
#include "vsl-util.h"

#include <array>
#include <cstring>

#include <sys/types.h>

const vsl_error_domain vsl_mail_parser_error = {0};

namespace
{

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

// A base64 slice decodes to at most (680 + 3 carried) / 4 * 3 = 510 bytes,
// so its output always fits the stack buffer.
constexpr size_t decode_buffer_size = 512;
constexpr size_t max_base64_slice = 680;
constexpr size_t max_qp_slice = decode_buffer_size;
static_assert((max_base64_slice + 3) / 4 * 3 <= decode_buffer_size);

[[gnu::format(printf, 3, 4)]] bool fail(vsl_error **error, int code,
                                        const char *format, ...)
{
        va_list ap;
        va_start(ap, format);
        vsl_set_error_va_list(error, &vsl_mail_parser_error, code, format, ap);
        va_end(ap);
        return false;
}

bool fail_header(vsl_error **error, const char *message)
{
        return fail(error, VSL_MAIL_PARSER_ERROR_INVALID_HEADER, "%s", message);
}

// Case-insensitive for A-Z only; texts of different lengths differ.
bool ascii_casecmp(const uint8_t *a, size_t a_length, const char *b)
{
        size_t b_length = strlen(b);
        if (a_length != b_length)
                return false;
        for (size_t i = 0; i < a_length; i++) {
                if (vsl_ascii_tolower(a[i]) != vsl_ascii_tolower(b[i]))
                        return false;
        }
        return true;
}

bool ascii_casecmp(const char *a, const char *b)
{
        return ascii_casecmp(reinterpret_cast<const uint8_t *>(a), strlen(a),
                             b);
}

vsl_mail_parser_header lookup_header(const vsl_buffer *name)
{
        for (const auto &h : vsl_mail_parser_headers) {
                if (ascii_casecmp(name->data, name->length, h.name))
                        return h.header;
        }
        return VSL_MAIL_PARSER_SKIP;
}

bool destination_cb(const vsl_address *address, void *user_data,
                    vsl_error **error)
{
        auto *parser = static_cast<vsl_mail_parser *>(user_data);
        return parser->address_cb(VSL_MAIL_PARSER_EVENT_DESTINATION, address,
                                  parser->cb_user_data, error);
}

bool source_cb(const vsl_address *address, void *user_data, vsl_error **error)
{
        auto *parser = static_cast<vsl_mail_parser *>(user_data);
        if (parser->had_from)
                return fail_header(error,
                                   "Multiple from addresses encountered");
        parser->had_from = true;
        return parser->address_cb(VSL_MAIL_PARSER_EVENT_SOURCE, address,
                                  parser->cb_user_data, error);
}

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
        size_t length = vsl_encoded_words_decode(parser->buffer.data,
                                                 parser->buffer.length);
        return parser->data_cb(VSL_MAIL_PARSER_EVENT_SUBJECT,
                               parser->buffer.data, length,
                               parser->cb_user_data, error);
}

struct content_type_data {
        vsl_mail_parser *parser;
        // What a callback refused, if anything.
        vsl_error *error;
};

bool content_type_type_cb(const char *type, void *user_data)
{
        auto *data = static_cast<content_type_data *>(user_data);
        if (ascii_casecmp(type, "text/plain") ||
            ascii_casecmp(type, "text/markdown"))
                return true;
        fail(&data->error, VSL_MAIL_PARSER_ERROR_INVALID_CONTENT_TYPE,
             "Unsupported content type “%s”", type);
        return false;
}

bool content_type_attribute_cb(const char *attribute, const char *value,
                               void *user_data)
{
        auto *data = static_cast<content_type_data *>(user_data);
        if (!ascii_casecmp(attribute, "charset") ||
            ascii_casecmp(value, "utf-8") || ascii_casecmp(value, "us-ascii"))
                return true;
        fail(&data->error, VSL_MAIL_PARSER_ERROR_INVALID_CONTENT_TYPE,
             "Unsupported charset “%s”", value);
        return false;
}

bool handle_content_type(vsl_mail_parser *parser, vsl_error **error)
{
        if (parser->had_content_type)
                return fail_header(error,
                                   "Content-Type header specified twice");
        parser->had_content_type = true;

        // Values never hold a zero byte, so this terminates the text.
        vsl_buffer_append_c(&parser->buffer, '\0');

        content_type_data data = {parser, nullptr};
        if (vsl_parse_content_type(
                reinterpret_cast<const char *>(parser->buffer.data),
                content_type_type_cb, content_type_attribute_cb, &data))
                return true;

        if (data.error != nullptr) {
                vsl_error_propagate(error, data.error);
                return false;
        }
        return fail_header(error, "Invalid Content-Type header encountered");
}

bool handle_transfer_encoding(vsl_mail_parser *parser, vsl_error **error)
{
        if (parser->had_transfer_encoding)
                return fail_header(error,
                                   "Transfer-Encoding header specified twice");
        parser->had_transfer_encoding = true;

        static constexpr struct {
                const char *name;
                vsl_mail_parser_encoding encoding;
        } encodings[] = {
            {"base64", VSL_MAIL_PARSER_ENCODING_BASE64},
            {"quoted-printable", VSL_MAIL_PARSER_ENCODING_QUOTED_PRINTABLE},
            {"7bit", VSL_MAIL_PARSER_ENCODING_RAW},
            {"8bit", VSL_MAIL_PARSER_ENCODING_RAW},
        };

        const vsl_buffer *value = &parser->buffer;
        for (const auto &e : encodings) {
                if (ascii_casecmp(value->data, value->length, e.name)) {
                        parser->encoding = e.encoding;
                        return true;
                }
        }

        return fail(error, VSL_MAIL_PARSER_ERROR_INVALID_TRANSFER_ENCODING,
                    "Unsupported transfer encoding “%.*s”",
                    static_cast<int>(value->length),
                    reinterpret_cast<const char *>(value->data));
}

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

bool end_headers(vsl_mail_parser *parser, vsl_error **error)
{
        // mailx without -r and scripts that pipe bare text into sendmail
        // write no From; the bare refusal left users guessing what to add.
        if (!parser->had_from)
                return fail(error, VSL_MAIL_PARSER_ERROR_MISSING_HEADER,
                            "Missing From header (set one, e.g. "
                            "mailx -r BM-…@bitmessage)");
        if (!parser->had_to && !parser->had_cc && !parser->had_bcc)
                return fail(error, VSL_MAIL_PARSER_ERROR_MISSING_HEADER,
                            "Missing To, Cc or Bcc header");

        parser->state = VSL_MAIL_PARSER_CONTENT;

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
        return true;
}

// Each handler gets the remaining input (never empty) and returns the bytes
// it consumed, which may be 0 when it only changed the state, or -1.

ssize_t handle_header_name(vsl_mail_parser *parser, const uint8_t *data,
                           size_t length, vsl_error **error)
{
        size_t n = 0;
        while (n < length && data[n] != ':' && data[n] != '\n')
                n++;

        vsl_buffer_append(&parser->buffer, data, n);
        if (n == length)
                return n;

        if (data[n] == '\n') {
                const vsl_buffer *name = &parser->buffer;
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
                        if (buf->length == 0 ||
                            buf->data[buf->length - 1] != ' ')
                                vsl_buffer_append_c(buf, ' ');
                        break;
                case '\0':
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
        if (data[0] == ' ' || data[0] == '\t') {
                parser->state = VSL_MAIL_PARSER_HEADER_VALUE;
                return 0;
        }

        vsl_buffer *buf = &parser->buffer;
        if (buf->length > 0 && buf->data[buf->length - 1] == ' ')
                buf->length--;

        if (!handle_header(parser, error))
                return -1;

        vsl_buffer_set_length(buf, 0);
        parser->state = VSL_MAIL_PARSER_HEADER_NAME;
        return 0;
}

ssize_t handle_content(vsl_mail_parser *parser, const uint8_t *data,
                       size_t length, vsl_error **error)
{
        uint8_t out[decode_buffer_size];
        size_t slice = length;
        ssize_t got;

        switch (parser->encoding) {
        case VSL_MAIL_PARSER_ENCODING_RAW:
                if (!parser->data_cb(VSL_MAIL_PARSER_EVENT_CONTENT, data,
                                     length, parser->cb_user_data, error))
                        return -1;
                return length;

        case VSL_MAIL_PARSER_ENCODING_BASE64:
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
        if (!parser->data_cb(VSL_MAIL_PARSER_EVENT_CONTENT, out, got,
                             parser->cb_user_data, error))
                return -1;
        return slice;
}

} // namespace

vsl_mail_parser *vsl_mail_parser_new(vsl_mail_parser_address_cb address_cb,
                                     vsl_mail_parser_data_cb data_cb,
                                     void *user_data)
{
        vsl_return_val_if_fail(address_cb != nullptr && data_cb != nullptr,
                               nullptr);

        auto *parser = vsl_new<vsl_mail_parser>();
        memset(parser, 0, sizeof *parser);
        parser->state = VSL_MAIL_PARSER_HEADER_NAME;
        parser->current_header = VSL_MAIL_PARSER_SKIP;
        vsl_buffer_init(&parser->buffer);
        parser->address_cb = address_cb;
        parser->data_cb = data_cb;
        parser->cb_user_data = user_data;
        parser->encoding = VSL_MAIL_PARSER_ENCODING_RAW;
        return parser;
}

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

                if (used < 0)
                        return false;
                data += used;
                length -= used;
        }

        return true;
}

bool vsl_mail_parser_end(vsl_mail_parser *parser, vsl_error **error)
{
        if (parser->state != VSL_MAIL_PARSER_CONTENT)
                return fail_header(error, "The mail ended before the end of "
                                          "the headers was encountered");

        switch (parser->encoding) {
        case VSL_MAIL_PARSER_ENCODING_RAW:
                return true;
        case VSL_MAIL_PARSER_ENCODING_BASE64: {
                uint8_t tail[3];
                ssize_t got =
                    vsl_base64_decode_end(&parser->base64_data, tail, error);
                if (got < 0)
                        return false;
                return parser->data_cb(VSL_MAIL_PARSER_EVENT_CONTENT, tail, got,
                                       parser->cb_user_data, error);
        }
        case VSL_MAIL_PARSER_ENCODING_QUOTED_PRINTABLE:
                return vsl_quoted_printable_decode_end(&parser->qp_data, error);
        }
        vsl_assert(!"unknown body encoding");
        return false;
}

void vsl_mail_parser_free(vsl_mail_parser *parser)
{
        if (parser == nullptr)
                return;
        vsl_buffer_destroy(&parser->buffer);
        vsl_free(parser);
}
