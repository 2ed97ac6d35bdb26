#include "vsl-ipc.h"

#include "vsl-blob.h"
#include "vsl-file-error.h"
#include "vsl-ipc-proto.h"
#include "vsl-ipc-sockaddr.h"
#include "vsl-key.h"
#include "vsl-keyring.h"
#include "vsl-log.h"
#include "vsl-main-context.h"
#include "vsl-pow.h"
#include "vsl-proto.h"
#include "vsl-socket.h"
#include "vsl-util.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstddef>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

// Room for a good number of descriptors; more than the tools ever send.
constexpr size_t control_buffer_size = 512;
constexpr size_t min_read_room = 128;
// Descriptors a connection may have waiting for their "email" commands;
// the tools send one. Later ones are closed as they arrive: a client
// sending a byte at a time, each with a hundred descriptors, would
// otherwise leave the daemon none for its own files.
constexpr size_t max_queued_fds = 16;
constexpr size_t email_read_size = 512;
constexpr int listen_backlog = 10;

// An email is read only as far as it could still be sent: its content
// must fit one msg object, and the email itself may be a few times
// longer, as quoted-printable at its worst triples the text and headers
// and line breaks come on top. Either limit stops the reading, so input
// without end (yes | vossel-sendmail) costs a bounded amount of memory.
constexpr size_t max_email_size = 4 * VSL_KEYRING_MAX_CONTENT_SIZE;

constexpr uint64_t default_key_version = 4;
constexpr int default_pow_per_byte = 2000;
constexpr int max_leading_zeroes = 2;

bool email_command(vsl_ipc_connection *conn, uint32_t request_id,
                   const uint8_t *payload, uint32_t payload_length);
bool email_to_command(vsl_ipc_connection *conn, uint32_t request_id,
                      const uint8_t *payload, uint32_t payload_length);
bool keygen_command(vsl_ipc_connection *conn, uint32_t request_id,
                    const uint8_t *payload, uint32_t payload_length);
bool queue_command(vsl_ipc_connection *conn, uint32_t request_id,
                   const uint8_t *payload, uint32_t payload_length);
bool sub_add_command(vsl_ipc_connection *conn, uint32_t request_id,
                     const uint8_t *payload, uint32_t payload_length);
bool sub_remove_command(vsl_ipc_connection *conn, uint32_t request_id,
                        const uint8_t *payload, uint32_t payload_length);
bool sub_list_command(vsl_ipc_connection *conn, uint32_t request_id,
                      const uint8_t *payload, uint32_t payload_length);
bool chan_join_command(vsl_ipc_connection *conn, uint32_t request_id,
                       const uint8_t *payload, uint32_t payload_length);
bool chan_leave_command(vsl_ipc_connection *conn, uint32_t request_id,
                        const uint8_t *payload, uint32_t payload_length);
bool chan_list_command(vsl_ipc_connection *conn, uint32_t request_id,
                       const uint8_t *payload, uint32_t payload_length);

constexpr std::array<vsl_ipc_command, 10> commands = {{
    {VSL_IPC_PROTO_EMAIL, email_command},
    {VSL_IPC_PROTO_EMAIL_TO, email_to_command},
    {VSL_IPC_PROTO_KEYGEN, keygen_command},
    {VSL_IPC_PROTO_QUEUE, queue_command},
    {VSL_IPC_PROTO_SUB_ADD, sub_add_command},
    {VSL_IPC_PROTO_SUB_REMOVE, sub_remove_command},
    {VSL_IPC_PROTO_SUB_LIST, sub_list_command},
    {VSL_IPC_PROTO_CHAN_JOIN, chan_join_command},
    {VSL_IPC_PROTO_CHAN_LEAVE, chan_leave_command},
    {VSL_IPC_PROTO_CHAN_LIST, chan_list_command},
}};

void remove_email(vsl_ipc_email *email)
{
        vsl_buffer_destroy(&email->to_addresses);
        vsl_buffer_destroy(&email->content);
        vsl_mail_parser_free(email->parser);
        vsl_main_context_remove_source(email->source);
        vsl_close(email->fd);
        vsl_list_remove(&email->link);
        vsl_free(email);
}

void close_queued_fds(vsl_ipc_connection *conn)
{
        auto *fds = reinterpret_cast<int *>(conn->fd_queue.data);
        size_t n_fds = conn->fd_queue.length / sizeof(int);

        for (size_t i = 0; i < n_fds; i++)
                vsl_close(fds[i]);

        vsl_buffer_set_length(&conn->fd_queue, 0);
}

void remove_connection(vsl_ipc_connection *conn)
{
        vsl_ipc_email *email, *tmp_email;
        vsl_list_for_each_safe(email, tmp_email, &conn->emails, link)
        {
                remove_email(email);
        }

        vsl_ipc_task *task, *tmp_task;
        vsl_list_for_each_safe(task, tmp_task, &conn->tasks, link)
        {
                vsl_keyring_cancel_task(task->keyring_cookie);
                vsl_list_remove(&task->link);
                vsl_free(task);
        }

        close_queued_fds(conn);
        vsl_buffer_destroy(&conn->fd_queue);
        vsl_buffer_destroy(&conn->inbuf);
        vsl_buffer_destroy(&conn->outbuf);
        vsl_main_context_remove_source(conn->source);
        vsl_close(conn->sock);
        vsl_list_remove(&conn->link);
        vsl_free(conn);
}

