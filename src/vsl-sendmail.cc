#include "vsl-sendmail.h"

#include "vsl-buffer.h"
#include "vsl-error.h"
#include "vsl-ipc-client.h"
#include "vsl-ipc-proto.h"
#include "vsl-util.h"

#include <cstdint>
#include <cstdio>

#include <unistd.h>

namespace
{

// "email", request id 0, no payload: the daemon reads the email from the
// descriptor that travels with the frame.
constexpr uint8_t email_command[VSL_IPC_PROTO_HEADER_SIZE] = {'e', 'm', 'a',
                                                              'i', 'l'};

int fail(vsl_error *error, int sock)
{
        fprintf(stderr, "%s\n", error->message);
        vsl_error_free(error);
        if (sock != -1)
                vsl_close(sock);
        return 1;
}

} // namespace

int vsl_sendmail(int, char **)
{
        vsl_error *error = nullptr;

        // The usual sendmail options and recipients are ignored on purpose:
        // sender and recipients come from the email's own headers.
        int sock = vsl_ipc_client_connect(&error);
        if (sock == -1)
                return fail(error, -1);

        const int fds[] = {STDIN_FILENO};

        if (!vsl_ipc_client_send_command(sock, email_command,
                                         sizeof email_command, fds, 1, &error))
                return fail(error, sock);

        vsl_buffer response;
        vsl_buffer_init(&response);
        bool ok = vsl_ipc_client_get_response(sock, &response, &error, 0);
        vsl_buffer_destroy(&response);

        if (!ok)
                return fail(error, sock);

        vsl_close(sock);
        return 0;
}
