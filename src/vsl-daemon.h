#ifndef VSL_DAEMON_H
#define VSL_DAEMON_H

#include "vsl-error.h"
#include "vsl-netaddress.h"

// Command-line errors of the daemon.
extern const vsl_error_domain arguments_error;

enum vsl_arguments_error {
        VSL_ARGUMENTS_ERROR_INVALID = 0,
        VSL_ARGUMENTS_ERROR_UNKNOWN = 1,
};

// One listen or peer address from the command line. `address` and `port`
// point into argv and are not copied; `port` is used when `address` is
// null. Lists are built by putting new entries at the front, so they hold
// the addresses in the reverse of their command-line order.
struct vsl_daemon_address {
        const char *address;
        const char *port;
        vsl_daemon_address *next;
};

// The daemon's settings, filled by process_arguments and fixed afterwards.
// Strings point into argv.
extern vsl_daemon_address *option_listen_addresses;
extern vsl_daemon_address *option_peer_addresses;
extern const char *option_log_file;
extern bool option_daemonize;
extern const char *option_user;
extern const char *option_group;
extern const char *option_store_directory;
extern const char *option_maildir;
extern bool option_only_explicit_addresses;
extern bool option_allow_private_addresses;
extern bool option_bootstrap;
extern bool option_use_proxy;
extern bool option_bootstrap_dns;
extern vsl_netaddress option_proxy_address;
extern bool option_listen;
// -n: a notice in the maildir for every acknowledged message.
extern bool option_delivery_notices;
// -F, --list-folders: each chan's and subscription's mail into a Maildir++
// folder of its own.
extern bool option_list_folders;

// Reads the daemon's command line into the settings, starting from the
// defaults (any earlier lists are freed first). `-h` prints the usage text
// and ends the process with status 1. Sets an arguments_error on failure;
// the lists may then hold what was read so far.
bool process_arguments(int argc, char **argv, vsl_error **error);

// Frees both address lists and puts every setting back to its default.
void vsl_daemon_reset_options();

// The daemon's entry: returns the process exit status.
int vsl_daemon(int argc, char **argv);

#endif