// Sets the poll flags for the connection's state, or ends it once there is
// nothing left to read, write or wait for. False when it was removed.
bool update_poll(vsl_ipc_connection *conn)
{
        if (conn->read_finished && conn->write_finished) {
                remove_connection(conn);
                return false;
        }

        int flags = 0;

        if (!conn->read_finished) {
                flags = VSL_MAIN_CONTEXT_POLL_IN;
                if (conn->outbuf.length > 0 && !conn->write_finished)
                        flags |= VSL_MAIN_CONTEXT_POLL_OUT;
        } else if (conn->outbuf.length > 0) {
                flags = VSL_MAIN_CONTEXT_POLL_OUT;
        } else if (!vsl_list_empty(&conn->emails) ||
                   !vsl_list_empty(&conn->tasks)) {
                // Watch nothing; a hang-up is still reported, which ends
                // the connection and cancels its work.
                flags = 0;
        } else {
                if (shutdown(conn->sock, SHUT_WR) == -1)
                        vsl_log("shutdown for IPC connection failed: %s",
                                strerror(errno));
                conn->write_finished = true;
                remove_connection(conn);
                return false;
        }

        vsl_main_context_modify_poll(
            conn->source, static_cast<vsl_main_context_poll_flags>(flags));
        return true;
}

void begin_response(vsl_ipc_connection *conn, uint32_t request_id,
                    vsl_ipc_proto_status status)
{
        conn->response_old_length = conn->outbuf.length;
        vsl_ipc_proto_begin_response(&conn->outbuf, request_id, status);
}

bool end_response(vsl_ipc_connection *conn)
{
        vsl_ipc_proto_end_command(&conn->outbuf, conn->response_old_length);
        return update_poll(conn);
}

// A response whose detail is the formatted text (none when format is null).
[[gnu::format(printf, 4, 5)]] bool send_response(vsl_ipc_connection *conn,
                                                 uint32_t request_id,
                                                 vsl_ipc_proto_status status,
                                                 const char *format, ...)
{
        begin_response(conn, request_id, status);

        if (format) {
                va_list ap;
                va_start(ap, format);
                vsl_buffer_append_vprintf(&conn->outbuf, format, ap);
                va_end(ap);
        }

        return end_response(conn);
}

// Email

bool email_address_cb(vsl_mail_parser_event event, const vsl_address *address,
                      void *user_data, vsl_error **)
{
        auto *email = static_cast<vsl_ipc_email *>(user_data);

        if (event == VSL_MAIL_PARSER_EVENT_SOURCE)
                email->from_address = *address;
        else if (event == VSL_MAIL_PARSER_EVENT_DESTINATION &&
                 email->header_recipients)
                vsl_buffer_append(&email->to_addresses, address,
                                  sizeof *address);
        else if (event == VSL_MAIL_PARSER_EVENT_BROADCAST &&
                 email->header_recipients)
                email->broadcast = true;

        return true;
}

bool email_data_cb(vsl_mail_parser_event event, const uint8_t *data,
                   size_t length, void *user_data, vsl_error **)
{
        auto *email = static_cast<vsl_ipc_email *>(user_data);

        if (event == VSL_MAIL_PARSER_EVENT_SUBJECT) {
                vsl_buffer_append_string(&email->content, "Subject:");
                vsl_buffer_append(&email->content, data, length);
                vsl_buffer_append_string(&email->content, "\nBody:");
                email->content_encoding = 2;
        } else if (event == VSL_MAIL_PARSER_EVENT_CONTENT) {
                vsl_buffer_append(&email->content, data, length);
        }

        return true;
}

// Ends a task of the connection with its answer: the failure's message
// (the file and the reason when a write failed) or the success.
bool finish_task(vsl_ipc_task *task, const vsl_error *error,
                 uint32_t *request_id)
{
        vsl_ipc_connection *conn = task->conn;
        *request_id = task->request_id;

        vsl_list_remove(&task->link);
        vsl_free(task);

        if (!error)
                return true;
        send_response(conn, *request_id, VSL_IPC_PROTO_STATUS_GENERIC_ERROR,
                      "%s", error->message);
        return false;
}

// Answers a task that waited for the keyring to write its files: an
// email's messages, a subscription's change, a chan left.
void saved_cb(const vsl_error *error, void *user_data)
{
        auto *task = static_cast<vsl_ipc_task *>(user_data);
        vsl_ipc_connection *conn = task->conn;
        uint32_t request_id;

        if (finish_task(task, error, &request_id))
                send_response(conn, request_id, VSL_IPC_PROTO_STATUS_SUCCESS,
                              nullptr);
}

// Hands the finished email to the keyring. Success is answered only once
// the messages are on disk: the mail program forgets the email when it
// hears it. Removes the email; false when the connection went too.
bool send_email(vsl_ipc_email *email)
{
        vsl_ipc_connection *conn = email->conn;
        uint32_t request_id = email->request_id;

        // Headers such as "To: undisclosed-recipients:;" name nobody.
        if (email->to_addresses.length == 0 && !email->broadcast) {
                remove_email(email);
                return send_response(conn, request_id,
                                     VSL_IPC_PROTO_STATUS_INVALID_EMAIL,
                                     "The email has no recipients");
        }

        vsl_blob *content = vsl_blob_dynamic_end(&email->content);
        // The storage is the blob's now.
        vsl_buffer_init(&email->content);

        // The broadcast goes first: each call refuses only an unknown From
        // address, so the second cannot fail once the first is queued,
        // and a refusal leaves nothing queued for the user to resend.
        vsl_error *error = nullptr;
        vsl_keyring *keyring = conn->ipc->keyring;
        bool ok = !email->broadcast ||
                  vsl_keyring_send_broadcast(keyring, &email->from_address,
                                             email->content_encoding, content,
                                             &error);
        if (ok && email->to_addresses.length > 0)
                ok = vsl_keyring_send_message(
                    keyring, &email->from_address,
                    reinterpret_cast<const vsl_address *>(
                        email->to_addresses.data),
                    static_cast<int>(email->to_addresses.length /
                                     sizeof(vsl_address)),
                    email->content_encoding, content, &error);
        vsl_blob_unref(content);

        remove_email(email);

        if (ok) {
                auto *task = vsl_new<vsl_ipc_task>();
                task->conn = conn;
                task->request_id = request_id;
                task->keyring_cookie =
                    vsl_keyring_when_saved(conn->ipc->keyring, saved_cb, task);
                vsl_list_insert(&conn->tasks, &task->link);
                return update_poll(conn);
        }

        vsl_ipc_proto_status status =
            error->domain == &vsl_keyring_error &&
                    error->code == VSL_KEYRING_ERROR_UNKNOWN_FROM_ADDRESS
                ? VSL_IPC_PROTO_STATUS_UNKNOWN_FROM_ADDRESS
                : VSL_IPC_PROTO_STATUS_GENERIC_ERROR;
        bool result =
            send_response(conn, request_id, status, "%s", error->message);
        vsl_error_free(error);
        return result;
}

