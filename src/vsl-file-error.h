#ifndef VSL_FILE_ERROR_H
#define VSL_FILE_ERROR_H

#include "vsl-error.h"

extern const vsl_error_domain vsl_file_error;

enum vsl_file_error {
        VSL_FILE_ERROR_EXIST = 0,
        VSL_FILE_ERROR_ISDIR = 1,
        VSL_FILE_ERROR_ACCES = 2,
        VSL_FILE_ERROR_NAMETOOLONG = 3,
        VSL_FILE_ERROR_NOENT = 4,
        VSL_FILE_ERROR_NOTDIR = 5,
        VSL_FILE_ERROR_AGAIN = 6,
        VSL_FILE_ERROR_INTR = 7,
        VSL_FILE_ERROR_PERM = 8,
        VSL_FILE_ERROR_PFNOSUPPORT = 9,
        VSL_FILE_ERROR_AFNOSUPPORT = 10,
        VSL_FILE_ERROR_OTHER = 11,
};

// An error in the file domain with the code that errnum maps to. The message
// is the caller's and carries the system's text itself.
[[gnu::format(printf, 3, 4)]] void
vsl_file_error_set(vsl_error **error, int errnum, const char *format, ...);
enum vsl_file_error vsl_file_error_from_errno(int errnum);

#endif
