/*
 * Turns errno values into errors of the file domain: the setter maps the number to one of the
 * domain's codes with a switch and passes the caller's format and arguments on to the general
 * error code.
 */
#include "vsl-file-error.h"

#include <cerrno>

const vsl_error_domain vsl_file_error = {0};

void vsl_file_error_set(vsl_error **error, int errnum, const char *format, ...)
{
        va_list ap;
        va_start(ap, format);
        vsl_set_error_va_list(error, &vsl_file_error,
                              vsl_file_error_from_errno(errnum), format, ap);
        va_end(ap);
}

enum vsl_file_error vsl_file_error_from_errno(int errnum)
{
        switch (errnum) {
        case EEXIST:
                return VSL_FILE_ERROR_EXIST;
        case EISDIR:
                return VSL_FILE_ERROR_ISDIR;
        case EACCES:
                return VSL_FILE_ERROR_ACCES;
        case ENAMETOOLONG:
                return VSL_FILE_ERROR_NAMETOOLONG;
        case ENOENT:
                return VSL_FILE_ERROR_NOENT;
        case ENOTDIR:
                return VSL_FILE_ERROR_NOTDIR;
        case EAGAIN:
                return VSL_FILE_ERROR_AGAIN;
        case EINTR:
                return VSL_FILE_ERROR_INTR;
        case EPERM:
                return VSL_FILE_ERROR_PERM;
        case EPFNOSUPPORT:
                return VSL_FILE_ERROR_PFNOSUPPORT;
        case EAFNOSUPPORT:
                return VSL_FILE_ERROR_AFNOSUPPORT;
        // An errno without a case of its own, ECONNREFUSED for example, becomes OTHER, so only the
        // message text still tells such failures apart.
        default:
                return VSL_FILE_ERROR_OTHER;
        }
}
