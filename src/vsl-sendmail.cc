#include "vsl-sendmail.h"

#include "vsl-buffer.h"
#include "vsl-error.h"
#include "vsl-ipc-client.h"
#include "vsl-ipc-proto.h"

#include <cstdint>

#include <unistd.h>

namespace
{

// "email", request id 0, no payload: the daemon reads the email from the
// descriptor that travels with the frame.
constexpr uint8_t email_command[VSL_IPC_PROTO_HEADER_SIZE] = {'e', 'm', 'a',
                                                              'i', 'l'};

} // namespace

int vsl_sendmail(int, char **)
{
        vsl_error *error = nullptr;
        const int fds[] = {STDIN_FILENO};

        // The usual sendmail options and recipients are ignored on purpose:
        // sender and recipients come from the email's own headers.
        vsl_buffer response;
        vsl_buffer_init(&response);
        bool ok = vsl_ipc_client_run_command(
            email_command, sizeof email_command, fds, 1, &response, &error);
        vsl_buffer_destroy(&response);

        return ok ? 0 : vsl_ipc_client_report_failure(error);
}
