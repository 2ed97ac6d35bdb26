#ifndef VSL_PROXY_H
#define VSL_PROXY_H

#include "vsl-buffer.h"
#include "vsl-error.h"
#include "vsl-netaddress.h"
#include "vsl-util.h"

// The client side of a SOCKS5 negotiation (no authentication, CONNECT to
// an IPv4 or IPv6 destination) as a state machine over a connection's two
// buffers. It does no input or output itself.

extern const vsl_error_domain vsl_proxy_error;

enum vsl_proxy_error {
        VSL_PROXY_ERROR_BAD_PROTOCOL = 0,
        VSL_PROXY_ERROR_NO_AUTHENTICATION_UNSUPPORTED = 1,
        VSL_PROXY_ERROR_GENERAL_SOCKS_SERVER_FAILURE = 2,
        VSL_PROXY_ERROR_CONNECTION_NOT_ALLOWED_BY_RULESET = 3,
        VSL_PROXY_ERROR_NETWORK_UNREACHABLE = 4,
        VSL_PROXY_ERROR_HOST_UNREACHABLE = 5,
        VSL_PROXY_ERROR_CONNECTION_REFUSED = 6,
        VSL_PROXY_ERROR_TTL_EXPIRED = 7,
        VSL_PROXY_ERROR_COMMAND_NOT_SUPPORTED = 8,
        VSL_PROXY_ERROR_ADDRESS_TYPE_NOT_SUPPORTED = 9,
        VSL_PROXY_ERROR_UNKNOWN = 10,
};

enum vsl_proxy_state {
        VSL_PROXY_STATE_AWAITING_METHOD = 0,
        VSL_PROXY_STATE_AWAITING_REPLY = 1,
        // The tunnel is open; the following bytes belong to the peer.
        VSL_PROXY_STATE_CONNECTED = 2,
};

struct vsl_proxy {
        vsl_proxy_state state;
        vsl_netaddress dst_addr;
        // The connection's buffers; not owned.
        vsl_buffer *in_buf;
        vsl_buffer *out_buf;
};

// Starts a negotiation for dst_addr: appends the greeting to out_buf. The
// buffers must outlive the proxy. Free with vsl_proxy_free.
vsl_proxy *vsl_proxy_new(const vsl_netaddress *dst_addr, vsl_buffer *in_buf,
                         vsl_buffer *out_buf);

// Consumes the complete replies at the front of in_buf, appending the next
// request to out_buf. Returns false with a vsl_proxy_error when the proxy
// refuses or misbehaves, true otherwise (also when more bytes are needed).
// Bytes after the final reply stay in in_buf.
bool vsl_proxy_process_commands(vsl_proxy *proxy, vsl_error **error);

bool vsl_proxy_is_connected(const vsl_proxy *proxy);

// Null does nothing.
void vsl_proxy_free(vsl_proxy *proxy);
using vsl_proxy_ptr = vsl_unique_ptr<vsl_proxy, vsl_proxy_free>;

#endif