// Refuses the email once it has grown past what could be sent; nothing
// of it is queued. True when it was refused (and removed).
bool refuse_if_too_large(vsl_ipc_email *email)
{
        vsl_ipc_connection *conn = email->conn;
        uint32_t request_id = email->request_id;
        size_t content_size = email->content.length - offsetof(vsl_blob, data);

        if (content_size > VSL_KEYRING_MAX_CONTENT_SIZE) {
                remove_email(email);
                send_response(conn, request_id,
                              VSL_IPC_PROTO_STATUS_INVALID_EMAIL,
                              "The email is too large: a Bitmessage message "
                              "carries at most %zu bytes of subject and body",
                              VSL_KEYRING_MAX_CONTENT_SIZE);
                return true;
        }

        if (email->bytes_read > max_email_size) {
                remove_email(email);
                send_response(conn, request_id,
                              VSL_IPC_PROTO_STATUS_INVALID_EMAIL,
                              "The email is too large: it is longer than %zu "
                              "bytes",
                              max_email_size);
                return true;
        }

        return false;
}

void email_poll_cb(vsl_main_context_source *, int fd,
                   vsl_main_context_poll_flags, void *user_data)
{
        auto *email = static_cast<vsl_ipc_email *>(user_data);
        vsl_ipc_connection *conn = email->conn;
        uint32_t request_id = email->request_id;
        uint8_t buf[email_read_size];

        ssize_t got = read(fd, buf, sizeof buf);

        if (got < 0) {
                remove_email(email);
                send_response(conn, request_id, VSL_IPC_PROTO_STATUS_FD_ERROR,
                              "Error reading from email file descriptor");
                return;
        }

        vsl_error *error = nullptr;

        if (got == 0) {
                if (!vsl_mail_parser_end(email->parser, &error)) {
                        remove_email(email);
                        send_response(conn, request_id,
                                      VSL_IPC_PROTO_STATUS_INVALID_EMAIL, "%s",
                                      error->message);
                        vsl_error_free(error);
                        return;
                }
                if (!refuse_if_too_large(email))
                        send_email(email);
                return;
        }

        email->bytes_read += static_cast<size_t>(got);

        if (!vsl_mail_parser_parse(email->parser, buf, static_cast<size_t>(got),
                                   &error)) {
                remove_email(email);
                send_response(conn, request_id,
                              VSL_IPC_PROTO_STATUS_INVALID_EMAIL,
                              "Error parsing email: %s", error->message);
                vsl_error_free(error);
                return;
        }

        refuse_if_too_large(email);
}

// Whether fd is a client's end of a connection to our own control socket,
// as a tool whose standard input was closed sends: reading the email from
// it would wait for ourselves, and holding it would keep that connection
// open for good.
bool is_control_connection(const vsl_ipc *ipc, int fd)
{
        sockaddr_un peer;
        socklen_t length = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) ==
                -1 ||
            peer.sun_family != AF_UNIX)
                return false;

        // The length is the address's own, which may exceed the record.
        size_t path_room = std::min<size_t>(length, sizeof peer) -
                           offsetof(sockaddr_un, sun_path);
        const char *path = vsl_ipc_sockaddr_get_path(ipc->sockaddr);
        return strnlen(peer.sun_path, path_room) == strlen(path) &&
               !memcmp(peer.sun_path, path, strlen(path));
}

// Takes the descriptor that arrived first out of the queue, which must
// hold one.
int take_first_fd(vsl_ipc_connection *conn)
{
        int fd;
        memcpy(&fd, conn->fd_queue.data, sizeof fd);
        memmove(conn->fd_queue.data, conn->fd_queue.data + sizeof fd,
                conn->fd_queue.length - sizeof fd);
        vsl_buffer_set_length(&conn->fd_queue,
                              conn->fd_queue.length - sizeof fd);
        return fd;
}

// Starts reading an email from the connection's next descriptor. Its
// recipients are `recipients` (a buffer of vsl_address, taken over;
// null for none), the broadcast when `broadcast`, and with
// header_recipients those of its headers.
bool start_email(vsl_ipc_connection *conn, uint32_t request_id,
                 vsl_buffer *recipients, bool broadcast, bool header_recipients)
{
        vsl_buffer to_addresses;
        vsl_buffer_init(&to_addresses);
        if (recipients)
                std::swap(to_addresses, *recipients);

        if (conn->fd_queue.length < sizeof(int)) {
                vsl_buffer_destroy(&to_addresses);
                return send_response(
                    conn, request_id, VSL_IPC_PROTO_STATUS_INVALID_COMMAND,
                    "email command was sent without a file descriptor "
                    "argument");
        }

        int fd = take_first_fd(conn);

        if (is_control_connection(conn->ipc, fd)) {
                vsl_buffer_destroy(&to_addresses);
                vsl_close(fd);
                return send_response(conn, request_id,
                                     VSL_IPC_PROTO_STATUS_FD_ERROR,
                                     "The email file descriptor is a "
                                     "connection to the control socket");
        }

        vsl_error *error = nullptr;
        if (!vsl_socket_set_nonblock(fd, &error)) {
                vsl_buffer_destroy(&to_addresses);
                vsl_close(fd);
                bool result = send_response(conn, request_id,
                                            VSL_IPC_PROTO_STATUS_FD_ERROR, "%s",
                                            error->message);
                vsl_error_free(error);
                return result;
        }

        auto *email = vsl_new<vsl_ipc_email>();
        email->conn = conn;
        memset(&email->from_address, 0, sizeof email->from_address);
        email->to_addresses = to_addresses;
        email->header_recipients = header_recipients;
        email->broadcast = broadcast;
        vsl_blob_dynamic_init(&email->content);
        email->content_encoding = 1;
        email->fd = fd;
        email->bytes_read = 0;
        email->request_id = request_id;
        email->parser =
            vsl_mail_parser_new(email_address_cb, email_data_cb, email);
        if (email->to_addresses.length > 0 || broadcast)
                vsl_mail_parser_set_recipients_given(email->parser);
        email->source = vsl_main_context_add_poll(
            nullptr, fd, VSL_MAIN_CONTEXT_POLL_IN, email_poll_cb, email);
        vsl_list_insert(&conn->emails, &email->link);

        return true;
}

