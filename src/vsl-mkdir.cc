#include "vsl-mkdir.h"

#include "vsl-file-error.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace
{

bool make_directory(const char *name, mode_t mode, vsl_error **error)
{
        if (mkdir(name, mode) == 0)
                return true;

        int errnum = errno;

        // EEXIST also comes back for a file or a dangling link of that
        // name; only an existing directory (or a link to one) will do.
        if (errnum == EEXIST) {
                struct stat st;
                if (stat(name, &st) == 0 && S_ISDIR(st.st_mode))
                        return true;
        }

        vsl_file_error_set(error, errnum, "Error creating directory %s: %s",
                           name, strerror(errnum));
        return false;
}

} // namespace

bool vsl_mkdir(const char *name, vsl_error **error)
{
        return make_directory(name, 0777, error);
}

bool vsl_mkdir_private(const char *name, vsl_error **error)
{
        return make_directory(name, 0700, error);
}

bool vsl_mkdir_hierarchy(vsl_buffer *buf, vsl_error **error)
{
        if (buf->length == 0)
                return true;

        // The path need not be terminated, so terminate it for mkdir
        // without counting the zero.
        vsl_buffer_ensure_size(buf, buf->length + 1);
        buf->data[buf->length] = '\0';

        char *path = reinterpret_cast<char *>(buf->data);

        for (size_t i = 1; i < buf->length; i++) {
                if (path[i] != '/')
                        continue;

                path[i] = '\0';
                bool ok = vsl_mkdir(path, error);
                path[i] = '/';

                if (!ok)
                        return false;
        }

        if (path[buf->length - 1] == '/')
                return true;

        return vsl_mkdir(path, error);
}

bool vsl_mkdir_check_writable(const char *path, vsl_error **error)
{
        if (access(path, W_OK | X_OK) == 0)
                return true;

        int errnum = errno;
        vsl_file_error_set(error, errnum, "Cannot write to directory %s: %s",
                           path, strerror(errnum));
        return false;
}
