#include "vsl-mail-parser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

struct outcome {
        const vsl_mail_parser *parser;
        std::string events;
        std::string body;
        bool ok;
        std::string message;
        // The failure came while decoding the body.
        bool in_body;
};

bool address_cb(vsl_mail_parser_event event, const vsl_address *address,
                void *user_data, vsl_error **)
{
        auto *o = static_cast<outcome *>(user_data);
        // Only broadcast@bitmessage comes without an address.
        if ((address == nullptr) != (event == VSL_MAIL_PARSER_EVENT_BROADCAST))
                abort();
        o->events.push_back(static_cast<char>('0' + event));
        if (address)
                o->events.append(reinterpret_cast<const char *>(address),
                                 sizeof *address);
        return true;
}

bool data_cb(vsl_mail_parser_event event, const uint8_t *data, size_t length,
             void *user_data, vsl_error **)
{
        auto *o = static_cast<outcome *>(user_data);
        if (event == VSL_MAIL_PARSER_EVENT_CONTENT) {
                // Decoded bodies pass through the 512-byte buffer; raw
                // bodies are handed on as they arrive. Text converted to
                // UTF-8, joined flowed text and a multipart's chosen text
                // may be longer.
                const vsl_mail_parser *p = o->parser;
                if (p->encoding != VSL_MAIL_PARSER_ENCODING_RAW &&
                    p->converter == nullptr && !p->flowed && !p->mime_done &&
                    length > 512)
                        abort();
                o->body.append(reinterpret_cast<const char *>(data), length);
        } else {
                o->events.push_back(static_cast<char>('0' + event));
                o->events.append(reinterpret_cast<const char *>(data), length);
                o->events.push_back('\n');
        }
        return true;
}

// Feeds the mail in pieces of `step` bytes, each an exact-size copy.
outcome run(const uint8_t *data, size_t size, size_t step)
{
        outcome o;
        vsl_mail_parser *parser = vsl_mail_parser_new(address_cb, data_cb, &o);
        vsl_error *error = nullptr;
        o.parser = parser;
        o.ok = true;

        for (size_t pos = 0; pos < size && o.ok; pos += step) {
                size_t n = size - pos < step ? size - pos : step;
                auto *piece = new uint8_t[n];
                memcpy(piece, data + pos, n);
                o.ok = vsl_mail_parser_parse(parser, piece, n, &error);
                delete[] piece;
        }
        if (o.ok)
                o.ok = vsl_mail_parser_end(parser, &error);

        if (o.ok != (error == nullptr))
                abort();
        o.in_body = parser->state == VSL_MAIL_PARSER_CONTENT;
        if (error != nullptr) {
                o.message = error->message;
                vsl_error_free(error);
        }
        vsl_mail_parser_free(parser);
        return o;
}

} // namespace

// Whatever the bytes, the parse ends in success or an error, and cutting the
// input into pieces changes nothing but the cutting of the body. (After a
// failure in the body, how much of it was delivered depends on the cut, and
// so does which of the decoders in turn, transfer decoding and charset,
// met its fault first.)
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
        if (size < 1)
                return 0;
        size_t step = data[0] % 16 + 1;
        data++;
        size--;

        outcome whole = run(data, size, size ? size : 1);
        outcome split = run(data, size, step);
        bool body_failed = !whole.ok && whole.in_body && split.in_body;
        if (whole.ok != split.ok || whole.events != split.events ||
            (whole.message != split.message && !body_failed) ||
            (whole.ok && whole.body != split.body))
                abort();
        return 0;
}