// "email": the recipients are those of the headers.
bool email_command(vsl_ipc_connection *conn, uint32_t request_id,
                   const uint8_t *, uint32_t)
{
        return start_email(conn, request_id, nullptr, false, true);
}

// "email-to": the recipients that the sendmail tool was given, and with
// the flag those of the headers too.
bool email_to_command(vsl_ipc_connection *conn, uint32_t request_id,
                      const uint8_t *payload, uint32_t payload_length)
{
        uint8_t flags;
        vsl_buffer recipients;
        vsl_buffer_init(&recipients);

        if (!vsl_ipc_proto_get_email_to(payload, payload_length, &flags,
                                        &recipients)) {
                vsl_buffer_destroy(&recipients);
                // Its descriptor is not for a later command.
                if (conn->fd_queue.length >= sizeof(int))
                        vsl_close(take_first_fd(conn));
                return send_response(conn, request_id,
                                     VSL_IPC_PROTO_STATUS_INVALID_COMMAND,
                                     "The email-to command is invalid");
        }

        return start_email(conn, request_id, &recipients,
                           (flags & VSL_IPC_PROTO_EMAIL_BROADCAST) != 0,
                           (flags & VSL_IPC_PROTO_EMAIL_HEADER_RECIPIENTS) !=
                               0);
}

// Queue

vsl_ipc_proto_queue_state queue_state(vsl_keyring_message_progress progress)
{
        switch (progress) {
        case VSL_KEYRING_MESSAGE_PROGRESS_AWAITING_PUBKEY:
                return VSL_IPC_PROTO_QUEUE_STATE_AWAITING_PUBKEY;
        case VSL_KEYRING_MESSAGE_PROGRESS_CALCULATING_POW:
                return VSL_IPC_PROTO_QUEUE_STATE_CALCULATING_POW;
        case VSL_KEYRING_MESSAGE_PROGRESS_AWAITING_ACKNOWLEDGEMENT:
                break;
        }
        return VSL_IPC_PROTO_QUEUE_STATE_AWAITING_ACKNOWLEDGEMENT;
}

// Answered at once from what the keyring holds. The listing shows only
// the user's own mail to the user's own tools, as every command does.
bool queue_command(vsl_ipc_connection *conn, uint32_t request_id,
                   const uint8_t *, uint32_t)
{
        begin_response(conn, request_id, VSL_IPC_PROTO_STATUS_SUCCESS);

        const vsl_keyring_message *message;
        vsl_list_for_each(message, &conn->ipc->keyring->messages, link)
        {
                char recipient[VSL_ADDRESS_MAX_LENGTH] = "broadcast";
                if (!message->broadcast)
                        vsl_address_encode(&message->to_address, recipient);
                const char *subject = message->subject ? message->subject : "";

                vsl_ipc_proto_queue_entry entry;
                entry.id = message->content_id;
                entry.recipient = {strlen(recipient), recipient};
                entry.subject = {strlen(subject), subject};
                entry.size = message->content_size;
                entry.state =
                    queue_state(vsl_keyring_message_get_progress(message));
                entry.last_send_time =
                    static_cast<uint64_t>(message->last_msg_send_time);
                entry.next_send_time = static_cast<uint64_t>(
                    vsl_keyring_message_get_next_send_time(message));
                vsl_ipc_proto_add_queue_entry(&conn->outbuf, &entry);
        }

        return end_response(conn);
}

// Keygen

// Comes once the key is in "keys.dat" on disk: an address the tool prints
// must survive a crash right after.
void key_created_cb(vsl_key *key, const vsl_error *error, void *user_data)
{
        auto *task = static_cast<vsl_ipc_task *>(user_data);
        vsl_ipc_connection *conn = task->conn;
        uint32_t request_id;

        if (!finish_task(task, error, &request_id))
                return;

        begin_response(conn, request_id, VSL_IPC_PROTO_STATUS_SUCCESS);
        vsl_ipc_proto_add_keygen_address(&conn->outbuf, &key->address);
        end_response(conn);
}

