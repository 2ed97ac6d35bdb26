/*
 * Turns a command line into one request for a new key and prints the address that the daemon
 * answers with; no key is made in this process. process_arguments fills a keygen_options,
 * build_command encodes it into a buffer, vsl_ipc_client_run_command trades that for a response,
 * and print_address writes the text to standard output. Bad arguments and failed commands both
 * travel as a vsl_error to vsl_ipc_client_report_failure, whose result becomes the return value.
 */
#include "vsl-keygen.h"

#include "vsl-buffer.h"
#include "vsl-error.h"
#include "vsl-ipc-client.h"
#include "vsl-ipc-proto.h"
#include "vsl-pow.h"
#include "vsl-proto.h"
#include "vsl-util.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <getopt.h>
#include <unistd.h>

namespace
{

// The keygen tool's own command-line error domain; the codes are those of
// the daemon's.
const vsl_error_domain arguments_error = {0};

// INVALID covers bad options and numbers out of range, UNKNOWN an argument that belongs to no
// option.
enum {
        ARGUMENTS_ERROR_INVALID = 0,
        ARGUMENTS_ERROR_UNKNOWN = 1,
};

// The last line has no newline because vsl_keygen adds it when printing.
constexpr const char usage_text[] =
    "vossel-keygen - Version " VSL_VERSION "\n"
    "Adds a new private key to a running vossel instance\n"
    "usage: vossel-keygen [options]...\n"
    " -h                    Show this help message\n"
    " -z                    Spend a bit of extra time to generate\n"
    "                       a shorter address.\n"
    " -l <label>            Specify a label for the address.\n"
    " -s <stream>           Specify which stream version to use.\n"
    " -v <version>          Specify which key version to generate.\n"
    "                       Defaults to the latest version.\n"
    " -d <POW factor>       Difficulty factor for the POW calculation\n"
    "                       required to send messages to the key.\n"
    "                       Default 2.\n"
    " -D <POW factor>       Difficulty factor for the POW calculation\n"
    "                       for short messages. Default 1.\n"
    " -Z <zeroes>           Specify an exact number of zeroes to\n"
    "                       require at the start of the address.\n"
    " -V, --version         Show the program's name and version.";

// Zero for the numbers means "the daemon's default".
struct keygen_options {
        int option_version = 0;
        // Starts at 1, so without -s the request names stream 1 and does not leave the choice to
        // the daemon.
        int option_stream = 1;
        int option_zeroes = 0;
        int option_pow_per_byte = 0;
        int option_pow_extra_bytes = 0;
        // Borrowed: either this literal or text in argv.
        const char *option_label = "";
};

// Only ERROR comes with *error filled in; USAGE is a request for help and sets nothing.
enum class parse_result { OK, USAGE, ERROR };

// The difficulties are asked for as multiples of the network's minimum, and
// a key holds them in 32 bits.
static_assert(VSL_POW_DEFAULT_PER_BYTE == VSL_POW_DEFAULT_EXTRA_BYTES);
// The largest factor whose product with the minimum still fits an int, so the multiplications in
// process_arguments cannot overflow. The assertion above lets one limit serve both -d and -D.
constexpr int max_pow_factor = INT32_MAX / VSL_POW_DEFAULT_PER_BYTE;
// The zeroes travel as one byte; which counts the daemon can search for is
// its own decision, so that a newer daemon is not held back by this tool.
constexpr int max_zeroes = UINT8_MAX;

// Leading blanks, a sign and digits; anything else reads as 0. Out of range
// values are clamped rather than left undefined.
int read_number(const char *text)
{
        // What follows the digits is ignored: "12abc" reads as 12 and "0x10" as 0. strtol itself
        // stops at the limits of long, which may be wider than an int.
        long value = strtol(text, nullptr, 10);
        if (value > INT32_MAX)
                return INT32_MAX;
        if (value < INT32_MIN)
                return INT32_MIN;
        return static_cast<int>(value);
}

// Reads the number of an option that must be from 0 to max; a value out
// of range would otherwise arrive as another one.
bool read_bounded_number(int opt, const char *text, int max, int *value,
                         vsl_error **error)
{
        // Clamping keeps huge numbers out of range, so for -Z "99999999999" becomes 2147483647 and
        // is refused. "256" is refused too; cut down to a byte it would have become 0, the
        // daemon's default. On failure *value keeps what it had.
        int number = read_number(text);
        if (number < 0 || number > max) {
                vsl_set_error(error, &arguments_error, ARGUMENTS_ERROR_INVALID,
                              "invalid value \"%s\" for -%c: it must be "
                              "from 0 to %d",
                              text, opt, max);
                return false;
        }
        *value = number;
        return true;
}

parse_result process_arguments(int argc, char **argv, keygen_options *options,
                               vsl_error **error)
{
        // With glibc, 0 makes getopt start afresh and read the option string's leading dash again,
        // even if it has already run in this process.
        optind = 0;
        // Stops getopt from printing messages of its own; errors are reported through the
        // vsl_error instead.
        opterr = 0;

        int opt;

        // The leading dash makes getopt hand over each argument that is not an option in its
        // place, as option 1, instead of moving it to the end.
        while ((opt = getopt_long(argc, argv, "-hzZ:v:s:l:pd:D:V",
                                  vsl_version_long_options, nullptr)) != -1) {
                switch (opt) {
                case 'h':
                        return parse_result::USAGE;
                case 'V':
                        // There is no break, so this call must not return; control would run on
                        // into -z.
                        vsl_exit_with_version("vossel-keygen");
                case 'z':
                        // The same as -Z 2. Both write one field, so the later one wins: "-z -Z 1"
                        // asks for one zero.
                        options->option_zeroes = 2;
                        break;
                case 'Z':
                        if (!read_bounded_number(opt, optarg, max_zeroes,
                                                 &options->option_zeroes,
                                                 error))
                                return parse_result::ERROR;
                        break;
                case 'v':
                        // Neither this nor the stream is checked for range here. Text that is no
                        // number reads as 0, which for the version means the daemon's default.
                        options->option_version = read_number(optarg);
                        break;
                case 's':
                        options->option_stream = read_number(optarg);
                        break;
                case 'l':
                        options->option_label = optarg;
                        break;
                case 'd':
                        if (!read_bounded_number(opt, optarg, max_pow_factor,
                                                 &options->option_pow_per_byte,
                                                 error))
                                return parse_result::ERROR;
                        // The factor becomes an absolute difficulty in place: 2 turns into twice
                        // the network's minimum, while 0 stays 0 and still means the default. A
                        // repeated -d overwrites the field before multiplying, so factors do not
                        // pile up.
                        options->option_pow_per_byte *=
                            VSL_POW_DEFAULT_PER_BYTE;
                        break;
                case 'D':
                        if (!read_bounded_number(
                                opt, optarg, max_pow_factor,
                                &options->option_pow_extra_bytes, error))
                                return parse_result::ERROR;
                        options->option_pow_extra_bytes *=
                            VSL_POW_DEFAULT_EXTRA_BYTES;
                        break;
                // Accepted without effect, so a command line containing -p still runs.
                case 'p':
                        break;
                case 1:
                        vsl_set_error(error, &arguments_error,
                                      ARGUMENTS_ERROR_UNKNOWN,
                                      "unexpected argument \"%s\"", optarg);
                        return parse_result::ERROR;
                default:
                        // An unknown long option has no letter; it is named
                        // by its second dash, as before there were long
                        // options.
                        if (opt == '?' && optopt == 0)
                                optopt = '-';
                        // getopt also returns '?' when an option lacks its argument, so a final
                        // "-l" without a label is reported as invalid option 'l'.
                        vsl_set_error(
                            error, &arguments_error, ARGUMENTS_ERROR_INVALID,
                            "invalid option '%c'", opt == '?' ? optopt : opt);
                        return parse_result::ERROR;
                }
        }

        // Arguments after "--" are not returned by the loop; they are left from optind on and are
        // refused here.
        if (optind < argc) {
                vsl_set_error(error, &arguments_error, ARGUMENTS_ERROR_UNKNOWN,
                              "unexpected argument \"%s\"", argv[optind]);
                return parse_result::ERROR;
        }

        return parse_result::OK;
}

void build_command(vsl_buffer *buf, const keygen_options *options)
{
        vsl_ipc_proto_keygen keygen;
        // Negative numbers go out sign-extended, as very large values.
        keygen.version = static_cast<int64_t>(options->option_version);
        keygen.stream = static_cast<int64_t>(options->option_stream);
        // The range check has ruled out negative numbers, so unlike version and stream these keep
        // their value in the cast.
        keygen.pow_per_byte =
            static_cast<uint64_t>(options->option_pow_per_byte);
        keygen.pow_extra_bytes =
            static_cast<uint64_t>(options->option_pow_extra_bytes);
        // Fits, because max_zeroes is the largest value of a byte.
        keygen.zeroes = static_cast<uint8_t>(options->option_zeroes);
        // Points at the option's text without copying it; the length leaves out the terminating
        // zero.
        keygen.label.data = options->option_label;
        keygen.label.length = strlen(options->option_label);
        vsl_ipc_proto_add_keygen(buf, 0, &keygen);
}

// Writes the address text of a successful response; false if the detail
// does not decode.
bool print_address(const vsl_buffer *response)
{
        vsl_proto_var_str address;
        if (!vsl_ipc_proto_get_keygen_address(response->data, response->length,
                                              &address))
                return false;

        // Written by length, since the text is not assumed to end in a zero byte.
        fwrite(address.data, 1, address.length, stdout);
        fputc('\n', stdout);
        return true;
}

} // namespace

