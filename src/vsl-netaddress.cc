/*
 * Converts peer endpoints between the sixteen-byte wire form, the system's socket addresses and
 * text, and decides which hosts may be peers. IPv4 and IPv6 share one host array, and the
 * twelve-byte prefix test in vsl_netaddress_is_ipv6 picks the branch when converting to native
 * form or text and when judging a host. Code that fills in an IPv4 host must therefore write the
 * prefix as well as the four bytes at offset 12. No state is kept between calls.
 */
#include "vsl-netaddress.h"

#include "vsl-util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>

const uint8_t vsl_netaddress_ipv4_magic[12] = {0, 0, 0, 0, 0,    0,
                                               0, 0, 0, 0, 0xff, 0xff};

const uint8_t vsl_netaddress_ipv6_localhost[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                                   0, 0, 0, 0, 0, 0, 0, 1};

namespace
{

// Room for the longest text: "[" + 45 characters of INET6_ADDRSTRLEN - 1
// + "]:65535" is 53 bytes, well inside.
constexpr size_t string_size = 65;

// Longer host texts than this cannot be valid addresses; copying them into
// a bounded buffer keeps inet_pton away from unterminated input.
constexpr size_t max_host_text = 63;

// buf must hold max_host_text + 1 bytes: a 63-character host puts its zero at index 63. A longer
// text is refused rather than cut, since a cut one could parse as a different address.
bool copy_host_text(char *buf, const char *start, size_t length)
{
        if (length > max_host_text)
                return false;
        memcpy(buf, start, length);
        buf[length] = '\0';
        return true;
}

// Takes what follows the host: nothing, or a colon and digits. *port is written only on success,
// and default_port must fit in 16 bits because it is narrowed without a check.
bool parse_port(const char *rest, int default_port, uint16_t *port)
{
        if (*rest == '\0') {
                *port = default_port;
                return true;
        }

        if (*rest != ':')
                return false;
        rest++;

        // strtoul would also take leading blanks and a sign; a port is
        // digits only.
        if (*rest < '0' || *rest > '9')
                return false;

        char *end;
        // strtoul leaves errno alone when it succeeds, so an ERANGE left by an earlier call would
        // refuse a good port.
        errno = 0;
        unsigned long value = strtoul(rest, &end, 10);

        // ":8444x" fails because parsing stops at the x, and ":65536" fails the range test; ":0"
        // passes.
        if (*end != '\0' || errno == ERANGE || value > 65535)
                return false;

        *port = value;
        return true;
}

} // namespace

bool vsl_netaddress_is_ipv6(const vsl_netaddress *address)
{
        // ::1 has zeros in bytes 10 and 11 where the prefix has 0xff, so it counts as IPv6, and so
        // does the all-zero host.
        return memcmp(address->host, vsl_netaddress_ipv4_magic,
                      sizeof vsl_netaddress_ipv4_magic) != 0;
}

void vsl_netaddress_to_native(const vsl_netaddress *address,
                              vsl_netaddress_native *native)
{
        memset(&native->sockaddr, 0, sizeof native->sockaddr);

        if (vsl_netaddress_is_ipv6(address)) {
                sockaddr_in6 *sin6 = &native->sockaddr.ipv6;
                sin6->sin6_family = AF_INET6;
                memcpy(&sin6->sin6_addr, address->host, 16);
                sin6->sin6_port = htons(address->port);
                sin6->sin6_flowinfo = 0;
                sin6->sin6_scope_id = 0;
                native->length = sizeof *sin6;
        } else {
                sockaddr_in *sin = &native->sockaddr.ipv4;
                sin->sin_family = AF_INET;
                // The host bytes are already in network order, as sin_addr expects; only the port
                // needs swapping.
                memcpy(&sin->sin_addr, address->host + 12, 4);
                sin->sin_port = htons(address->port);
                native->length = sizeof *sin;
        }
}

void vsl_netaddress_from_native(vsl_netaddress *address,
                                const vsl_netaddress_native *native)
{
        switch (native->sockaddr.generic.sa_family) {
        case AF_INET: {
                const sockaddr_in *sin = &native->sockaddr.ipv4;
                memcpy(address->host, vsl_netaddress_ipv4_magic,
                       sizeof vsl_netaddress_ipv4_magic);
                memcpy(address->host + 12, &sin->sin_addr, 4);
                address->port = ntohs(sin->sin_port);
                break;
        }
        case AF_INET6: {
                const sockaddr_in6 *sin6 = &native->sockaddr.ipv6;
                // An IPv6 socket can report an IPv4 peer as ::ffff:a.b.c.d. Those sixteen bytes
                // equal what the AF_INET case builds, so the peer gets the same host either way.
                memcpy(address->host, &sin6->sin6_addr, 16);
                address->port = ntohs(sin6->sin6_port);
                break;
        }
        default:
                memset(address->host, 0, sizeof address->host);
                address->port = 0;
                break;
        }
}

char *vsl_netaddress_to_string(const vsl_netaddress *address)
{
        char *result = static_cast<char *>(vsl_alloc(string_size));
        char host[INET6_ADDRSTRLEN];

        if (vsl_netaddress_is_ipv6(address)) {
                inet_ntop(AF_INET6, address->host, host, sizeof host);
                // The brackets keep the address's own colons apart from the one before the port,
                // as in "[::1]:8444".
                snprintf(result, string_size, "[%s]:%u", host,
                         static_cast<unsigned>(address->port));
        } else {
                inet_ntop(AF_INET, address->host + 12, host, sizeof host);
                snprintf(result, string_size, "%s:%u", host,
                         static_cast<unsigned>(address->port));
        }

        return result;
}

bool vsl_netaddress_from_string(vsl_netaddress *address, const char *str,
                                int default_port)
{
        char host[max_host_text + 1];
        const char *rest;

        if (*str == '[') {
                const char *close = strchr(str + 1, ']');
                if (close == nullptr)
                        return false;
                if (!copy_host_text(host, str + 1, close - (str + 1)))
                        return false;
                if (inet_pton(AF_INET6, host, address->host) != 1)
                        return false;
                rest = close + 1;
        } else {
                // The first colon ends the host, so IPv6 without brackets is refused: "fe80::1"
                // leaves only "fe80" for inet_pton.
                const char *colon = strchr(str, ':');
                rest = colon ? colon : str + strlen(str);
                if (!copy_host_text(host, str, rest - str))
                        return false;
                if (inet_pton(AF_INET, host, address->host + 12) != 1)
                        return false;
                memcpy(address->host, vsl_netaddress_ipv4_magic,
                       sizeof vsl_netaddress_ipv4_magic);
        }

        return parse_port(rest, default_port, &address->port);
}

bool vsl_netaddress_is_allowed(const vsl_netaddress *address,
                               bool allow_private_addresses)
{
        const uint8_t *h = address->host;

        if (vsl_netaddress_is_ipv6(address)) {
                if (memcmp(h, vsl_netaddress_ipv6_localhost, 16) == 0)
                        return false;
                // fe80::/10
                if (h[0] == 0xfe && (h[1] & 0xc0) == 0x80)
                        return false;
                // Refusals that the flag must not lift belong above this test.
                if (allow_private_addresses)
                        return true;
                // fc00::/7
                return (h[0] & 0xfe) != 0xfc;
        }

        uint8_t a = h[12], b = h[13];

        if (a == 127)
                return false;
        if (allow_private_addresses)
                return true;
        if (a == 10)
                return false;
        if (a == 172 && b >= 16 && b <= 31)
                return false;
        if (a == 192 && b == 168)
                return false;
        return true;
}
