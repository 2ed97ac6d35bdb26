/*
 * Joins, leaves or lists chans by sending commands to the running daemon. The arguments are parsed
 * into one options struct, which then selects a single action. Joining reads the passphrase from
 * standard input, with echo turned off on a terminal, puts it into a command and prints the
 * address from the reply. Buffers that held the passphrase are wiped before they are freed. The
 * saved terminal settings and the echo flag are globals because a signal handler needs them too.
 */
#include "vsl-chan.h"

#include "vsl-address.h"
#include "vsl-buffer.h"
#include "vsl-error.h"
#include "vsl-file-error.h"
#include "vsl-ipc-client.h"
#include "vsl-ipc-proto.h"
#include "vsl-proto.h"
#include "vsl-util.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <getopt.h>
#include <termios.h>
#include <unistd.h>

namespace
{

constexpr const char usage_text[] =
    "vossel-chan - Version " VSL_VERSION "\n"
    "Joins, leaves and lists the chans of a running vossel instance\n"
    "usage: vossel-chan -j [-a <address>] < <passphrase file>\n"
    "       vossel-chan -d <address>...\n"
    "       vossel-chan [-L]\n"
    " -h                    Show this help message\n"
    " -j                    Join the chan whose passphrase is the first\n"
    "                       line of standard input, and print its\n"
    "                       address. A terminal is asked for it.\n"
    " -a <address>          With -j: refuse the chan unless this is\n"
    "                       its address.\n"
    " -d                    Leave the chans of the addresses.\n"
    " -L                    List the chans, one address and its\n"
    "                       passphrase per line. The default without\n"
    "                       other options.\n"
    " -V, --version         Show the program's name and version.";

// The daemon takes far shorter passphrases; this only bounds what is read
// and keeps the command within what the daemon reads.
constexpr size_t max_passphrase_read =
    VSL_IPC_PROTO_MAX_COMMAND_PAYLOAD_SIZE - VSL_ADDRESS_MAX_LENGTH - 16;

// Filled by process_arguments. `expected` has no meaningful value unless `has_expected` is set.
// `addresses` is a byte buffer holding whole structs back to back; vsl_chan initialises it before
// parsing and destroys it at the end.
struct chan_options {
        bool join = false;
        bool leave = false;
        bool list = false;
        bool has_expected = false;
        vsl_address expected;
        vsl_buffer addresses; // vsl_address, in the order given
};

// Returns false with `error` set when the arguments are refused. On success exactly one of `join`,
// `leave` and `list` is true, which the caller relies on to pick its action.
bool process_arguments(int argc, char **argv, chan_options *options,
                       vsl_error **error)
{
        // Zero makes getopt_long start its scan afresh. Its own messages are turned off because
        // errors are reported through `error`.
        optind = 0;
        opterr = 0;

        int opt;
        // The leading colon makes a missing option argument come back as ':' instead of '?', so
        // the default case can tell it from an unknown option.
        while ((opt = getopt_long(argc, argv, ":hja:dLV",
                                  vsl_version_long_options, nullptr)) != -1) {
                switch (opt) {
                case 'h':
                        // Like -V, it ends the tool here.
                        printf("%s\n", usage_text);
                        exit(1);
                case 'V':
                        // This call must not return: there is no break, and control would run on
                        // into the -j case.
                        vsl_exit_with_version("vossel-chan");
                case 'j':
                        options->join = true;
                        break;
                case 'a':
                        if (!vsl_ipc_client_parse_address(
                                optarg, &options->expected, error))
                                return false;
                        options->has_expected = true;
                        break;
                case 'd':
                        options->leave = true;
                        break;
                case 'L':
                        options->list = true;
                        break;
                default:
                        vsl_ipc_client_set_option_error(opt, error);
                        return false;
                }
        }

        // The flags add up as integers. Giving -j twice still counts as 1, while -j with -L makes
        // 2 and is refused.
        if (options->join + options->leave + options->list > 1)
                return vsl_ipc_client_refuse_arguments(
                    error, "only one of -j, -d and -L can be given");
        if (options->has_expected && !options->join)
                return vsl_ipc_client_refuse_arguments(
                    error, "-a names the address of a chan to join: it "
                           "needs -j");
        // After the loop the operands stand from `optind` to the end of argv, so equality means
        // that none was given.
        if (options->leave && optind == argc)
                return vsl_ipc_client_refuse_arguments(
                    error, "-d needs the addresses of the chans to leave");
        // The passphrase is never an argument: it would show in the
        // process list and the shell's history.
        if (!options->leave && optind < argc)
                return vsl_ipc_client_refuse_arguments(
                    error, "unexpected argument \"%s\"%s", argv[optind],
                    options->join ? " (the passphrase is read from standard "
                                    "input)"
                                  : "");

        if (!vsl_ipc_client_parse_address_arguments(argc, argv, optind,
                                                    &options->addresses, error))
                return false;
        // Covers both a plain -L and no option at all, since conflicting options were refused
        // above.
        options->list = !options->join && !options->leave;

        return true;
}

// The terminal's settings while echo is off, for the signal handler to
// put back.
termios saved_termios;
// Shared with the signal handler, which may run between any two instructions; this type can be
// read and written there without tearing.
volatile sig_atomic_t echo_is_off;

// Used on the normal path and from the signal handler. The flag makes it harmless when echo was
// never turned off, and clearing it keeps a later call from setting the terminal again. TCSAFLUSH
// also discards typed input that was not yet read.
void restore_echo(void)
{
        if (echo_is_off)
                tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_termios);
        echo_is_off = 0;
}

