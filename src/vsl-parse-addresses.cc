#include "vsl-parse-addresses.h"

#include <cstring>

#include <strings.h>

const vsl_error_domain vsl_parse_addresses_error = {0};

namespace
{

constexpr char domain_suffix[] = "@bitmessage";
constexpr size_t domain_suffix_length = sizeof domain_suffix - 1;

[[gnu::format(printf, 2, 3)]] bool fail(vsl_error **error, const char *format,
                                        ...)
{
        va_list ap;
        va_start(ap, format);
        vsl_set_error_va_list(error, &vsl_parse_addresses_error,
                              VSL_PARSE_ADDRESSES_ERROR_INVALID, format, ap);
        va_end(ap);
        return false;
}

// Checks and decodes one collected address text of `length` bytes at
// `text` and hands it to the callback. The '@' is overwritten with the
// terminator that the address decoder needs.
bool process_address(vsl_parse_addresses_data *data, uint8_t *text,
                     size_t length, vsl_error **error)
{
        auto *at = length > 0
                       ? static_cast<uint8_t *>(memchr(text, '@', length))
                       : nullptr;
        if (at == nullptr)
                return fail(error, "Email address is missing the ‘@’ symbol");

        // Domains are case-insensitive: @BITMESSAGE is the same domain.
        if (static_cast<size_t>(text + length - at) != domain_suffix_length ||
            strncasecmp(reinterpret_cast<const char *>(at), domain_suffix,
                        domain_suffix_length) != 0)
                return fail(error, "The email addresses must be of the form "
                                   "<address>@bitmessage");

        // The local part is compared like the domain. A zero byte in it
        // fails the comparison, as the name holds none.
        constexpr size_t broadcast_length =
            sizeof VSL_PARSE_ADDRESSES_BROADCAST - 1;
        if (static_cast<size_t>(at - text) == broadcast_length &&
            strncasecmp(reinterpret_cast<const char *>(text),
                        VSL_PARSE_ADDRESSES_BROADCAST, broadcast_length) == 0)
                return data->cb(nullptr, data->cb_user_data, error);

        // A zero byte would cut the text short for the decoder and let
        // trailing garbage through.
        *at = '\0';
        vsl_address address;
        if (memchr(text, '\0', at - text) != nullptr ||
            !vsl_address_decode(&address, reinterpret_cast<char *>(text)))
                return fail(error, "The Bitmessage address in the email "
                                   "address is invalid");

        return data->cb(&address, data->cb_user_data, error);
}

// Ends the current list element: its text is an address unless one in
// brackets was taken already. In a group an element may be empty, as in
// "undisclosed-recipients:;", which names nobody; elsewhere an empty one
// is refused like any text without '@'.
bool end_element(vsl_parse_addresses_data *data, uint8_t *text, size_t length,
                 bool may_be_empty, vsl_error **error)
{
        bool had_address = data->had_address;
        data->had_address = false;
        if (had_address || (length == 0 && may_be_empty))
                return true;
        return process_address(data, text, length, error);
}

} // namespace

bool vsl_parse_addresses(vsl_buffer *buffer, vsl_parse_addresses_cb cb,
                         void *user_data, vsl_error **error)
{
        vsl_parse_addresses_data data;
        data.buffer = buffer;
        data.had_address = false;
        data.cb = cb;
        data.cb_user_data = user_data;

        uint8_t *bytes = buffer->data;
        size_t length = buffer->length;
        // The current element's text is bytes[0, text_length); it never
        // grows past the read position `pos`.
        size_t text_length = 0;
        size_t pos = 0;
        bool in_group = false;
        // A group has just ended: what follows up to the next comma is
        // another element only if it is not empty.
        bool after_group = false;

        while (pos < length) {
                uint8_t ch = bytes[pos++];

                switch (ch) {
                case ' ':
                        break;

                case '"':
                        while (true) {
                                if (pos >= length)
                                        return fail(error, "Unterminated "
                                                           "quotes in address");
                                ch = bytes[pos++];
                                if (ch == '"')
                                        break;
                                if (ch == '\\') {
                                        if (pos >= length)
                                                return fail(
                                                    error,
                                                    "\\ character at end "
                                                    "of address");
                                        ch = bytes[pos++];
                                }
                                bytes[text_length++] = ch;
                        }
                        break;

                case ':':
                        // Ignored after an address in brackets, like
                        // anything there.
                        if (data.had_address)
                                break;
                        // "friends: a, b;" is a group: its name is dropped
                        // and its members are addresses like any other.
                        if (in_group)
                                return fail(error, "Address groups cannot "
                                                   "be nested");
                        in_group = true;
                        text_length = 0;
                        break;

                case ';':
                        if (!in_group) {
                                if (data.had_address)
                                        break;
                                return fail(error, "Unexpected ‘;’ outside "
                                                   "an address group");
                        }
                        if (!end_element(&data, bytes, text_length, true,
                                         error))
                                return false;
                        in_group = false;
                        // The comma before the next element ends nothing.
                        after_group = true;
                        text_length = 0;
                        break;

                case ',':
                        if (!end_element(&data, bytes, text_length,
                                         in_group || after_group, error))
                                return false;
                        after_group = false;
                        text_length = 0;
                        break;

                case '<': {
                        if (data.had_address)
                                return fail(error, "Address contains multiple "
                                                   "<>-brackets");
                        data.had_address = true;
                        // A display name before the brackets is dropped.
                        auto *end = pos < length
                                        ? static_cast<uint8_t *>(memchr(
                                              bytes + pos, '>', length - pos))
                                        : nullptr;
                        if (end == nullptr)
                                return fail(error, "Unterminated brackets in "
                                                   "address");
                        text_length = end - (bytes + pos);
                        memmove(bytes, bytes + pos, text_length);
                        pos += text_length + 1;
                        if (!process_address(&data, bytes, text_length, error))
                                return false;
                        // Whatever follows up to the next comma is ignored.
                        text_length = 0;
                        break;
                }

                default:
                        bytes[text_length++] = ch;
                        break;
                }
        }

        // A group that is not closed ends with the list.
        if (!end_element(&data, bytes, text_length, in_group || after_group,
                         error))
                return false;

        buffer->length = 0;
        return true;
}
