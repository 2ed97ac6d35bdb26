/*
 * Checks how errno values become file error codes and how an error is built from an errno value
 * and a printf-style message. Codes and domain are compared as numbers and addresses, the message
 * as finished text.
 */
#include "vsl-file-error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

// Walks a table of errno values through the mapping. Values without a code of their own, including
// 0 and -1, must end at VSL_FILE_ERROR_OTHER. EAGAIN and EWOULDBLOCK share one code, whether or
// not the platform gives them the same number.
TEST(VslFileError, CodesFollowErrno)
{
        struct {
                int errnum;
                enum vsl_file_error code;
        } cases[] = {
            {EEXIST, VSL_FILE_ERROR_EXIST},
            {EISDIR, VSL_FILE_ERROR_ISDIR},
            {EACCES, VSL_FILE_ERROR_ACCES},
            {ENAMETOOLONG, VSL_FILE_ERROR_NAMETOOLONG},
            {ENOENT, VSL_FILE_ERROR_NOENT},
            {ENOTDIR, VSL_FILE_ERROR_NOTDIR},
            {EAGAIN, VSL_FILE_ERROR_AGAIN},
            {EWOULDBLOCK, VSL_FILE_ERROR_AGAIN},
            {EINTR, VSL_FILE_ERROR_INTR},
            {EPERM, VSL_FILE_ERROR_PERM},
            {EPFNOSUPPORT, VSL_FILE_ERROR_PFNOSUPPORT},
            {EAFNOSUPPORT, VSL_FILE_ERROR_AFNOSUPPORT},
            {ENOSPC, VSL_FILE_ERROR_OTHER},
            {EBADF, VSL_FILE_ERROR_OTHER},
            {0, VSL_FILE_ERROR_OTHER},
            {-1, VSL_FILE_ERROR_OTHER},
        };

        for (const auto &c : cases) {
                SCOPED_TRACE(c.errnum);
                EXPECT_EQ(vsl_file_error_from_errno(c.errnum), c.code);
        }

        // The values are fixed: callers compare against them.
        EXPECT_EQ(VSL_FILE_ERROR_AGAIN, 6);
        EXPECT_EQ(VSL_FILE_ERROR_PFNOSUPPORT, 9);
        EXPECT_EQ(VSL_FILE_ERROR_AFNOSUPPORT, 10);
        EXPECT_EQ(VSL_FILE_ERROR_OTHER, 11);
}

TEST(VslFileError, SetUsesFileDomainAndCallersMessage)
{
        vsl_error *error = nullptr;
        // The errno value picks the code and adds nothing to the message; the caller puts strerror
        // in as an argument.
        vsl_file_error_set(&error, ENOENT, "Error opening %s: %s", "x.dat",
                           strerror(ENOENT));
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->domain, &vsl_file_error);
        EXPECT_EQ(error->code, VSL_FILE_ERROR_NOENT);
        EXPECT_STREQ(error->message,
                     "Error opening x.dat: No such file or directory");
        vsl_error_free(error);

        // A null error pointer must be accepted, for callers that do not want the details.
        vsl_file_error_set(nullptr, ENOENT, "ignored");
}
