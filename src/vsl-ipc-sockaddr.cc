/*
 * Works out where the control socket lives and prepares its directory. The address is built first,
 * and its path then tells which directory to create before the socket is bound. XDG_RUNTIME_DIR
 * decides both the path and how strictly the directory is checked, and it is read separately for
 * each, so it must not change between the two calls.
 */
#include "vsl-ipc-sockaddr.h"

#include "vsl-buffer.h"
#include "vsl-file-error.h"
#include "vsl-mkdir.h"
#include "vsl-util.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

// Must stay free of slashes, as the directory is found by cutting the path at its last one.
constexpr const char socket_name[] = "vossel-ipc";

// Tries to create the directory before looking at it, so there is no gap between a check and the
// creation. Only one that already existed goes through the tests below.
bool create_private_directory(const char *dir, vsl_error **error)
{
        if (mkdir(dir, 0700) == 0)
                return true;

        if (errno != EEXIST) {
                vsl_file_error_set(error, errno,
                                   "Error creating IPC directory %s: %s", dir,
                                   strerror(errno));
                return false;
        }

        // lstat, not stat: a link planted by someone else must not lead the
        // socket into their directory.
        struct stat st;
        if (lstat(dir, &st) == -1) {
                vsl_file_error_set(error, errno,
                                   "Error checking IPC directory %s: %s", dir,
                                   strerror(errno));
                return false;
        }

        // Since lstat describes the link itself, a symbolic link fails here even when it leads to
        // a directory.
        if (!S_ISDIR(st.st_mode)) {
                vsl_file_error_set(error, ENOTDIR,
                                   "The IPC directory %s is not a directory",
                                   dir);
                return false;
        }

        // An owner can change the mode at will, so the permission test below means something only
        // for the user's own directory.
        if (st.st_uid != getuid()) {
                vsl_file_error_set(error, EPERM,
                                   "The IPC directory %s is not owned by the "
                                   "user %u",
                                   dir, static_cast<unsigned>(getuid()));
                return false;
        }

        // Only write permission counts: 0755 passes, while 0775 is refused for its group bit.
        if (st.st_mode & (S_IWGRP | S_IWOTH)) {
                vsl_file_error_set(error, EPERM,
                                   "The IPC directory %s is writable by other "
                                   "users",
                                   dir);
                return false;
        }

        return true;
}

} // namespace

void vsl_ipc_sockaddr_create(struct sockaddr **sockaddr_out,
                             socklen_t *sockaddr_len_out)
{
        vsl_buffer buf;
        vsl_buffer_init(&buf);
        // Reserves the bytes before sun_path, so that text appended from here on falls where the
        // path belongs.
        vsl_buffer_set_length(&buf, offsetof(struct sockaddr_un, sun_path));

        sa_family_t family = AF_UNIX;
        memcpy(buf.data + offsetof(struct sockaddr_un, sun_family), &family,
               sizeof family);

        const char *runtime_dir = getenv("XDG_RUNTIME_DIR");

        if (runtime_dir) {
                size_t length = strlen(runtime_dir);
                // "/run/user/1000//" is cut to "/run/user/1000", giving
                // "/run/user/1000/vossel/vossel-ipc". A lone "/" becomes empty, and the result
                // still starts with one slash.
                while (length > 0 && runtime_dir[length - 1] == '/')
                        length--;
                vsl_buffer_append(&buf, runtime_dir, length);
                vsl_buffer_append_string(&buf, "/vossel/");
        } else {
                // User 1000 gets "/tmp/vossel-1000/"; the number keeps users apart in the shared
                // directory.
                vsl_buffer_append_printf(&buf, "/tmp/vossel-%i/",
                                         static_cast<int>(getuid()));
        }

        // The buffer is not destroyed afterwards, because its storage becomes the caller's
        // address.
        vsl_buffer_append_string(&buf, socket_name);

        *sockaddr_out = reinterpret_cast<struct sockaddr *>(buf.data);
        *sockaddr_len_out = buf.length;
}

// Points into the address itself, so the result lasts only as long as the address does.
const char *vsl_ipc_sockaddr_get_path(const struct sockaddr *sockaddr)
{
        return reinterpret_cast<const char *>(sockaddr) +
               offsetof(struct sockaddr_un, sun_path);
}

bool vsl_ipc_sockaddr_create_directory(const struct sockaddr *sockaddr,
                                       vsl_error **error)
{
        const char *path = vsl_ipc_sockaddr_get_path(sockaddr);
        // Both forms of the path have a slash before the socket's name; what precedes the last one
        // is the directory.
        const char *slash = strrchr(path, '/');
        vsl_return_val_if_fail(slash != nullptr, false);

        vsl_buffer dir;
        vsl_buffer_init(&dir);
        bool ok;

        if (getenv("XDG_RUNTIME_DIR")) {
                vsl_buffer_append(&dir, path, slash - path);
                // An existing directory of another user (root's, for a
                // daemon that switched to its own user) would only show
                // as a failure to create the lock file.
                ok = vsl_mkdir_hierarchy(&dir, error) &&
                     vsl_mkdir_check_writable(vsl_buffer_c_str(&dir), error);
        } else {
                vsl_buffer_append(&dir, path, slash - path);
                // The buffer counts its bytes and the helper takes a plain C string, so the
                // terminator is added by hand.
                vsl_buffer_append_c(&dir, '\0');
                ok = create_private_directory(
                    reinterpret_cast<const char *>(dir.data), error);
        }

        vsl_buffer_destroy(&dir);
        return ok;
}
