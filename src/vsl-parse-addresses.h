#ifndef VSL_PARSE_ADDRESSES_H
#define VSL_PARSE_ADDRESSES_H

#include "vsl-address.h"
#include "vsl-buffer.h"
#include "vsl-error.h"

extern const vsl_error_domain vsl_parse_addresses_error;

enum vsl_parse_addresses_error {
        VSL_PARSE_ADDRESSES_ERROR_INVALID = 0,
};

// The local part of the special recipient broadcast@bitmessage (in any
// letter case, like the domain): it names no one address but asks for a
// broadcast of the sender's address to its subscribers.
constexpr char VSL_PARSE_ADDRESSES_BROADCAST[] = "broadcast";

// Receives each address of the list; `address` is valid during the call,
// and null where the list names broadcast@bitmessage. Returning false
// (with `error` set) stops the parse.
using vsl_parse_addresses_cb = bool (*)(const vsl_address *address,
                                        void *user_data, vsl_error **error);

// Working record of one parse.
struct vsl_parse_addresses_data {
        // Holds the header value; the current address is collected into the
        // same storage, behind the read position.
        vsl_buffer *buffer;
        // The current list element had an address in angle brackets, which
        // has been processed.
        bool had_address;
        vsl_parse_addresses_cb cb;
        void *cb_user_data;
};

// Splits the value of a From, To, Cc or Bcc header (buffer->length bytes,
// no terminator needed) into addresses of the form <address>@bitmessage and
// hands each to cb in order, broadcast@bitmessage as a null address.
// Understands quoted strings, angle brackets and groups ("friends: a, b;",
// whose members count as any other address, also none at all) but not
// comments.
// Consumes the buffer: its bytes are overwritten and its length is 0
// afterwards. Fails in the vsl_parse_addresses_error domain, or with cb's
// error; addresses already handed over stay delivered.
bool vsl_parse_addresses(vsl_buffer *buffer, vsl_parse_addresses_cb cb,
                         void *user_data, vsl_error **error);

#endif