bool keygen_command(vsl_ipc_connection *conn, uint32_t request_id,
                    const uint8_t *payload, uint32_t payload_length)
{
        vsl_ipc_proto_keygen keygen;
        if (!vsl_ipc_proto_get_keygen(payload, payload_length, &keygen))
                return send_response(conn, request_id,
                                     VSL_IPC_PROTO_STATUS_INVALID_COMMAND,
                                     "The keygen command is invalid");

        uint64_t version =
            keygen.version == 0 ? default_key_version : keygen.version;
        const vsl_proto_var_str &label = keygen.label;

        if (version < 2 || version > 4)
                return send_response(
                    conn, request_id, VSL_IPC_PROTO_STATUS_UNSUPPORTED,
                    "The requested key version is not supported");

        if (keygen.stream != 1)
                return send_response(conn, request_id,
                                     VSL_IPC_PROTO_STATUS_UNSUPPORTED,
                                     "The requested stream is not supported");

        // Held in 32 bits like every difficulty of a key, so a larger value
        // would become another one; below the network's minimum it would
        // be raised by every sender anyway. 0 asks for the default.
        const struct {
                uint64_t value;
                int min;
        } difficulties[] = {
            {keygen.pow_per_byte, VSL_POW_DEFAULT_PER_BYTE},
            {keygen.pow_extra_bytes, VSL_POW_DEFAULT_EXTRA_BYTES}};
        for (const auto &d : difficulties) {
                if (d.value != 0 &&
                    (d.value < static_cast<uint64_t>(d.min) ||
                     d.value > static_cast<uint64_t>(INT32_MAX)))
                        return send_response(
                            conn, request_id, VSL_IPC_PROTO_STATUS_UNSUPPORTED,
                            "The requested proof-of-work difficulty %" PRIu64
                            " is not supported: it must be 0 for the default "
                            "or from %d to %d",
                            d.value, d.min, INT32_MAX);
        }
        int per_byte = keygen.pow_per_byte == 0
                           ? default_pow_per_byte
                           : static_cast<int>(keygen.pow_per_byte);
        int extra_bytes = keygen.pow_extra_bytes == 0
                              ? VSL_POW_DEFAULT_EXTRA_BYTES
                              : static_cast<int>(keygen.pow_extra_bytes);

        if (keygen.zeroes > max_leading_zeroes)
                return send_response(
                    conn, request_id, VSL_IPC_PROTO_STATUS_UNSUPPORTED,
                    "The requested number of zeroes is not supported");

        // Control characters would break the keys file and the mail
        // headers the label ends up in; bytes from 127 up pass, so UTF-8
        // labels do.
        for (uint64_t i = 0; i < label.length; i++) {
                if (static_cast<uint8_t>(label.data[i]) < ' ')
                        return send_response(
                            conn, request_id,
                            VSL_IPC_PROTO_STATUS_INVALID_COMMAND,
                            "The new key label contains invalid characters");
        }

        auto *task = vsl_new<vsl_ipc_task>();
        task->conn = conn;
        task->request_id = request_id;

        char *label_copy = vsl_new<char>(label.length + 1);
        memcpy(label_copy, label.data, label.length);
        label_copy[label.length] = '\0';

        vsl_key_params params{};
        params.flags = VSL_KEY_PARAM_LABEL | VSL_KEY_PARAM_VERSION |
                       VSL_KEY_PARAM_STREAM | VSL_KEY_PARAM_POW_DIFFICULTY;
        params.label = label_copy;
        params.version = version;
        params.stream = keygen.stream;
        params.pow_per_byte = per_byte;
        params.pow_extra_bytes = extra_bytes;

        task->keyring_cookie = vsl_keyring_create_key(
            conn->ipc->keyring, &params, keygen.zeroes, key_created_cb, task);
        vsl_free(label_copy);
        vsl_list_insert(&conn->tasks, &task->link);

        return true;
}

// Subscriptions and chans

// A task of the connection, to be listed in its tasks once its cookie is
// there.
vsl_ipc_task *new_task(vsl_ipc_connection *conn, uint32_t request_id)
{
        auto *task = vsl_new<vsl_ipc_task>();
        task->conn = conn;
        task->request_id = request_id;
        return task;
}

// Lists the task whose keyring call gave cookie, or answers the keyring's
// refusal when it gave none. False when the connection was removed.
bool start_task(vsl_ipc_task *task, vsl_keyring_cookie *cookie,
                vsl_error *error)
{
        vsl_ipc_connection *conn = task->conn;
        if (cookie) {
                task->keyring_cookie = cookie;
                vsl_list_insert(&conn->tasks, &task->link);
                return true;
        }

        uint32_t request_id = task->request_id;
        vsl_free(task);
        bool result =
            send_response(conn, request_id, VSL_IPC_PROTO_STATUS_GENERIC_ERROR,
                          "%s", error->message);
        vsl_error_free(error);
        return result;
}

bool sub_add_command(vsl_ipc_connection *conn, uint32_t request_id,
                     const uint8_t *payload, uint32_t payload_length)
{
        vsl_address address;
        vsl_proto_var_str label;
        if (!vsl_ipc_proto_get_sub_add(payload, payload_length, &address,
                                       &label))
                return send_response(conn, request_id,
                                     VSL_IPC_PROTO_STATUS_INVALID_COMMAND,
                                     "The sub-add command is invalid");
        // The keyring takes the label as text, which a zero byte would
        // cut short; it refuses the other characters it does not keep.
        if (memchr(label.data, '\0', label.length))
                return send_response(
                    conn, request_id, VSL_IPC_PROTO_STATUS_INVALID_COMMAND,
                    "The subscription label contains invalid characters");

        vsl_unique_ptr<char, vsl_free> label_copy(
            vsl_new<char>(label.length + 1));
        memcpy(label_copy.get(), label.data, label.length);
        label_copy.get()[label.length] = '\0';

        vsl_ipc_task *task = new_task(conn, request_id);
        vsl_error *error = nullptr;
        vsl_keyring_cookie *cookie =
            vsl_keyring_subscribe(conn->ipc->keyring, &address,
                                  label_copy.get(), saved_cb, task, &error);
        return start_task(task, cookie, error);
}

// A keyring change of the address that a command's payload names,
// answered once its file is on disk.
using address_change_func = vsl_keyring_cookie *(*)(vsl_keyring *keyring,
                                                    const vsl_address *address,
                                                    vsl_keyring_saved_func func,
                                                    void *user_data,
                                                    vsl_error **error);

