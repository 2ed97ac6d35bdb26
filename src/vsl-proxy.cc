/*
 * Appends a greeting to the outgoing buffer, then turns the server's answers into the next
 * request, a finished tunnel or an error. vsl_proxy_new queues the greeting, and the owner of the
 * connection calls vsl_proxy_process_commands as bytes arrive. That loop picks handle_method or
 * handle_reply by the stored state, and each handler takes its message off the input buffer only
 * after accepting it. A true result can mean either waiting or connected, so
 * vsl_proxy_is_connected tells the two apart.
 */
#include "vsl-proxy.h"

#include "vsl-slice.h"

#include <array>
#include <cstdint>
#include <cstring>

// Errors are matched to a domain by the address of this object, so its contents carry no meaning.
const vsl_error_domain vsl_proxy_error = {0};

namespace
{

// Proxies are created and freed on the main thread only.
vsl_slice_allocator vsl_proxy_allocator =
    VSL_SLICE_ALLOCATOR_STATIC_INIT(vsl_proxy);

constexpr uint8_t SOCKS_VERSION = 5;
constexpr uint8_t METHOD_NO_AUTHENTICATION = 0;
// Sent by the server when it accepts none of the offered methods.
constexpr uint8_t METHOD_NONE_ACCEPTABLE = 0xff;
constexpr uint8_t COMMAND_CONNECT = 1;
constexpr uint8_t ADDRESS_TYPE_IPV4 = 1;
constexpr uint8_t ADDRESS_TYPE_IPV6 = 4;

// Version, reply code, reserved, address type, address, port.
constexpr size_t REPLY_HEADER_LENGTH = 4;
// 4 + 4 + 2 = 10 bytes; the IPv6 form is 4 + 16 + 2 = 22. handle_reply relies on these lengths
// differing from the 6 bytes of OTHER_REPLY_LENGTH.
constexpr size_t IPV4_REPLY_LENGTH = REPLY_HEADER_LENGTH + 4 + 2;
constexpr size_t IPV6_REPLY_LENGTH = REPLY_HEADER_LENGTH + 16 + 2;
// Any other address type: only the header and the port are counted; such a
// reply is refused anyway once complete.
constexpr size_t OTHER_REPLY_LENGTH = REPLY_HEADER_LENGTH + 2;

struct reply_error {
        enum vsl_proxy_error code;
        const char *message;
};

// Indexed by the reply code minus one.
constexpr std::array<reply_error, 8> reply_errors = {{
    {VSL_PROXY_ERROR_GENERAL_SOCKS_SERVER_FAILURE,
     "General SOCKS server failure"},
    {VSL_PROXY_ERROR_CONNECTION_NOT_ALLOWED_BY_RULESET,
     "Connection not allowed by ruleset"},
    {VSL_PROXY_ERROR_NETWORK_UNREACHABLE, "Network unreachable"},
    {VSL_PROXY_ERROR_HOST_UNREACHABLE, "Host unreachable"},
    {VSL_PROXY_ERROR_CONNECTION_REFUSED, "Connection refused"},
    {VSL_PROXY_ERROR_TTL_EXPIRED, "TTL expired"},
    {VSL_PROXY_ERROR_COMMAND_NOT_SUPPORTED, "Command not supported"},
    {VSL_PROXY_ERROR_ADDRESS_TYPE_NOT_SUPPORTED, "Address type not supported"},
}};
// A forgotten entry would leave the end of the array zeroed, with code 0 and a null message;
// checking the last entry catches that at compile time.
static_assert(reply_errors[7].code ==
              VSL_PROXY_ERROR_ADDRESS_TYPE_NOT_SUPPORTED);

// Drops length bytes from the front, which must not exceed buf->length or the subtraction wraps.
// The ranges can overlap, hence memmove.
void consume(vsl_buffer *buf, size_t length)
{
        memmove(buf->data, buf->data + length, buf->length - length);
        buf->length -= length;
}

void set_invalid_version(vsl_error **error)
{
        vsl_set_error(error, &vsl_proxy_error, VSL_PROXY_ERROR_BAD_PROTOCOL,
                      "Proxy server replied with an invalid version");
}

// Writes version, command, a reserved zero, address type, address and port, without any length
// prefix: the server derives the size from the address type.
void append_connect_request(vsl_proxy *proxy)
{
        const uint8_t header[] = {SOCKS_VERSION, COMMAND_CONNECT, 0};
        vsl_buffer_append(proxy->out_buf, header, sizeof header);

        const vsl_netaddress *dst = &proxy->dst_addr;
        // The host field has the 16-byte IPv6 layout; an IPv4 address sits in its last four bytes,
        // so sending starts at offset 12.
        if (vsl_netaddress_is_ipv6(dst)) {
                vsl_buffer_append_c(proxy->out_buf, ADDRESS_TYPE_IPV6);
                vsl_buffer_append(proxy->out_buf, dst->host, 16);
        } else {
                vsl_buffer_append_c(proxy->out_buf, ADDRESS_TYPE_IPV4);
                vsl_buffer_append(proxy->out_buf, dst->host + 12, 4);
        }
        // The port goes out high byte first: 8444 is 0x20fc, sent as 0x20 and 0xfc.
        vsl_buffer_append_c(proxy->out_buf, dst->port >> 8);
        vsl_buffer_append_c(proxy->out_buf, dst->port & 0xff);
}

// PROGRESS asks the loop to look at the buffer again, WAIT ends the call successfully, and FAILED
// means the error has already been set.
enum class step { PROGRESS, WAIT, FAILED };

// Reads the two-byte answer to the greeting. The failing paths leave both the buffer and the state
// as they were.
step handle_method(vsl_proxy *proxy, vsl_error **error)
{
        const vsl_buffer *in = proxy->in_buf;
        if (in->length < 2)
                return step::WAIT;

        if (in->data[0] != SOCKS_VERSION) {
                set_invalid_version(error);
                return step::FAILED;
        }
        if (in->data[1] == METHOD_NONE_ACCEPTABLE) {
                vsl_set_error(error, &vsl_proxy_error,
                              VSL_PROXY_ERROR_NO_AUTHENTICATION_UNSUPPORTED,
                              "Proxy server doesn't support no "
                              "authentication");
                return step::FAILED;
        }
        // The greeting offers a single method, so a server choosing another one breaks the
        // protocol.
        if (in->data[1] != METHOD_NO_AUTHENTICATION) {
                vsl_set_error(error, &vsl_proxy_error,
                              VSL_PROXY_ERROR_BAD_PROTOCOL,
                              "Invalid authentication method selected by "
                              "proxy server");
                return step::FAILED;
        }

        // The request may follow only now, once the method is accepted; the new state makes the
        // next pass read a CONNECT reply.
        consume(proxy->in_buf, 2);
        append_connect_request(proxy);
        proxy->state = VSL_PROXY_STATE_AWAITING_REPLY;
        return step::PROGRESS;
}

step handle_reply(vsl_proxy *proxy, vsl_error **error)
{
        const vsl_buffer *in = proxy->in_buf;
        if (in->length < REPLY_HEADER_LENGTH)
                return step::WAIT;

        // The address type decides how long the reply is, so it is read before the version and the
        // reply code are checked.
        uint8_t address_type = in->data[3];
        size_t length = address_type == ADDRESS_TYPE_IPV4 ? IPV4_REPLY_LENGTH
                        : address_type == ADDRESS_TYPE_IPV6
                            ? IPV6_REPLY_LENGTH
                            : OTHER_REPLY_LENGTH;
        if (in->length < length)
                return step::WAIT;

        if (in->data[0] != SOCKS_VERSION) {
                set_invalid_version(error);
                return step::FAILED;
        }

        uint8_t code = in->data[1];
        // Codes 1 to 8 have table entries; 9 to 255 end here, which keeps the index below in
        // range.
        if (code > reply_errors.size()) {
                vsl_set_error(error, &vsl_proxy_error, VSL_PROXY_ERROR_UNKNOWN,
                              "Proxy reported an unknown error code");
                return step::FAILED;
        }
        // Code 0 is success. Code 5, for instance, takes entry 4, "Connection refused".
        if (code > 0) {
                const reply_error &e = reply_errors[code - 1];
                vsl_set_error(error, &vsl_proxy_error, e.code, "%s", e.message);
                return step::FAILED;
        }
        // The length stands in for the address type here. The test comes after the reply code so
        // that a refusal is reported with its own reason.
        if (length == OTHER_REPLY_LENGTH) {
                vsl_set_error(error, &vsl_proxy_error,
                              VSL_PROXY_ERROR_BAD_PROTOCOL,
                              "Proxy replied wit an unknown address type");
                return step::FAILED;
        }

        consume(proxy->in_buf, length);
        proxy->state = VSL_PROXY_STATE_CONNECTED;
        // WAIT rather than PROGRESS: whatever follows in the buffer is tunnel data and must not be
        // parsed.
        return step::WAIT;
}

} // namespace

