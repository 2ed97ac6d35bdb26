#include "vsl-sendmail.h"

#include "vsl-buffer.h"
#include "vsl-error.h"
#include "vsl-file-error.h"
#include "vsl-ipc-client.h"
#include "vsl-ipc-proto.h"
#include "vsl-parse-addresses.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

namespace
{

// The daemon reads the email from our standard input, so it must be open
// for reading. A closed one is worse than useless: the socket would take
// descriptor 0 and the daemon would be handed the connection itself.
bool check_standard_input(vsl_error **error)
{
        int flags = fcntl(STDIN_FILENO, F_GETFL);

        if (flags == -1) {
                vsl_file_error_set(error, errno,
                                   "Cannot read the email: standard input is "
                                   "closed");
                return false;
        }

        if ((flags & O_ACCMODE) == O_WRONLY) {
                vsl_file_error_set(error, EBADF,
                                   "Cannot read the email: standard input is "
                                   "not open for reading");
                return false;
        }

        return true;
}

// The sendmail tool's own command-line error domain.
const vsl_error_domain arguments_error = {0};

enum {
        ARGUMENTS_ERROR_INVALID_OPTION = 0,
        ARGUMENTS_ERROR_INVALID_RECIPIENT = 1,
};

struct sendmail_options {
        // -t: the To, Cc and Bcc of the email are recipients too.
        bool header_recipients;
        // Some recipient was named, perhaps by an empty group.
        bool had_recipient_arguments;
        vsl_buffer recipients; // vsl_address, in the order given
};

bool add_recipient_cb(const vsl_address *address, void *user_data, vsl_error **)
{
        auto *recipients = static_cast<vsl_buffer *>(user_data);
        vsl_buffer_append(recipients, address, sizeof *address);
        return true;
}

// An argument may be a list, with display names, as in a header.
bool add_recipients(sendmail_options *options, const char *argument,
                    vsl_error **error)
{
        vsl_buffer value;
        vsl_buffer_init(&value);
        vsl_buffer_append_string(&value, argument);
        vsl_error *parse_error = nullptr;
        bool ok = vsl_parse_addresses(&value, add_recipient_cb,
                                      &options->recipients, &parse_error);
        vsl_buffer_destroy(&value);

        if (!ok) {
                vsl_set_error(error, &arguments_error,
                              ARGUMENTS_ERROR_INVALID_RECIPIENT,
                              "invalid recipient \"%s\": %s", argument,
                              parse_error->message);
                vsl_error_free(parse_error);
                return false;
        }
        options->had_recipient_arguments = true;
        return true;
}

bool invalid_option(vsl_error **error, char option, const char *value)
{
        vsl_set_error(error, &arguments_error, ARGUMENTS_ERROR_INVALID_OPTION,
                      "invalid option \"-%c%s\"", option, value);
        return false;
}

// What mail programs pass to a sendmail command. The email is always read
// to its end, as -i and -oi ask, and always queued in the daemon, so the
// delivery and error modes change nothing; the envelope sender (-f, -r)
// and full name (-F) are those of the email's From header. Anything else
// is refused rather than silently not done.
bool process_arguments(int argc, char **argv, sendmail_options *options,
                       vsl_error **error)
{
        optind = 0;
        opterr = 0;

        int opt;
        // The leading '-' hands back every recipient in order, so that
        // options may follow them as sendmail allows.
        while ((opt = getopt(argc, argv, "-:io:b:f:F:r:t")) != -1) {
                switch (opt) {
                case 'i':
                case 'f':
                case 'F':
                case 'r':
                        break;
                case 't':
                        options->header_recipients = true;
                        break;
                case 'o':
                        // -oi, -oe followed by an error mode, -od followed
                        // by a delivery mode.
                        if (strcmp(optarg, "i") != 0 &&
                            !(optarg[0] == 'e' && optarg[1] != '\0' &&
                              strchr("empqw", optarg[1]) && !optarg[2]) &&
                            !(optarg[0] == 'd' && optarg[1] != '\0' &&
                              strchr("biq", optarg[1]) && !optarg[2]))
                                return invalid_option(error, 'o', optarg);
                        break;
                case 'b':
                        // Only -bm, to deliver mail; the other modes
                        // (-bs, -bp, -bv ...) are not sending an email.
                        if (strcmp(optarg, "m") != 0)
                                return invalid_option(error, 'b', optarg);
                        break;
                case 1:
                        if (!add_recipients(options, optarg, error))
                                return false;
                        break;
                case ':':
                        vsl_set_error(error, &arguments_error,
                                      ARGUMENTS_ERROR_INVALID_OPTION,
                                      "option \"-%c\" needs an argument",
                                      optopt);
                        return false;
                default:
                        return invalid_option(error, optopt, "");
                }
        }

        // After "--".
        for (int i = optind; i < argc; i++) {
                if (!add_recipients(options, argv[i], error))
                        return false;
        }
        return true;
}

// A daemon older than this tool knows only "email": say so rather than
// leave the user to decode "Unknown command".
int report_command_failure(vsl_error *error, const vsl_buffer *response)
{
        static constexpr char unknown[] = "Unknown command";
        if (error->domain == &vsl_ipc_client_error &&
            error->code == VSL_IPC_CLIENT_ERROR_COMMAND_FAILED &&
            response->length >= sizeof unknown - 1 &&
            !memcmp(response->data, unknown, sizeof unknown - 1)) {
                fprintf(stderr,
                        "%s (the running vossel daemon is older than "
                        "vossel-sendmail and cannot take recipients from "
                        "its arguments: restart it)\n",
                        error->message);
                vsl_error_free(error);
                return 1;
        }
        return vsl_ipc_client_report_failure(error);
}

} // namespace

int vsl_sendmail(int argc, char **argv)
{
        vsl_error *error = nullptr;
        const int fds[] = {STDIN_FILENO};

        sendmail_options options = {};
        vsl_buffer_init(&options.recipients);
        if (!process_arguments(argc, argv, &options, &error) ||
            !check_standard_input(&error)) {
                vsl_buffer_destroy(&options.recipients);
                return vsl_ipc_client_report_failure(error);
        }

        // Without recipient arguments the recipients are the headers', -t
        // or not, and the command is the one every daemon knows.
        vsl_buffer command;
        vsl_buffer_init(&command);
        if (options.had_recipient_arguments) {
                vsl_ipc_proto_add_email_to(
                    &command, 0,
                    options.header_recipients
                        ? VSL_IPC_PROTO_EMAIL_HEADER_RECIPIENTS
                        : 0,
                    reinterpret_cast<const vsl_address *>(
                        options.recipients.data),
                    options.recipients.length / sizeof(vsl_address));
        } else {
                vsl_ipc_proto_add_email(&command, 0);
        }
        vsl_buffer_destroy(&options.recipients);

        vsl_buffer response;
        vsl_buffer_init(&response);
        bool ok = vsl_ipc_client_run_command(command.data, command.length, fds,
                                             1, &response, &error);
        vsl_buffer_destroy(&command);

        int status = ok ? 0 : report_command_failure(error, &response);
        vsl_buffer_destroy(&response);
        return status;
}
