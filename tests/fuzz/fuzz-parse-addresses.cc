#include "vsl-parse-addresses.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{

bool count_cb(const vsl_address *, void *user_data, vsl_error **)
{
        ++*static_cast<size_t *>(user_data);
        return true;
}

} // namespace

// Any header value either yields its addresses and leaves the buffer empty
// or fails with a message of the address parser's domain.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
        // The parser works in place and never grows the buffer, so it can
        // be an exact-size copy in which reads past the value are caught.
        vsl_buffer buf;
        buf.data = new uint8_t[size ? size : 1];
        buf.length = size;
        buf.size = size;
        if (size)
                memcpy(buf.data, data, size);

        size_t count = 0;
        vsl_error *error = nullptr;
        if (vsl_parse_addresses(&buf, count_cb, &count, &error)) {
                // Only a group, such as "undisclosed-recipients:;", may
                // name nobody.
                if (error != nullptr || buf.length != 0 ||
                    (count == 0 && memchr(data, ':', size) == nullptr))
                        abort();
        } else {
                if (error == nullptr ||
                    error->domain != &vsl_parse_addresses_error ||
                    error->message[0] == '\0')
                        abort();
                vsl_error_free(error);
        }

        delete[] buf.data;
        return 0;
}
