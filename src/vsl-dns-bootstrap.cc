/*
 * Resolves a fixed table of host names and hands each usable result to a callback, with the port
 * taken from the table. Look-ups go through one file-wide pointer to a pair of functions, so a
 * replacement has to be installed before the look-up starts. Each result list is filtered,
 * converted entry by entry and then released.
 */
#include "vsl-dns-bootstrap.h"

#include "vsl-log.h"

#include <array>
#include <cstdint>
#include <cstring>

#include <netdb.h>

namespace
{

struct bootstrap_name {
        const char *name;
        uint16_t port;
};

// The network's published bootstrap names: their address records point at
// nodes listening on the port in the name.
constexpr std::array<bootstrap_name, 2> bootstrap_names = {{
    {"bootstrap8080.bitmessage.org", 8080},
    {"bootstrap8444.bitmessage.org", 8444},
}};
static_assert(bootstrap_names[0].port == 8080,
              "the port-8080 name is looked up first");

constexpr vsl_dns_bootstrap_resolver system_resolver = {getaddrinfo,
                                                        freeaddrinfo};
const vsl_dns_bootstrap_resolver *resolver = &system_resolver;

// Matching the length to the family means the copy into the native address is one whole
// sockaddr_in or sockaddr_in6.
bool usable(const addrinfo *ai)
{
        return (ai->ai_family == AF_INET &&
                ai->ai_addrlen == sizeof(sockaddr_in)) ||
               (ai->ai_family == AF_INET6 &&
                ai->ai_addrlen == sizeof(sockaddr_in6));
}

} // namespace

void vsl_dns_bootstrap(vsl_dns_bootstrap_func callback, void *user_data)
{
        vsl_log("Doing DNS bootstrap");

        for (const bootstrap_name &entry : bootstrap_names) {
                addrinfo *result = nullptr;
                int ret =
                    resolver->resolve(entry.name, nullptr, nullptr, &result);
                // A failed look-up yields no list, so this path skips free_result.
                if (ret != 0) {
                        vsl_log("Resolving %s failed: %s", entry.name,
                                gai_strerror(ret));
                        continue;
                }

                for (const addrinfo *ai = result; ai; ai = ai->ai_next) {
                        if (!usable(ai))
                                continue;
                        vsl_netaddress_native native;
                        memset(&native, 0, sizeof native);
                        memcpy(&native.sockaddr, ai->ai_addr, ai->ai_addrlen);
                        native.length = ai->ai_addrlen;

                        vsl_netaddress address;
                        vsl_netaddress_from_native(&address, &native);
                        // The look-up names no service, so getaddrinfo supplies no port; without
                        // this line the callback would not get 8080 or 8444.
                        address.port = entry.port;
                        callback(&address, user_data);
                }

                // Freed only after the walk, since ai points into this list.
                resolver->free_result(result);
        }
}

void vsl_dns_bootstrap_set_resolver(const vsl_dns_bootstrap_resolver *r)
{
        resolver = r ? r : &system_resolver;
}