// Returns 0 only after an address has been printed; asking for help gives 1 as well.
int vsl_keygen(int argc, char **argv)
{
        keygen_options options;
        vsl_error *error = nullptr;

        switch (process_arguments(argc, argv, &options, &error)) {
        case parse_result::USAGE:
                printf("%s\n", usage_text);
                return 1;
        case parse_result::ERROR:
                return vsl_ipc_client_report_failure(error);
        case parse_result::OK:
                break;
        }

        vsl_buffer command;
        vsl_buffer_init(&command);
        build_command(&command, &options);

        vsl_buffer response;
        vsl_buffer_init(&response);
        bool ok = vsl_ipc_client_run_command(command.data, command.length,
                                             nullptr, 0, &response, &error);
        // Freed before the outcome is looked at, so that no return below has to do it.
        vsl_buffer_destroy(&command);

        // Reads from the response's bytes and so has to come before the buffer is destroyed. It is
        // skipped when the command failed.
        bool printed = ok && print_address(&response);
        vsl_buffer_destroy(&response);

        // Must be tested before printed, which is false in this case too; the other way round, a
        // failed command would be called an invalid response and its error lost.
        if (!ok)
                return vsl_ipc_client_report_failure(error);

        if (!printed) {
                fputs("The IPC response is invalid\n", stderr);
                return 1;
        }

        return 0;
}
