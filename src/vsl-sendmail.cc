#include "vsl-sendmail.h"

#include "vsl-buffer.h"
#include "vsl-error.h"
#include "vsl-file-error.h"
#include "vsl-ipc-client.h"
#include "vsl-ipc-proto.h"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <unistd.h>

namespace
{

// "email", request id 0, no payload: the daemon reads the email from the
// descriptor that travels with the frame.
constexpr uint8_t email_command[VSL_IPC_PROTO_HEADER_SIZE] = {'e', 'm', 'a',
                                                              'i', 'l'};

// The daemon reads the email from our standard input, so it must be open
// for reading. A closed one is worse than useless: the socket would take
// descriptor 0 and the daemon would be handed the connection itself.
bool check_standard_input(vsl_error **error)
{
        int flags = fcntl(STDIN_FILENO, F_GETFL);

        if (flags == -1) {
                vsl_file_error_set(error, errno,
                                   "Cannot read the email: standard input is "
                                   "closed");
                return false;
        }

        if ((flags & O_ACCMODE) == O_WRONLY) {
                vsl_file_error_set(error, EBADF,
                                   "Cannot read the email: standard input is "
                                   "not open for reading");
                return false;
        }

        return true;
}

} // namespace

int vsl_sendmail(int, char **)
{
        vsl_error *error = nullptr;
        const int fds[] = {STDIN_FILENO};

        if (!check_standard_input(&error))
                return vsl_ipc_client_report_failure(error);

        // The usual sendmail options and recipients are ignored on purpose:
        // sender and recipients come from the email's own headers.
        vsl_buffer response;
        vsl_buffer_init(&response);
        bool ok = vsl_ipc_client_run_command(
            email_command, sizeof email_command, fds, 1, &response, &error);
        vsl_buffer_destroy(&response);

        return ok ? 0 : vsl_ipc_client_report_failure(error);
}
