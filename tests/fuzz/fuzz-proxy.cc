#include "vsl-proxy.h"

#include "vsl-buffer.h"
#include "vsl-error.h"
#include "vsl-netaddress.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{

struct outcome {
        bool ok;
        bool connected;
        int code;
        size_t left; // bytes of input still in in_buf
        size_t sent; // bytes the proxy queued for the server
};

// Feeds the server's bytes `step` at a time (0: all at once), stopping at
// the first error, as a connection would.
outcome run(const vsl_netaddress *dst, const uint8_t *data, size_t size,
            size_t step)
{
        vsl_buffer in, out;
        vsl_buffer_init(&in);
        vsl_buffer_init(&out);
        vsl_proxy *proxy = vsl_proxy_new(dst, &in, &out);

        outcome result = {true, false, -1, 0, 0};
        size_t pos = 0;
        do {
                size_t n = step == 0 || size - pos < step ? size - pos : step;
                vsl_buffer_append(&in, data + pos, n);
                pos += n;
                vsl_error *error = nullptr;
                if (!vsl_proxy_process_commands(proxy, &error)) {
                        if (error == nullptr ||
                            error->domain != &vsl_proxy_error ||
                            error->code < 0 ||
                            error->code > VSL_PROXY_ERROR_UNKNOWN)
                                abort();
                        result.ok = false;
                        result.code = error->code;
                        vsl_error_free(error);
                        break;
                }
                if (error != nullptr)
                        abort();
        } while (pos < size);

        result.connected = vsl_proxy_is_connected(proxy);
        result.sent = out.length;
        if (result.connected) {
                // Everything after the reply is the peer's, untouched.
                result.left = in.length;
                if (in.length > size ||
                    memcmp(in.data, data + size - in.length, in.length) != 0)
                        abort();
        }
        vsl_proxy_free(proxy);
        vsl_buffer_destroy(&in);
        vsl_buffer_destroy(&out);
        return result;
}

} // namespace

// The first byte picks the destination family; the rest is what the proxy
// server sends. However the bytes are split into reads, the negotiation
// must end the same way.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
        if (size < 1)
                return 0;
        vsl_netaddress dst;
        vsl_netaddress_from_string(
            &dst, data[0] & 1 ? "[2001:db8::1]:8444" : "192.0.2.7:8444", 8444);
        data++;
        size--;

        outcome whole = run(&dst, data, size, 0);
        outcome bytewise = run(&dst, data, size, 1);
        if (whole.ok != bytewise.ok || whole.code != bytewise.code ||
            whole.connected != bytewise.connected ||
            whole.left != bytewise.left || whole.sent != bytewise.sent)
                abort();

        // Greeting, plus the CONNECT request once a method was accepted.
        size_t request = data[-1] & 1 ? 22 : 10;
        if (whole.sent != 3 && whole.sent != 3 + request)
                abort();
        return 0;
}
