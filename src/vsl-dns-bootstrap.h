#ifndef VSL_DNS_BOOTSTRAP_H
#define VSL_DNS_BOOTSTRAP_H

#include "vsl-netaddress.h"

#include <netdb.h>

// Called for each usable address found; the address is valid only during
// the call.
typedef void (*vsl_dns_bootstrap_func)(const vsl_netaddress *address,
                                       void *user_data);

// Looks up the network's bootstrap names (port 8080 nodes first, then port
// 8444 nodes) and calls callback for every IPv4 and IPv6 address found,
// with the port of its name. Failed look-ups are logged and skipped.
// Blocks: main thread, at start-up only.
void vsl_dns_bootstrap(vsl_dns_bootstrap_func callback, void *user_data);

// The resolver, replaceable so that tests need no DNS. `resolve` has the
// signature of getaddrinfo and `free_result` that of freeaddrinfo.
struct vsl_dns_bootstrap_resolver {
        int (*resolve)(const char *node, const char *service,
                       const struct addrinfo *hints, struct addrinfo **res);
        void (*free_result)(struct addrinfo *res);
};

// Null restores the system resolver. The struct must outlive its use.
void vsl_dns_bootstrap_set_resolver(const vsl_dns_bootstrap_resolver *resolver);

#endif
