#include "vsl-daemon.h"

#include "vsl-util.h"

#include <cstdio>
#include <cstring>

#include <unistd.h>

const vsl_error_domain arguments_error = {0};

vsl_daemon_address *option_listen_addresses;
vsl_daemon_address *option_peer_addresses;
const char *option_log_file;
bool option_daemonize;
const char *option_user;
const char *option_group;
const char *option_store_directory;
const char *option_maildir;
bool option_only_explicit_addresses;
bool option_allow_private_addresses;
bool option_bootstrap = true;
bool option_use_proxy;
bool option_bootstrap_dns = true;
vsl_netaddress option_proxy_address;
bool option_listen = true;

namespace
{

constexpr int default_proxy_port = 9050;

constexpr const char usage_text[] =
    "Vossel - a Bitmessage \u2192 maildir daemon. Version 0.7\n"
    "usage: vossel [options]...\n"
    " -h                    Show this help message\n"
    " -p <port>             Specifies a port to listen on.\n"
    "                       Equivalent to -a [::]:port.\n"
    " -a <address[:port]>   Add an address to listen on. Can be\n"
    "                       specified multiple times. Defaults to\n"
    "                       [::] to listen on port 8444\n"
    " -P <address[:port]>   Add to the list of initial peers that\n"
    "                       might be connected to.\n"
    " -e                    Only connect to peers specified by -P\n"
    " -l <file>             Specify the pathname for the log file\n"
    "                       Defaults to stdout.\n"
    " -d                    Fork and detach from terminal after\n"
    "                       creating listen socket. (Daemonize)\n"
    " -T                    Use a local Tor server. Equivalent to\n"
    "                       -r 127.0.0.1:9050 -B -i\n"
    " -r <address[:port]>   Specify a SOCKSv5 proxy to use for\n"
    "                       outgoing connections.\n"
    " -u <user>             Specify a user to run as. Used to drop\n"
    "                       privileges.\n"
    " -g <group>            Specify a group to run as.\n"
    " -D <datadir>          Specify an alternate location for the\n"
    "                       object store. Defaults to "
    "$XDG_DATA_HOME/vossel\n"
    " -m <maildir>          Specify the maildir to save messages to.\n"
    " -L                    Allow private addresses for peers\n"
    " -b                    Don't bootstrap with default peers.\n"
    "                       Useful for creating your own private\n"
    "                       network. Note that this requires all\n"
    "                       nodes to be trustworthy\n"
    " -B                    Don't bootstrap with DNS. Useful if\n"
    "                       running under Tor.\n"
    " -i                    Don't listen for incoming connections.";

void add_address(vsl_daemon_address **list, const char *address,
                 const char *port)
{
        auto *entry = vsl_new<vsl_daemon_address>();
        entry->address = address;
        entry->port = port;
        entry->next = *list;
        *list = entry;
}

void free_addresses(vsl_daemon_address **list)
{
        vsl_daemon_address *entry = *list;

        while (entry) {
                vsl_daemon_address *next = entry->next;
                vsl_free(entry);
                entry = next;
        }

        *list = nullptr;
}

[[noreturn]] void usage()
{
        printf("%s\n", usage_text);
        fflush(stdout);
        exit(1);
}

} // namespace

void vsl_daemon_reset_options()
{
        free_addresses(&option_listen_addresses);
        free_addresses(&option_peer_addresses);
        option_log_file = nullptr;
        option_daemonize = false;
        option_user = nullptr;
        option_group = nullptr;
        option_store_directory = nullptr;
        option_maildir = nullptr;
        option_only_explicit_addresses = false;
        option_allow_private_addresses = false;
        option_bootstrap = true;
        option_use_proxy = false;
        option_bootstrap_dns = true;
        memset(&option_proxy_address, 0, sizeof option_proxy_address);
        option_listen = true;
}

bool process_arguments(int argc, char **argv, vsl_error **error)
{
        vsl_daemon_reset_options();

        // 0 rather than 1 makes getopt start afresh, also when the command
        // line is read a second time in one process.
        optind = 0;
        opterr = 0;

        int opt;

        while ((opt = getopt(argc, argv, "-a:l:du:g:D:p:eP:hm:LbBr:iT")) !=
               -1) {
                switch (opt) {
                case ':':
                case '?':
                        vsl_set_error(error, &arguments_error,
                                      VSL_ARGUMENTS_ERROR_INVALID,
                                      "invalid option '%c'", optopt);
                        return false;
                case 1:
                        vsl_set_error(error, &arguments_error,
                                      VSL_ARGUMENTS_ERROR_UNKNOWN,
                                      "unexpected argument \"%s\"", optarg);
                        return false;
                case 'h':
                        usage();
                case 'p':
                        add_address(&option_listen_addresses, nullptr, optarg);
                        break;
                case 'a':
                        add_address(&option_listen_addresses, optarg, nullptr);
                        break;
                case 'P':
                        add_address(&option_peer_addresses, optarg, nullptr);
                        break;
                case 'e':
                        option_only_explicit_addresses = true;
                        break;
                case 'l':
                        option_log_file = optarg;
                        break;
                case 'd':
                        option_daemonize = true;
                        break;
                case 'T':
                        vsl_netaddress_from_string(&option_proxy_address,
                                                   "127.0.0.1",
                                                   default_proxy_port);
                        option_use_proxy = true;
                        option_bootstrap_dns = false;
                        option_listen = false;
                        break;
                case 'r':
                        if (!vsl_netaddress_from_string(&option_proxy_address,
                                                        optarg,
                                                        default_proxy_port)) {
                                vsl_set_error(error, &arguments_error,
                                              VSL_ARGUMENTS_ERROR_INVALID,
                                              "Invalid address: %s", optarg);
                                return false;
                        }
                        option_use_proxy = true;
                        break;
                case 'u':
                        option_user = optarg;
                        break;
                case 'g':
                        option_group = optarg;
                        break;
                case 'D':
                        option_store_directory = optarg;
                        break;
                case 'm':
                        option_maildir = optarg;
                        break;
                case 'L':
                        option_allow_private_addresses = true;
                        break;
                case 'b':
                        option_bootstrap = false;
                        break;
                case 'B':
                        option_bootstrap_dns = false;
                        break;
                case 'i':
                        option_listen = false;
                        break;
                default:
                        vsl_set_error(error, &arguments_error,
                                      VSL_ARGUMENTS_ERROR_INVALID,
                                      "invalid option '%c'", opt);
                        return false;
                }
        }

        if (optind < argc) {
                vsl_set_error(error, &arguments_error,
                              VSL_ARGUMENTS_ERROR_UNKNOWN,
                              "unexpected argument \"%s\"", argv[optind]);
                return false;
        }

        if (option_listen_addresses == nullptr)
                add_address(&option_listen_addresses, nullptr, "8444");

        return true;
}

int vsl_daemon(int argc, char **argv)
{
        vsl_error *error = nullptr;

        if (!process_arguments(argc, argv, &error)) {
                vsl_daemon_reset_options();
                fprintf(stderr, "%s\n", error->message);
                vsl_error_free(error);
                return 1;
        }

        // Building and running the components goes here, between reading
        // the command line and releasing the settings.

        vsl_daemon_reset_options();
        return 0;
}
