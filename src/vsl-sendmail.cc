#include "vsl-sendmail.h"

#include "vsl-buffer.h"
#include "vsl-error.h"
#include "vsl-file-error.h"
#include "vsl-ipc-client.h"
#include "vsl-ipc-proto.h"
#include "vsl-parse-addresses.h"
#include "vsl-util.h"

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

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
        // -bp: list the queue instead of sending.
        bool list_queue;
        // -t: the To, Cc and Bcc of the email are recipients too.
        bool header_recipients;
        // Some recipient was named, perhaps by an empty group.
        bool had_recipient_arguments;
        vsl_buffer recipients; // vsl_address, in the order given
        // broadcast@bitmessage was among them.
        bool broadcast;
};

bool add_recipient_cb(const vsl_address *address, void *user_data, vsl_error **)
{
        auto *options = static_cast<sendmail_options *>(user_data);
        if (address)
                vsl_buffer_append(&options->recipients, address,
                                  sizeof *address);
        else
                options->broadcast = true;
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
        bool ok = vsl_parse_addresses(&value, add_recipient_cb, options,
                                      &parse_error);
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
        while ((opt = getopt_long(argc, argv, "-:io:b:f:F:r:tV",
                                  vsl_version_long_options, nullptr)) != -1) {
                switch (opt) {
                case 'V':
                        vsl_exit_with_version("vossel-sendmail");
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
                        // -bm delivers mail and -bp lists the queue; the
                        // other modes (-bs, -bv ...) are not done here.
                        if (!strcmp(optarg, "p"))
                                options->list_queue = true;
                        else if (strcmp(optarg, "m") != 0)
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
                        // An unknown long option has no letter; it is named
                        // by its second dash, as before there were long
                        // options.
                        if (optopt == 0)
                                optopt = '-';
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

const char *queue_state_text(uint64_t state)
{
        switch (state) {
        case VSL_IPC_PROTO_QUEUE_STATE_AWAITING_PUBKEY:
                return "waiting for the recipient's public key";
        case VSL_IPC_PROTO_QUEUE_STATE_CALCULATING_POW:
                return "computing the proof of work";
        case VSL_IPC_PROTO_QUEUE_STATE_AWAITING_ACKNOWLEDGEMENT:
                return "sent, waiting for the acknowledgement";
        }
        return "unknown";
}

// A time as the log writes it, in UTC.
void print_time(const char *label, uint64_t t, const char *otherwise)
{
        if (t == 0) {
                printf("  %s: %s\n", label, otherwise);
                return;
        }
        time_t seconds = static_cast<time_t>(t);
        struct tm tm;
        gmtime_r(&seconds, &tm);
        printf("  %s: %04d-%02d-%02dT%02d:%02d:%02dZ\n", label,
               tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
               tm.tm_min, tm.tm_sec);
}

void print_queue_entry(const vsl_ipc_proto_queue_entry *entry)
{
        printf("%016" PRIx64 "  ", entry->id);
        // Subjects and addresses come from mail.
        vsl_ipc_client_print_text(entry->recipient.data,
                                  entry->recipient.length);
        printf("@bitmessage  %" PRIu64 " bytes\n", entry->size);
        printf("  Subject: ");
        vsl_ipc_client_print_text(entry->subject.data, entry->subject.length);
        printf("\n  State: %s\n", queue_state_text(entry->state));
        print_time("Last sent", entry->last_send_time, "never");
        print_time("Next send", entry->next_send_time,
                   entry->state == VSL_IPC_PROTO_QUEUE_STATE_AWAITING_PUBKEY
                       ? "once the public key arrives"
                       : "once the proof of work is done");
}

// Prints the entries of a "queue" response, or nothing when it does not
// decode (then false).
bool print_queue(const vsl_buffer *response)
{
        if (response->length == 0) {
                puts("Mail queue is empty");
                return true;
        }

        for (bool print : {false, true}) {
                const uint8_t *p = response->data;
                auto left = static_cast<uint32_t>(response->length);
                while (left > 0) {
                        vsl_ipc_proto_queue_entry entry;
                        if (!vsl_ipc_proto_get_queue_entry(&p, &left, &entry))
                                return false;
                        if (print)
                                print_queue_entry(&entry);
                }
        }
        return true;
}

int list_queue(const char *program)
{
        vsl_buffer command;
        vsl_buffer_init(&command);
        vsl_ipc_proto_add_queue(&command, 0);

        vsl_buffer response;
        vsl_buffer_init(&response);
        vsl_error *error = nullptr;
        bool ok = vsl_ipc_client_run_command(command.data, command.length,
                                             nullptr, 0, &response, &error);
        vsl_buffer_destroy(&command);

        int status = 0;
        if (!ok) {
                status = vsl_ipc_client_report_command_failure(
                    error, &response, program, "list its queue");
        } else if (!print_queue(&response)) {
                fputs("The IPC response is invalid\n", stderr);
                status = 1;
        }
        vsl_buffer_destroy(&response);
        return status;
}

} // namespace

int vsl_mailq(int argc, char **argv)
{
        optind = 0;
        opterr = 0;

        int opt;
        while ((opt = getopt_long(argc, argv, "-V", vsl_version_long_options,
                                  nullptr)) != -1) {
                if (opt == 'V')
                        vsl_exit_with_version("vossel-mailq");
                if (opt == 1)
                        fprintf(stderr, "unexpected argument \"%s\"\n", optarg);
                else
                        fprintf(stderr, "invalid option \"-%c\"\n",
                                optopt ? optopt : '-');
                return 1;
        }
        if (optind < argc) {
                fprintf(stderr, "unexpected argument \"%s\"\n", argv[optind]);
                return 1;
        }

        return list_queue("vossel-mailq");
}

int vsl_sendmail(int argc, char **argv)
{
        vsl_error *error = nullptr;
        const int fds[] = {STDIN_FILENO};

        sendmail_options options = {};
        vsl_buffer_init(&options.recipients);
        if (!process_arguments(argc, argv, &options, &error)) {
                vsl_buffer_destroy(&options.recipients);
                return vsl_ipc_client_report_failure(error);
        }

        // As with sendmail, the listing ignores any recipients.
        if (options.list_queue) {
                vsl_buffer_destroy(&options.recipients);
                return list_queue("vossel-sendmail");
        }

        if (!check_standard_input(&error)) {
                vsl_buffer_destroy(&options.recipients);
                return vsl_ipc_client_report_failure(error);
        }

        // Without recipient arguments the recipients are the headers', -t
        // or not, and the command is the one every daemon knows.
        vsl_buffer command;
        vsl_buffer_init(&command);
        if (options.had_recipient_arguments) {
                uint8_t flags = 0;
                if (options.header_recipients)
                        flags |= VSL_IPC_PROTO_EMAIL_HEADER_RECIPIENTS;
                if (options.broadcast)
                        flags |= VSL_IPC_PROTO_EMAIL_BROADCAST;
                vsl_ipc_proto_add_email_to(
                    &command, 0, flags,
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

        // A daemon that knows "email-to" but not the broadcast flag
        // refuses the whole command, which this tool wrote correctly.
        int status = 0;
        if (!ok && options.broadcast &&
            vsl_ipc_client_is_refusal(error, &response,
                                      "The email-to command is invalid"))
                status = vsl_ipc_client_report_old_daemon(
                    error, "vossel-sendmail", "broadcast");
        else if (!ok)
                status = vsl_ipc_client_report_command_failure(
                    error, &response, "vossel-sendmail",
                    "take recipients from its arguments");
        vsl_buffer_destroy(&response);
        return status;
}
