#ifndef VSL_NETADDRESS_H
#define VSL_NETADDRESS_H

#include <cstdint>

#include <netinet/in.h>
#include <sys/socket.h>

// A peer's TCP endpoint in the form the wire uses: sixteen IPv6 bytes in
// network order, with IPv4 held as ::ffff:a.b.c.d, and the port in host
// order. A plain value: copy it freely.
struct vsl_netaddress {
        uint8_t host[16];
        uint16_t port;
};

// The operating system's socket address for a vsl_netaddress. `length` is
// the size of the member in use, ready for connect, bind and accept.
struct vsl_netaddress_native {
        union {
                struct sockaddr generic;
                struct sockaddr_in ipv4;
                struct sockaddr_in6 ipv6;
        } sockaddr;
        socklen_t length;
};

// The first twelve host bytes of an IPv4-mapped address.
extern const uint8_t vsl_netaddress_ipv4_magic[12];
// ::1
extern const uint8_t vsl_netaddress_ipv6_localhost[16];

// False exactly when the host is in the IPv4-mapped form.
bool vsl_netaddress_is_ipv6(const vsl_netaddress *address);

// IPv4-mapped hosts become AF_INET, everything else AF_INET6.
void vsl_netaddress_to_native(const vsl_netaddress *address,
                              vsl_netaddress_native *native);

// A family other than AF_INET and AF_INET6 gives the all-zero address with
// port 0. Reads native->sockaddr only, not native->length.
void vsl_netaddress_from_native(vsl_netaddress *address,
                                const vsl_netaddress_native *native);

// "a.b.c.d:port" or "[ipv6]:port"; the caller frees the text with vsl_free.
char *vsl_netaddress_to_string(const vsl_netaddress *address);

// Parses "a.b.c.d", "a.b.c.d:port", "[ipv6]" or "[ipv6]:port"; the forms
// without a port take default_port. Returns false on malformed text and
// then may have written part of *address. Writes no message.
bool vsl_netaddress_from_string(vsl_netaddress *address, const char *str,
                                int default_port);

// Whether the address may be used as a peer: loopback and IPv6 link-local
// are always refused, the private ranges unless allow_private_addresses.
bool vsl_netaddress_is_allowed(const vsl_netaddress *address,
                               bool allow_private_addresses);

#endif
