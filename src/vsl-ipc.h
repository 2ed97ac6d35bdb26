#ifndef VSL_IPC_H
#define VSL_IPC_H

// The daemon's end of the control socket. It holds a lock so that one
// daemon runs per socket path, admits only its own user and root, and
// carries out the tools' commands: "email" reads an email from a passed
// descriptor and hands it to the keyring as outgoing messages ("email-to"
// with recipients named by the sendmail tool's arguments), "keygen"
// has the keyring create a key and answers with its address, "queue" lists
// the outgoing messages; "sub-add", "sub-remove" and "sub-list" change
// and list the subscriptions, "chan-join", "chan-leave" and "chan-list"
// the chans, each change answered once its file is on disk. Main thread
// only; everything is driven by poll sources of the default main context
// and nothing blocks.

#include "vsl-address.h"
#include "vsl-buffer.h"
#include "vsl-error.h"
#include "vsl-list.h"
#include "vsl-mail-parser.h"
#include "vsl-socket.h"
#include "vsl-util.h"

#include <cstddef>
#include <cstdint>
#include <memory>

#include <sys/socket.h>
#include <sys/types.h>

struct vsl_keyring;
struct vsl_keyring_cookie;
struct vsl_main_context_source;

struct vsl_ipc {
        int sock;      // listening
        int sock_lock; // the lock file, locked for the daemon's life
        uid_t uid;     // real user id at creation; this user and root may talk
        char *lock_path;
        struct sockaddr *sockaddr;
        socklen_t sockaddr_len;
        // Null while accepting is paused, and once it has failed for good.
        vsl_main_context_source *listen_source;
        // Waits out a shortage of descriptors or memory; the clients wait
        // in the backlog.
        vsl_socket_accept_pause accept_pause;
        vsl_keyring *keyring; // not owned
        vsl_list connections; // vsl_ipc_connection
};

struct vsl_ipc_connection {
        vsl_ipc *ipc;
        int sock; // non-blocking
        vsl_main_context_source *source;
        bool read_finished;  // end of stream seen from the client
        bool write_finished; // our writing side is shut down
        vsl_buffer outbuf;   // response bytes not yet written
        vsl_buffer inbuf;    // bytes not yet consumed as frames
        vsl_buffer fd_queue; // ints: received descriptors not yet used
        vsl_list emails;     // vsl_ipc_email
        vsl_list tasks;      // vsl_ipc_task
        vsl_list link;       // in ipc->connections
        size_t response_old_length;
};

// One "email" command whose descriptor is being read.
struct vsl_ipc_email {
        vsl_ipc_connection *conn;
        vsl_address from_address;
        // vsl_address: those the command named, then those of the
        // headers when header_recipients, in the parser's order.
        vsl_buffer to_addresses;
        bool header_recipients;
        // broadcast@bitmessage was named, by the command or (with
        // header_recipients) a header: the email is also a broadcast.
        bool broadcast;
        // Built as a dynamic blob; handed over when the email is sent.
        vsl_buffer content;
        int content_encoding; // 1 until a Subject arrives, then 2
        vsl_main_context_source *source;
        int fd;            // owned, non-blocking
        size_t bytes_read; // from fd so far
        uint32_t request_id;
        vsl_mail_parser *parser;
        vsl_list link; // in conn->emails
};

// One command waiting for the keyring: a "keygen" whose key is being
// created, an "email" whose messages are being saved, a subscription or
// chan being changed. Its cookie is cancelled if the connection goes.
struct vsl_ipc_task {
        vsl_ipc_connection *conn;
        vsl_keyring_cookie *keyring_cookie;
        vsl_list link; // in conn->tasks
        uint32_t request_id;
};

// A command handler; returns false when the connection has been removed
// meanwhile.
using vsl_ipc_command_func = bool (*)(vsl_ipc_connection *conn,
                                      uint32_t request_id,
                                      const uint8_t *payload,
                                      uint32_t payload_length);

struct vsl_ipc_command {
        const char *name;
        vsl_ipc_command_func func;
};

// Takes the lock beside the control socket (file error "Vossel is already
// running" when another daemon holds it), replaces any stale socket file,
// binds and listens. Returns null with a file error on failure, having
// closed what it opened. The keyring is lent for the server's life.
vsl_ipc *vsl_ipc_new(vsl_keyring *keyring, vsl_error **error);

// Drops every connection and its pending work, then deletes the socket and
// the lock file. Null does nothing.
void vsl_ipc_free(vsl_ipc *ipc);
using vsl_ipc_ptr = vsl_unique_ptr<vsl_ipc, vsl_ipc_free>;

#endif
