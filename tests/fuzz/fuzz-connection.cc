// Arbitrary bytes from a peer into an accepted connection of a running
// network: framing, every command handler, the handshake, the address book
// and the inventory all see them. Each input is one loopback connection
// that ends when the peer stops sending; nothing may crash, leak or hang.

#include "vsl-main-context.h"
#include "vsl-network.h"
#include "vsl-store.h"
#include "vsl-util.h"

#include "fuzz-util.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

vsl_store *store;
vsl_network *nw;
uint16_t port;

// At the end of the run, before the directory goes.
void teardown()
{
        vsl_network_free(nw);
        vsl_store_free(store);
}

void setup()
{
        vsl_install_new_handler();

        const std::string &dir = vsl_fuzz_tmpdir();
        store = vsl_store_new((dir + "/data").c_str(), (dir + "/mail").c_str(),
                              nullptr);
        if (!store)
                abort();

        nw = vsl_network_new(false);
        vsl_network_set_store(nw, store);
        // Gossip names other machines: never dial anything.
        vsl_network_set_only_use_explicit_addresses(nw, true);
        if (!vsl_network_add_listen_address(nw, "127.0.0.1:0", nullptr))
                abort();
        auto *ls = vsl_container_of(nw->listen_sockets.next,
                                    vsl_network_listen_socket, link);
        port = ls->address.port;
        vsl_network_load_store(nw, false);
        vsl_store_start(store);
        atexit(teardown);
}

// Drains what the network sends back so that it never waits on us.
void drain_cb(vsl_main_context_source *, int fd, vsl_main_context_poll_flags,
              void *)
{
        char buf[65536];
        while (read(fd, buf, sizeof buf) > 0) {
        }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
        if (!nw)
                setup();

        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons(port);
        if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin))
                abort();
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        vsl_main_context_source *drain = vsl_main_context_add_poll(
            nullptr, fd, VSL_MAIN_CONTEXT_POLL_IN, drain_cb, nullptr);

        size_t written = 0;
        bool accepted = false, shut = false;

        // Bounded: every input ends in end-of-stream, which closes the
        // connection within a few iterations.
        for (int i = 0; i < 100000; i++) {
                while (written < size) {
                        ssize_t n = write(fd, data + written, size - written);
                        if (n <= 0)
                                break;
                        written += static_cast<size_t>(n);
                }
                if (written == size && !shut) {
                        shutdown(fd, SHUT_WR);
                        shut = true;
                }
                vsl_main_context_poll(nullptr);
                if (nw->n_incoming_peers > 0)
                        accepted = true;
                else if (accepted)
                        break;
        }

        vsl_main_context_remove_source(drain);
        close(fd);
        return 0;
}
