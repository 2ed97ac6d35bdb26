#ifndef VSL_IPC_SOCKADDR_H
#define VSL_IPC_SOCKADDR_H

#include "vsl-error.h"

#include <sys/socket.h>

// Builds the control socket's address: $XDG_RUNTIME_DIR (trailing slashes
// removed) + "/vossel/vossel-ipc" when the variable is set, even to the
// empty text, else "/tmp/vossel-<uid>/vossel-ipc". The record is exactly as
// long as its path (2 + path length, returned in *sockaddr_len_out) with a
// zero stored after the path. The caller frees *sockaddr_out with vsl_free.
// Reads the environment on every call.
void vsl_ipc_sockaddr_create(struct sockaddr **sockaddr_out,
                             socklen_t *sockaddr_len_out);

// The zero-terminated path inside an address from vsl_ipc_sockaddr_create.
const char *vsl_ipc_sockaddr_get_path(const struct sockaddr *sockaddr);

// Creates the directory that holds the socket of the given address. Under
// $XDG_RUNTIME_DIR it is created with its missing parents, and must then
// be writable by this process ("Cannot write to directory ..."). In the
// shared /tmp it must be private: it is created with mode 0700, and an
// existing one is refused unless it is a real directory owned by the user
// and not writable by group or others, since another user could otherwise
// replace the socket. Sets a file error on failure.
bool vsl_ipc_sockaddr_create_directory(const struct sockaddr *sockaddr,
                                       vsl_error **error);

#endif
