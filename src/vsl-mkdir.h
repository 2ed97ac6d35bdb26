#ifndef VSL_MKDIR_H
#define VSL_MKDIR_H

#include "vsl-buffer.h"
#include "vsl-error.h"

// Creates a directory (mode 0777 less the umask); an existing directory is
// fine, an existing file of that name is not.
// Sets a file error on failure.
bool vsl_mkdir(const char *name, vsl_error **error);

// Creates the directory named by the length bytes of buf and its missing
// parents. Every '/' it replaces while working is restored.
bool vsl_mkdir_hierarchy(vsl_buffer *buf, vsl_error **error);

#endif