// A terminal left without echo would hide whatever the user types next.
void restore_echo_and_die(int signum)
{
        // Echo comes back before the process can die. The default action is then reinstated and
        // the signal raised again, so the parent sees a death by that signal rather than an
        // ordinary exit.
        restore_echo();
        signal(signum, SIG_DFL);
        raise(signum);
}

// Signals that would by default end the tool while the prompt is waiting with echo off.
constexpr int echo_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// On success the caller must call restore_echo once the line is read, whether or not reading
// worked.
bool turn_off_echo(vsl_error **error)
{
        // The settings must be saved before the handlers are installed and the flag is set, as the
        // handler writes them back. The handlers stay installed afterwards; with the flag clear
        // they merely pass the signal on.
        if (tcgetattr(STDIN_FILENO, &saved_termios) == -1) {
                vsl_file_error_set(error, errno,
                                   "Cannot read the passphrase: %s",
                                   strerror(errno));
                return false;
        }
        for (int signum : echo_signals)
                signal(signum, restore_echo_and_die);

        termios quiet = saved_termios;
        // Only echo is cleared, so line editing and the interrupt key keep working during the
        // prompt.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // Set before the terminal changes. A signal arriving between the two steps then restores
        // settings that are still in force, which does no harm; in the reverse order it could
        // leave echo off.
        echo_is_off = 1;
        if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == -1) {
                echo_is_off = 0;
                vsl_file_error_set(error, errno,
                                   "Cannot read the passphrase: %s",
                                   strerror(errno));
                return false;
        }
        return true;
}

// Reads the first line of standard input into passphrase, without its
// line end ("\n" or "\r\n"); what follows it is left unread or ignored.
bool read_line(vsl_buffer *passphrase, vsl_error **error)
{
        // Tells input that ended at once from an empty first line: a lone newline gives an empty
        // passphrase and succeeds here, no bytes at all is an error.
        bool got_any = false;

        while (true) {
                // A pipe may deliver the line in pieces, so each read appends behind what is
                // already collected, with at least 512 bytes of room.
                vsl_buffer_ensure_size(passphrase, passphrase->length + 512);
                ssize_t got =
                    read(STDIN_FILENO, passphrase->data + passphrase->length,
                         passphrase->size - passphrase->length);
                if (got == -1) {
                        if (errno == EINTR)
                                continue;
                        vsl_file_error_set(error, errno,
                                           "Cannot read the passphrase: %s",
                                           strerror(errno));
                        return false;
                }
                // End of input also ends the line, so a passphrase file needs no final newline.
                if (got == 0)
                        break;
                got_any = true;

                auto *start = passphrase->data + passphrase->length;
                // Searching the new bytes is enough, because the loop would have ended at a
                // newline in earlier ones.
                auto *end = static_cast<uint8_t *>(
                    memchr(start, '\n', static_cast<size_t>(got)));
                passphrase->length += end ? static_cast<size_t>(end - start)
                                          : static_cast<size_t>(got);
                // Checked before looking at `end`, so an overlong line is refused even when its
                // newline has arrived. It also stops endless input without a newline.
                if (passphrase->length > max_passphrase_read) {
                        vsl_file_error_set(error, EMSGSIZE,
                                           "The passphrase is too long");
                        return false;
                }
                if (end)
                        break;
        }

        if (!got_any) {
                vsl_file_error_set(error, ENODATA,
                                   "No passphrase on standard input");
                return false;
        }
        // For "abc\r\n" the length is 4 after the newline is cut and 3 after this. At most one
        // carriage return is removed.
        if (passphrase->length > 0 &&
            passphrase->data[passphrase->length - 1] == '\r')
                passphrase->length--;
        return true;
}