bool address_command(vsl_ipc_connection *conn, uint32_t request_id,
                     const uint8_t *payload, uint32_t payload_length,
                     const char *name, address_change_func change)
{
        vsl_address address;
        if (!vsl_ipc_proto_get_address_command(payload, payload_length,
                                               &address))
                return send_response(conn, request_id,
                                     VSL_IPC_PROTO_STATUS_INVALID_COMMAND,
                                     "The %s command is invalid", name);

        vsl_ipc_task *task = new_task(conn, request_id);
        vsl_error *error = nullptr;
        vsl_keyring_cookie *cookie =
            change(conn->ipc->keyring, &address, saved_cb, task, &error);
        return start_task(task, cookie, error);
}

bool sub_remove_command(vsl_ipc_connection *conn, uint32_t request_id,
                        const uint8_t *payload, uint32_t payload_length)
{
        return address_command(conn, request_id, payload, payload_length,
                               VSL_IPC_PROTO_SUB_REMOVE,
                               vsl_keyring_unsubscribe);
}

// Answered at once from the keyring's list, in order of subscribing.
bool sub_list_command(vsl_ipc_connection *conn, uint32_t request_id,
                      const uint8_t *, uint32_t)
{
        begin_response(conn, request_id, VSL_IPC_PROTO_STATUS_SUCCESS);

        const vsl_keyring *keyring = conn->ipc->keyring;
        for (size_t i = 0; i < vsl_keyring_get_n_subscriptions(keyring); i++) {
                const vsl_keyring_subscription *subscription =
                    vsl_keyring_get_subscription(keyring, i);
                vsl_ipc_proto_add_list_entry(
                    &conn->outbuf, &subscription->address, subscription->label,
                    strlen(subscription->label));
        }

        return end_response(conn);
}

// Answered like "keygen", with the chan's address, once "keys.dat" holds
// its key.
bool chan_join_command(vsl_ipc_connection *conn, uint32_t request_id,
                       const uint8_t *payload, uint32_t payload_length)
{
        vsl_proto_var_str passphrase;
        vsl_address expected;
        bool has_expected;
        if (!vsl_ipc_proto_get_chan_join(payload, payload_length, &passphrase,
                                         &expected, &has_expected))
                return send_response(conn, request_id,
                                     VSL_IPC_PROTO_STATUS_INVALID_COMMAND,
                                     "The chan-join command is invalid");

        vsl_ipc_task *task = new_task(conn, request_id);
        vsl_error *error = nullptr;
        vsl_keyring_cookie *cookie = vsl_keyring_join_chan(
            conn->ipc->keyring,
            reinterpret_cast<const uint8_t *>(passphrase.data),
            passphrase.length, has_expected ? &expected : nullptr,
            key_created_cb, task, &error);
        return start_task(task, cookie, error);
}

bool chan_leave_command(vsl_ipc_connection *conn, uint32_t request_id,
                        const uint8_t *payload, uint32_t payload_length)
{
        return address_command(conn, request_id, payload, payload_length,
                               VSL_IPC_PROTO_CHAN_LEAVE,
                               vsl_keyring_leave_chan);
}

// Answered at once: the chans are the keyring's chan keys, in its order.
bool chan_list_command(vsl_ipc_connection *conn, uint32_t request_id,
                       const uint8_t *, uint32_t)
{
        begin_response(conn, request_id, VSL_IPC_PROTO_STATUS_SUCCESS);

        const vsl_buffer *keys = &conn->ipc->keyring->keys;
        auto *const *key = reinterpret_cast<vsl_key *const *>(keys->data);
        for (size_t i = 0; i < keys->length / sizeof *key; i++) {
                if (!key[i]->chan)
                        continue;
                const char *passphrase = vsl_key_get_chan_passphrase(key[i]);
                vsl_ipc_proto_add_list_entry(&conn->outbuf, &key[i]->address,
                                             passphrase, strlen(passphrase));
        }

        return end_response(conn);
}

// Connection

void take_descriptors(vsl_ipc_connection *conn, msghdr *msg)
{
        for (cmsghdr *cmsg = CMSG_FIRSTHDR(msg); cmsg;
             cmsg = CMSG_NXTHDR(msg, cmsg)) {
                if (cmsg->cmsg_level != SOL_SOCKET ||
                    cmsg->cmsg_type != SCM_RIGHTS)
                        continue;
                size_t data_length = cmsg->cmsg_len - CMSG_LEN(0);
                size_t n_fds = data_length / sizeof(int);
                for (size_t i = 0; i < n_fds; i++) {
                        int fd;
                        memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof fd, sizeof fd);
                        if (conn->fd_queue.length / sizeof fd < max_queued_fds)
                                vsl_buffer_append(&conn->fd_queue, &fd,
                                                  sizeof fd);
                        else
                                vsl_close(fd);
                }
        }
}

// Answers a frame whose payload is over the limit and reads nothing more
// from the connection: what follows could only be the rest of it. The
// connection ends once the answer and any earlier work are done. False
// when it was removed.
bool refuse_long_command(vsl_ipc_connection *conn,
                         const vsl_ipc_proto_frame *frame)
{
        conn->read_finished = true;
        vsl_buffer_set_length(&conn->inbuf, 0);
        close_queued_fds(conn);

        return send_response(
            conn, frame->request_id, VSL_IPC_PROTO_STATUS_INVALID_COMMAND,
            "The command is too long: its payload of %" PRIu32
            " bytes is over %" PRIu32,
            frame->payload_length, VSL_IPC_PROTO_MAX_COMMAND_PAYLOAD_SIZE);
}

