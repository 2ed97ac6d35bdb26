#ifndef VSL_MKDIR_H
#define VSL_MKDIR_H

#include "vsl-buffer.h"
#include "vsl-error.h"

// Creates a directory (mode 0777 less the umask); an existing directory is
// fine, an existing file of that name is not.
// Sets a file error on failure.
bool vsl_mkdir(const char *name, vsl_error **error);
// The same with mode 0700: a new directory only its user may enter. An
// existing directory keeps its mode.
bool vsl_mkdir_private(const char *name, vsl_error **error);

// Creates the directory named by the length bytes of buf and its missing
// parents. Every '/' it replaces while working is restored.
bool vsl_mkdir_hierarchy(vsl_buffer *buf, vsl_error **error);

// Checks that this process may create and delete files in the directory
// path; a file error "Cannot write to directory <path>: <reason>" if not.
// Made for start-up, so that a daemon refuses at once instead of failing
// every later save.
bool vsl_mkdir_check_writable(const char *path, vsl_error **error);

#endif