// The passphrase from standard input. A terminal gets a prompt on
// standard error and does not echo what is typed.
bool read_passphrase(vsl_buffer *passphrase, vsl_error **error)
{
        // A closed one would also let the socket become descriptor 0.
        if (fcntl(STDIN_FILENO, F_GETFL) == -1) {
                vsl_file_error_set(error, errno,
                                   "Cannot read the passphrase: standard "
                                   "input is closed");
                return false;
        }

        // Files and pipes get no prompt, and no terminal settings or signal handlers are touched.
        if (!isatty(STDIN_FILENO))
                return read_line(passphrase, error);

        if (!turn_off_echo(error))
                return false;
        // The prompt appears after echo is off, so an answer typed in response to it does not
        // show.
        fputs("Passphrase: ", stderr);
        fflush(stderr);
        // The result is held back so that echo is restored after a failed read as well.
        bool ok = read_line(passphrase, error);
        restore_echo();
        // The Enter that ended the line was not echoed either.
        fputc('\n', stderr);
        return ok;
}

// Forgets a buffer that held the passphrase.
void destroy_secret(vsl_buffer *buffer)
{
        // A buffer that never held anything has no storage.
        if (buffer->data)
                explicit_bzero(buffer->data, buffer->size);
        // The wipe above spans the whole capacity, not just `length`, because read_line can leave
        // bytes it read beyond the end of the line. It has to happen while the storage is still
        // owned.
        vsl_buffer_destroy(buffer);
}

// Returns the exit status: 0 once the address is printed, 1 for a failed command or an unreadable
// reply.
int join(const chan_options *options)
{
        vsl_buffer passphrase;
        vsl_buffer_init(&passphrase);
        vsl_error *error = nullptr;
        if (!read_passphrase(&passphrase, &error)) {
                // A failed read may have collected part of the passphrase already, so this path
                // wipes it too.
                destroy_secret(&passphrase);
                return vsl_ipc_client_report_failure(error);
        }

        vsl_buffer command, response;
        vsl_buffer_init(&command);
        vsl_buffer_init(&response);
        // An address given with -a travels inside the command; the reply is not compared with it
        // here.
        vsl_ipc_proto_add_chan_join(
            &command, 0, reinterpret_cast<const char *>(passphrase.data),
            passphrase.length,
            options->has_expected ? &options->expected : nullptr);
        // The command now carries the passphrase, so this buffer is wiped before the exchange with
        // the daemon rather than after it.
        destroy_secret(&passphrase);

        int status = 0;
        vsl_proto_var_str address;
        if (!vsl_ipc_client_run_tool_command(&command, &response, "vossel-chan",
                                             "join chans")) {
                status = 1;
        } else if (!vsl_ipc_proto_get_keygen_address(
                       response.data, response.length, &address)) {
                fputs("The IPC response is invalid\n", stderr);
                status = 1;
        } else {
                vsl_ipc_client_print_text(address.data, address.length);
                putchar('\n');
        }
        // The command contained the passphrase and needs the wipe; the response is only expected
        // to hold an address and is simply freed.
        destroy_secret(&command);
        vsl_buffer_destroy(&response);
        return status;
}

} // namespace

int vsl_chan(int argc, char **argv)
{
        chan_options options;
        // Done before parsing so that the cleanup at the end is valid on every path, also when an
        // argument is refused early.
        vsl_buffer_init(&options.addresses);
        vsl_error *error = nullptr;

        // Each branch below sets it once. For -d the buffer length gives the count: vsl_address
        // takes 22 bytes, so 44 bytes are two addresses.
        int status;
        if (!process_arguments(argc, argv, &options, &error))
                status = vsl_ipc_client_report_failure(error);
        else if (options.join)
                status = join(&options);
        else if (options.leave)
                status = vsl_ipc_client_run_address_commands(
                    reinterpret_cast<const vsl_address *>(
                        options.addresses.data),
                    options.addresses.length / sizeof(vsl_address),
                    vsl_ipc_client_add_address_command,
                    VSL_IPC_PROTO_CHAN_LEAVE, "vossel-chan", "leave chans");
        else
                status = vsl_ipc_client_list(VSL_IPC_PROTO_CHAN_LIST,
                                             "vossel-chan", "list chans");

        // No branch returns early, so addresses collected before a parse error are freed here as
        // well.
        vsl_buffer_destroy(&options.addresses);
        return status;
}