// Carries out every complete frame in inbuf. False when the connection
// was removed.
bool process_frames(vsl_ipc_connection *conn)
{
        size_t pos = 0;
        vsl_ipc_proto_frame frame;
        vsl_ipc_proto_read_result result;

        while ((result = vsl_ipc_proto_get_frame(
                    conn->inbuf.data + pos, conn->inbuf.length - pos,
                    VSL_IPC_PROTO_MAX_COMMAND_PAYLOAD_SIZE, &frame)) !=
               VSL_IPC_PROTO_READ_INCOMPLETE) {
                if (result == VSL_IPC_PROTO_READ_TOO_LONG)
                        return refuse_long_command(conn, &frame);

                if (result == VSL_IPC_PROTO_READ_INVALID_NAME) {
                        vsl_log("Invalid data received from IPC connection\n");
                        remove_connection(conn);
                        return false;
                }

                const vsl_ipc_command *command = nullptr;
                for (const auto &c : commands) {
                        if (!strcmp(c.name, frame.name)) {
                                command = &c;
                                break;
                        }
                }

                bool alive;
                if (command)
                        alive =
                            command->func(conn, frame.request_id, frame.payload,
                                          frame.payload_length);
                else
                        alive = send_response(
                            conn, frame.request_id,
                            VSL_IPC_PROTO_STATUS_INVALID_COMMAND,
                            "Unknown command \u201c%s\u201d", frame.name);
                if (!alive)
                        return false;

                // The handlers only append to other buffers, so the frame
                // still points into inbuf.
                pos += frame.size;
        }

        memmove(conn->inbuf.data, conn->inbuf.data + pos,
                conn->inbuf.length - pos);
        vsl_buffer_set_length(&conn->inbuf, conn->inbuf.length - pos);

        // Descriptors that arrived without a command to use them are not
        // kept.
        if (conn->inbuf.length == 0)
                close_queued_fds(conn);

        return true;
}

void handle_read(vsl_ipc_connection *conn)
{
        vsl_buffer_ensure_size(&conn->inbuf,
                               conn->inbuf.length + min_read_room);

        iovec iov;
        iov.iov_base = conn->inbuf.data + conn->inbuf.length;
        iov.iov_len = conn->inbuf.size - conn->inbuf.length;

        alignas(cmsghdr) uint8_t control[control_buffer_size];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;

        ssize_t got = recvmsg(conn->sock, &msg, MSG_CMSG_CLOEXEC);

        if (got == -1) {
                if (errno == EINTR || errno == EAGAIN)
                        return;
                vsl_log("Error reading from IPC socket: %s", strerror(errno));
                remove_connection(conn);
                return;
        }

        take_descriptors(conn, &msg);

        if (got == 0) {
                conn->read_finished = true;
                update_poll(conn);
                return;
        }

        vsl_buffer_set_length(&conn->inbuf,
                              conn->inbuf.length + static_cast<size_t>(got));

        if (process_frames(conn))
                update_poll(conn);
}

void handle_write(vsl_ipc_connection *conn)
{
        ssize_t wrote = send(conn->sock, conn->outbuf.data, conn->outbuf.length,
                             MSG_DONTWAIT | MSG_NOSIGNAL);

        if (wrote == -1) {
                if (errno == EINTR || errno == EAGAIN)
                        return;
                vsl_log("Error writing to IPC socket: %s", strerror(errno));
                remove_connection(conn);
                return;
        }

        size_t n = static_cast<size_t>(wrote);
        memmove(conn->outbuf.data, conn->outbuf.data + n,
                conn->outbuf.length - n);
        vsl_buffer_set_length(&conn->outbuf, conn->outbuf.length - n);

        update_poll(conn);
}

void connection_poll_cb(vsl_main_context_source *, int,
                        vsl_main_context_poll_flags flags, void *user_data)
{
        auto *conn = static_cast<vsl_ipc_connection *>(user_data);

        if (flags & VSL_MAIN_CONTEXT_POLL_ERROR) {
                int value = 0;
                socklen_t value_length = sizeof value;
                if (getsockopt(conn->sock, SOL_SOCKET, SO_ERROR, &value,
                               &value_length) == -1 ||
                    value_length != sizeof value || value == 0)
                        vsl_log("Unknown error on IPC socket");
                else
                        vsl_log("Error on IPC socket: %s", strerror(value));
                remove_connection(conn);
        } else if (flags & VSL_MAIN_CONTEXT_POLL_IN) {
                handle_read(conn);
        } else if (flags & VSL_MAIN_CONTEXT_POLL_OUT) {
                handle_write(conn);
        }
}

void listen_poll_cb(vsl_main_context_source *source, int fd,
                    vsl_main_context_poll_flags flags, void *user_data);

void start_accepting_cb(void *user_data)
{
        auto *ipc = static_cast<vsl_ipc *>(user_data);

        ipc->listen_source = vsl_main_context_add_poll(
            nullptr, ipc->sock, VSL_MAIN_CONTEXT_POLL_IN, listen_poll_cb, ipc);
}

