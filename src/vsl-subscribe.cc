/*
 * Turns the command line into one request to the running daemon: add subscriptions, remove them or
 * list them. vsl_subscribe parses the arguments into a subscribe_options record, then either asks
 * for the list or hands the parsed addresses to change, which sends one kind of command for them.
 * Contradictory options are refused during parsing, before the daemon is contacted. The address
 * buffer belongs to vsl_subscribe, which prepares it before parsing and releases it on each path
 * that returns.
 */
#include "vsl-subscribe.h"

#include "vsl-address.h"
#include "vsl-buffer.h"
#include "vsl-error.h"
#include "vsl-ipc-client.h"
#include "vsl-ipc-proto.h"
#include "vsl-util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <getopt.h>

namespace
{

constexpr const char usage_text[] =
    "vossel-subscribe - Version " VSL_VERSION "\n"
    "Subscribes a running vossel instance to the broadcasts of addresses\n"
    "usage: vossel-subscribe [-l <label>] <address>...\n"
    "       vossel-subscribe -d <address>...\n"
    "       vossel-subscribe [-L]\n"
    " -h                    Show this help message\n"
    " -l <label>            Specify a label for the subscriptions; their\n"
    "                       mail is filed under it.\n"
    " -d                    Unsubscribe from the addresses.\n"
    " -L                    List the subscriptions, one address and its\n"
    "                       label per line. The default without\n"
    "                       addresses.\n"
    " -V, --version         Show the program's name and version.";

// Filled by process_arguments. label points into argv and is not owned; addresses holds whole
// vsl_address records back to back, so its length counts bytes, not addresses.
struct subscribe_options {
        bool unsubscribe = false;
        bool list = false;
        const char *label = nullptr; // null without -l
        vsl_buffer addresses;        // vsl_address, in the order given
};

bool process_arguments(int argc, char **argv, subscribe_options *options,
                       vsl_error **error)
{
        // Zero makes glibc's getopt start from scratch, so an earlier scan in the same process
        // leaves no state behind.
        optind = 0;
        // Silences getopt's own messages. With the leading ':' in the option string, a missing
        // argument comes back as ':' and an unknown option as '?', and both reach the default
        // case, where the error is set instead.
        opterr = 0;

        int opt;
        while ((opt = getopt_long(argc, argv, ":hl:dLV",
                                  vsl_version_long_options, nullptr)) != -1) {
                switch (opt) {
                case 'h':
                        // Like -V, it ends the tool here.
                        printf("%s\n", usage_text);
                        exit(1);
                case 'V':
                        // Does not return, so control cannot fall into the -l case.
                        vsl_exit_with_version("vossel-subscribe");
                case 'l':
                        options->label = optarg;
                        break;
                case 'd':
                        options->unsubscribe = true;
                        break;
                case 'L':
                        options->list = true;
                        break;
                default:
                        vsl_ipc_client_set_option_error(opt, error);
                        return false;
                }
        }

        if (options->unsubscribe && options->list)
                return vsl_ipc_client_refuse_arguments(
                    error, "-d and -L cannot be used together");
        if (options->label && (options->unsubscribe || options->list))
                return vsl_ipc_client_refuse_arguments(
                    error, "-l labels new subscriptions: it cannot be used "
                           "with -d or -L");
        // After the scan optind is the index of the first argument that is not an option, so
        // optind < argc means an address was given as well.
        if (options->list && optind < argc)
                return vsl_ipc_client_refuse_arguments(
                    error, "unexpected argument \"%s\"", argv[optind]);
        if (options->unsubscribe && optind == argc)
                return vsl_ipc_client_refuse_arguments(
                    error, "-d needs the addresses to unsubscribe from");

        if (!vsl_ipc_client_parse_address_arguments(argc, argv, optind,
                                                    &options->addresses, error))
                return false;
        // Settles the mode from the addresses alone: -L got this far only without any, and a bare
        // call lists too.
        options->list = options->addresses.length == 0;

        return true;
}

// Called back to append the command for one address; user_data is the label, which must not be
// null because strlen reads it. The length leaves out the terminator: "news" is sent with 4.
void add_command(vsl_buffer *command, const vsl_address *address,
                 const void *user_data)
{
        const auto *label = static_cast<const char *>(user_data);
        vsl_ipc_proto_add_sub_add(command, 0, address, label, strlen(label));
}

// 0 only when the daemon answered success for every address, which it
// does once "subscriptions.dat" is on disk.
int change(const subscribe_options *options)
{
        const auto *addresses =
            reinterpret_cast<const vsl_address *>(options->addresses.data);
        // Bytes to records: three addresses fill 3 * sizeof(vsl_address) bytes, giving 3.
        size_t n_addresses = options->addresses.length / sizeof(vsl_address);

        if (options->unsubscribe)
                return vsl_ipc_client_run_address_commands(
                    addresses, n_addresses, vsl_ipc_client_add_address_command,
                    VSL_IPC_PROTO_SUB_REMOVE, "vossel-subscribe",
                    "change subscriptions");
        // Without -l an empty string stands in for the null label, as add_command needs a real
        // string.
        return vsl_ipc_client_run_address_commands(
            addresses, n_addresses, add_command,
            options->label ? options->label : "", "vossel-subscribe",
            "change subscriptions");
}

} // namespace

int vsl_subscribe(int argc, char **argv)
{
        subscribe_options options;
        // Comes before parsing, since a refused command line also reaches the destroy below.
        vsl_buffer_init(&options.addresses);
        vsl_error *error = nullptr;

        int status;
        if (!process_arguments(argc, argv, &options, &error))
                status = vsl_ipc_client_report_failure(error);
        else if (options.list)
                status = vsl_ipc_client_list(VSL_IPC_PROTO_SUB_LIST,
                                             "vossel-subscribe",
                                             "list subscriptions");
        else
                status = change(&options);

        vsl_buffer_destroy(&options.addresses);
        return status;
}
