#ifndef VSL_LOG_H
#define VSL_LOG_H

#include "vsl-error.h"

// The process-wide log: any thread appends time-stamped lines to a shared
// buffer, and the log thread writes them to the file. Appending never waits
// for the disk. Lines read "[YYYY-MM-DDThh:mm:ssZ] message\n" in UTC, timed
// by the default main context's wall clock when that context exists.

// Appends one line; does nothing while no log file is set. Any thread.
// Text from outside goes in as an argument to "%s", never as the format.
[[gnu::format(printf, 1, 2)]] void vsl_log(const char *format, ...);

// Opens filename for appending (created if missing, with mode 0600) and
// makes it the log, closing the previous one first; does not start the
// thread. On failure sets a file error "<filename>: <system text>" and
// keeps the current log.
// Main thread only, as are vsl_log_start and vsl_log_close.
bool vsl_log_set_file(const char *filename, vsl_error **error);

// Opens the log's file anew by its name, for a log that has been moved away
// (rotated): lines logged before the call go to the old file, later ones
// to the new. A relative name is the one of the directory current when the
// file was set. On failure sets a file error "<filename>: <system text>"
// and logging goes on into the old file. Main thread only; a file must be
// set.
bool vsl_log_reopen(vsl_error **error);

// Starts the log thread unless no file is set or it already runs. Lines
// logged before wait in the buffer until then.
void vsl_log_start();

// Stops the thread after it has written everything pending, then drops
// whatever is left (lines logged while no thread ran) and closes the file.
void vsl_log_close();

// True while a log file is set.
bool vsl_log_available();

#endif