void listen_poll_cb(vsl_main_context_source *, int, vsl_main_context_poll_flags,
                    void *user_data)
{
        auto *ipc = static_cast<vsl_ipc *>(user_data);

        int sock = accept4(ipc->sock, nullptr, nullptr, SOCK_CLOEXEC);

        if (sock == -1) {
                int err = errno;
                // A client that gave up between poll and accept, or a
                // signal, is no reason to stop serving.
                if (err == EAGAIN || err == EINTR || err == ECONNABORTED)
                        return;
                // Short of descriptors or memory, accepting pauses; any
                // other failure ends it for the daemon's life.
                vsl_main_context_remove_source(ipc->listen_source);
                ipc->listen_source = nullptr;
                if (vsl_socket_accept_pause_failed(
                        &ipc->accept_pause,
                        vsl_socket_accept_error_is_temporary(err)))
                        vsl_log("Error accepting IPC connection: %s",
                                strerror(err));
                return;
        }

        vsl_socket_accept_pause_succeeded(&ipc->accept_pause);

        vsl_error *error = nullptr;
        if (!vsl_socket_set_nonblock(sock, &error)) {
                vsl_log("Error accepting IPC connection: %s", error->message);
                vsl_error_free(error);
                vsl_close(sock);
                return;
        }

        ucred cred;
        socklen_t cred_length = sizeof cred;
        if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &cred_length) ==
                -1 ||
            cred_length != sizeof cred) {
                vsl_log("Error getting credentials for IPC connection: %s",
                        cred_length != sizeof cred ? "short answer"
                                                   : strerror(errno));
                vsl_close(sock);
                return;
        }

        if (cred.uid != 0 && cred.uid != ipc->uid) {
                vsl_log("Rejecting IPC connection from unauthorized user %i",
                        static_cast<int>(cred.uid));
                vsl_close(sock);
                return;
        }

        auto *conn = vsl_new<vsl_ipc_connection>();
        conn->ipc = ipc;
        conn->sock = sock;
        conn->read_finished = false;
        conn->write_finished = false;
        vsl_buffer_init(&conn->outbuf);
        vsl_buffer_init(&conn->inbuf);
        vsl_buffer_init(&conn->fd_queue);
        vsl_list_init(&conn->emails);
        vsl_list_init(&conn->tasks);
        conn->response_old_length = 0;
        conn->source = vsl_main_context_add_poll(
            nullptr, sock, VSL_MAIN_CONTEXT_POLL_IN, connection_poll_cb, conn);
        vsl_list_insert(&ipc->connections, &conn->link);
}

} // namespace

vsl_ipc *vsl_ipc_new(vsl_keyring *keyring, vsl_error **error)
{
        // Everything is held by owners until the end, so a failure at any
        // step closes and frees what the steps before it opened.
        struct sockaddr *raw_sockaddr;
        socklen_t sockaddr_len;
        vsl_ipc_sockaddr_create(&raw_sockaddr, &sockaddr_len);
        vsl_unique_ptr<struct sockaddr, vsl_free> sockaddr(raw_sockaddr);
        const char *path = vsl_ipc_sockaddr_get_path(sockaddr.get());

        // Refuses a directory in /tmp that another user could reach.
        if (!vsl_ipc_sockaddr_create_directory(sockaddr.get(), error))
                return nullptr;

        vsl_unique_ptr<char, vsl_free> lock_path(
            vsl_strconcat(path, ".lock", nullptr));

        vsl_unique_fd sock_lock(
            open(lock_path.get(), O_CREAT | O_RDONLY | O_CLOEXEC, 0660));
        if (sock_lock.get() == -1) {
                vsl_file_error_set(error, errno,
                                   "Error creating IPC lock file: %s",
                                   strerror(errno));
                return nullptr;
        }

        if (flock(sock_lock.get(), LOCK_EX | LOCK_NB) == -1) {
                if (errno == EWOULDBLOCK)
                        vsl_file_error_set(error, errno,
                                           "Vossel is already running");
                else
                        vsl_file_error_set(error, errno,
                                           "Error creating IPC lock: %s",
                                           strerror(errno));
                return nullptr;
        }

        // Non-blocking, so that a client gone between poll and accept
        // cannot stall the main loop in accept.
        vsl_unique_fd sock(
            socket(PF_LOCAL, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (sock.get() == -1) {
                vsl_file_error_set(error, errno, "Failed to create socket: %s",
                                   strerror(errno));
                return nullptr;
        }

        // Only a daemon that did not exit cleanly leaves a socket behind;
        // holding the lock means it is gone.
        if (unlink(path) == -1 && errno != ENOENT) {
                vsl_file_error_set(error, errno,
                                   "Error deleting IPC socket %s: %s", path,
                                   strerror(errno));
                return nullptr;
        }

        if (bind(sock.get(), sockaddr.get(), sockaddr_len) == -1) {
                vsl_file_error_set(error, errno,
                                   "Failed to bind IPC socket %s: %s", path,
                                   strerror(errno));
                return nullptr;
        }

        if (listen(sock.get(), listen_backlog) == -1) {
                vsl_file_error_set(error, errno,
                                   "Failed to make socket listen: %s",
                                   strerror(errno));
                unlink(path);
                return nullptr;
        }

        auto *ipc = vsl_new<vsl_ipc>();
        ipc->sock = sock.release();
        ipc->sock_lock = sock_lock.release();
        ipc->uid = getuid();
        ipc->lock_path = lock_path.release();
        ipc->sockaddr = sockaddr.release();
        ipc->sockaddr_len = sockaddr_len;
        vsl_socket_accept_pause_init(&ipc->accept_pause, start_accepting_cb,
                                     ipc);
        ipc->keyring = keyring;
        vsl_list_init(&ipc->connections);
        ipc->listen_source = vsl_main_context_add_poll(
            nullptr, ipc->sock, VSL_MAIN_CONTEXT_POLL_IN, listen_poll_cb, ipc);

        return ipc;
}

void vsl_ipc_free(vsl_ipc *ipc)
{
        if (ipc == nullptr)
                return;

        vsl_ipc_connection *conn, *tmp;
        vsl_list_for_each_safe(conn, tmp, &ipc->connections, link)
        {
                remove_connection(conn);
        }

        if (ipc->listen_source)
                vsl_main_context_remove_source(ipc->listen_source);
        vsl_socket_accept_pause_cancel(&ipc->accept_pause);

        vsl_close(ipc->sock);
        unlink(vsl_ipc_sockaddr_get_path(ipc->sockaddr));
        vsl_free(ipc->sockaddr);

        // Deleted while still locked, so no other daemon has taken it.
        unlink(ipc->lock_path);
        vsl_close(ipc->sock_lock);
        vsl_free(ipc->lock_path);

        vsl_free(ipc);
}