vsl_proxy *vsl_proxy_new(const vsl_netaddress *dst_addr, vsl_buffer *in_buf,
                         vsl_buffer *out_buf)
{
        // The slice is filled field by field, so a new member of vsl_proxy needs its own
        // assignment here. The destination is copied; the buffers are merely pointed to.
        auto *proxy =
            static_cast<vsl_proxy *>(vsl_slice_alloc(&vsl_proxy_allocator));
        proxy->state = VSL_PROXY_STATE_AWAITING_METHOD;
        proxy->dst_addr = *dst_addr;
        proxy->in_buf = in_buf;
        proxy->out_buf = out_buf;

        // Version, number of methods offered, and the one method.
        const uint8_t greeting[] = {SOCKS_VERSION, 1, METHOD_NO_AUTHENTICATION};
        vsl_buffer_append(out_buf, greeting, sizeof greeting);
        return proxy;
}

bool vsl_proxy_process_commands(vsl_proxy *proxy, vsl_error **error)
{
        // Loops because one read may deliver both answers; stopping after the first could leave
        // the second unhandled until more bytes came.
        for (;;) {
                step result;
                switch (proxy->state) {
                case VSL_PROXY_STATE_AWAITING_METHOD:
                        result = handle_method(proxy, error);
                        break;
                case VSL_PROXY_STATE_AWAITING_REPLY:
                        result = handle_reply(proxy, error);
                        break;
                // Already connected: the input is left alone and the call succeeds.
                default:
                        result = step::WAIT;
                        break;
                }
                if (result == step::FAILED)
                        return false;
                if (result == step::WAIT)
                        return true;
        }
}

bool vsl_proxy_is_connected(const vsl_proxy *proxy)
{
        return proxy->state == VSL_PROXY_STATE_CONNECTED;
}

void vsl_proxy_free(vsl_proxy *proxy)
{
        if (proxy)
                vsl_slice_free(&vsl_proxy_allocator, proxy);
}
