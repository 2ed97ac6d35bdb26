"""vossel's version handshake and command framing as another node sees them."""

import struct
import time

import pytest

import bmpeer
from conftest import (Daemon, in_private_netns, rerun_in_private_netns,
                      stop_and_check)


LOCALHOST = bmpeer.ipv4_host("127.0.0.1")


def expected_version(nonce, timestamp, peer_port, daemon_port):
    """vossel's version command, byte for byte, for the given nonce and
    time stamp: protocol 3, services 1, our address as addr_recv, an all-zero
    host with its listen port as addr_from, its user agent, stream 1."""
    return (struct.pack(">IQq", 3, 1, timestamp) +
            struct.pack(">Q", 1) + LOCALHOST + struct.pack(">H", peer_port) +
            struct.pack(">Q", 1) + b"\x00" * 16 +
            struct.pack(">H", daemon_port) + struct.pack(">Q", nonce) +
            b"\x0c/vossel:0.7/" + b"\x01\x01")


def check_version(payload, peer_port, daemon_port):
    fields = bmpeer.parse_version(payload)
    assert abs(fields["timestamp"] - time.time()) < 30
    assert payload == expected_version(fields["nonce"], fields["timestamp"],
                                       peer_port, daemon_port)
    return fields


def test_handshake_when_vossel_connects(daemon):
    listener = bmpeer.Listener()
    try:
        daemon.start("-P", f"127.0.0.1:{listener.port}")
        peer = listener.accept(timeout=20)
        assert peer is not None, "vossel did not connect to its -P peer"
        name, payload = peer.recv()
        assert name == "version", f"first command was {name}"
        check_version(payload, listener.port, daemon.port)

        # Answer as the accepting side: verack, then our version. vossel
        # must answer with its verack and then, with the handshake done,
        # its address book, where our address (from our version) is fresh.
        peer.send("verack")
        peer.send("version", bmpeer.version_payload(
            peer.nonce, LOCALHOST, daemon.port, listener.port))
        name, _ = peer.recv()
        assert name == "verack"
        addr = peer.expect("addr")
        assert addr is not None, f"no addr after the handshake: {peer.log}"
        entries = bmpeer.parse_addr(addr)
        assert any(e["host"] == LOCALHOST and e["port"] == listener.port and
                   e["stream"] == 1 for e in entries), entries
        assert "version" not in peer.log[1:]
        peer.close()
    finally:
        listener.close()


def test_handshake_when_we_connect(daemon):
    daemon.start()
    peer = bmpeer.Peer.connect(daemon.port)
    local_port = peer.sock.getsockname()[1]
    # Control bytes and bytes above 127 in the user agent are logged as "?",
    # and only its first 63 bytes.
    peer.hello(local_port, daemon.port,
               user_agent=b"/odd\x01\x7f\xc3\xa9/" + b"x" * 70)
    first, second = peer.recv(), peer.recv()
    assert [first and first[0], second and second[0]] == ["verack", "version"]
    check_version(second[1], local_port, daemon.port)
    peer.send("verack")
    # Nothing more is owed before our ping is answered except the address
    # book and inventory; a pong must come back, and unknown commands,
    # the peer's own pong among them, are skipped without closing.
    peer.send("pong")
    peer.send("bogus")
    seen = peer.sync()
    assert all(name in ("addr", "inv") for name, _ in seen), seen
    # Two commands in one write, and one written a few bytes at a time.
    peer.send_raw(bmpeer.frame("ping") * 2)
    assert [peer.recv() for _ in range(2)] == [("pong", b"")] * 2
    for i in range(0, 24, 5):
        peer.send_raw(bmpeer.frame("ping")[i:i + 5])
        time.sleep(0.02)
    assert peer.recv() == ("pong", b"")
    assert not peer.closed
    peer.close()
    daemon.wait_log(f"Received version command from 127.0.0.1:{local_port} "
                    "with user agent /odd?\x7f??/" + "x" * 54 + "\n")


def bad_frames():
    ping = bmpeer.frame("ping")
    return {
        "magic": (b"\xe9\xbe\xb4\xd8" + ping[4:],
                  "Invalid command magic from 127.0.0.1:{port} (e9beb4d8)"),
        "checksum": (ping[:20] + b"\x01\x02\x03\x04",
                     "Invalid checksum for ping command received from "
                     "127.0.0.1:{port} (01020304 != cf83e135)"),
        # Refused as soon as the header is there, before any payload.
        "length": (ping[:16] + struct.pack(">I", 134217729) + ping[20:],
                   "Client 127.0.0.1:{port} sent a command that is too long "
                   "(134217729)"),
        "name": (ping[:4] + b"ping\x00\x00x" + b"\x00" * 5 + ping[16:],
                 "Invalid command string from 127.0.0.1:{port}"),
    }


@pytest.mark.parametrize("fault", sorted(bad_frames()))
def test_bad_framing_closes_the_connection(daemon, fault):
    data, log_line = bad_frames()[fault]
    daemon.start()
    peer = bmpeer.Peer.connect(daemon.port)
    port = peer.sock.getsockname()[1]
    peer.handshake_outgoing(daemon.port, port)
    peer.send_raw(data)
    assert peer.wait_closed(10), f"still open after a bad {fault}"
    daemon.wait_log(log_line.format(port=port))


@pytest.mark.parametrize("name,length", [("bogus", 134217728),
                                         ("object", 1600100)])
def test_largest_allowed_length_waits_for_the_payload(daemon, name, length):
    # An unknown command is skipped as it streams in, an object of the
    # largest size other nodes read waits to be buffered whole.
    daemon.start()
    peer = bmpeer.Peer.connect(daemon.port)
    peer.handshake_outgoing(daemon.port, peer.sock.getsockname()[1])
    peer.send("ping")
    assert peer.expect("pong") is not None
    peer.send_raw(bmpeer.frame(name)[:16] + struct.pack(">I", length) +
                  b"\x00" * 4)
    assert not peer.wait_closed(2), f"a {length}-byte {name} was refused"
    peer.close()


def test_commands_we_read_longer_than_their_limit_close(daemon):
    daemon.start()
    peer = bmpeer.Peer.connect(daemon.port)
    port = peer.sock.getsockname()[1]
    peer.handshake_outgoing(daemon.port, port)
    peer.send_raw(bmpeer.frame("ping")[:16] + struct.pack(">I", 65537) +
                  b"\x00" * 4)
    assert peer.wait_closed(10)
    daemon.wait_log(f"Client 127.0.0.1:{port} sent a command that is too "
                    "long (65537)")


def test_connection_to_itself_is_dropped(daemon):
    daemon.start()
    first = bmpeer.Peer.connect(daemon.port)
    theirs = first.handshake_outgoing(daemon.port,
                                      first.sock.getsockname()[1])
    # A second connection that presents vossel's own nonce looks like
    # vossel talking to itself and must be closed without an answer.
    second = bmpeer.Peer.connect(daemon.port)
    second.nonce = theirs["nonce"]
    second.hello(second.sock.getsockname()[1], daemon.port)
    assert second.wait_closed(10)
    assert "verack" not in second.log and "version" not in second.log
    daemon.wait_log("Connected to self from 127.0.0.1:"
                    f"{second.sock.getsockname()[1]}")
    # The first connection is unaffected (sync raises without a pong).
    first.sync()
    assert not first.closed
    first.close()


def test_unsupported_protocol_version_is_refused(daemon):
    daemon.start()
    peer = bmpeer.Peer.connect(daemon.port)
    port = peer.sock.getsockname()[1]
    peer.send("version", bmpeer.version_payload(
        peer.nonce, LOCALHOST, daemon.port, port, protocol=2))
    assert peer.wait_closed(10)
    daemon.wait_log(f"Client 127.0.0.1:{port} is using unsupported protocol "
                    "version 2")


def test_gossiped_addresses_are_relayed_and_kept(request, tmp_path):
    # Loopback addresses are never taken from gossip, so this one uses
    # private ones (-L), in a namespace of its own; -e keeps vossel from
    # dialling them anyway.
    if not in_private_netns():
        rerun_in_private_netns(request)
        return
    daemon = Daemon(tmp_path)
    request.addfinalizer(lambda: stop_and_check(daemon))
    daemon.start("-e", "-L")
    sender, watcher = (bmpeer.Peer.connect(daemon.port) for _ in range(2))
    for peer in (sender, watcher):
        peer.handshake_outgoing(daemon.port, peer.sock.getsockname()[1])
    now = int(time.time())
    fresh = bmpeer.ipv4_host("10.255.0.7")
    stale = bmpeer.ipv4_host("10.255.0.8")
    sender.send("addr", bmpeer.var_int(2) +
                bmpeer.addr_entry(now - 60, 1, 1, fresh, 8555) +
                bmpeer.addr_entry(now - 7300, 1, 1, stale, 8556))
    sender.sync()

    def relayed(peer):
        return [e for name, p in peer.sync() if name == "addr"
                for e in bmpeer.parse_addr(p)]

    entries = relayed(watcher)
    assert [(e["host"], e["port"], e["timestamp"]) for e in entries
            if e["host"] in (fresh, stale)] == [(fresh, 8555, now - 60)]
    # A peer that arrives later gets it with the address book.
    late = bmpeer.Peer.connect(daemon.port)
    late.handshake_outgoing(daemon.port, late.sock.getsockname()[1])
    addr = late.expect("addr")
    assert addr is not None, "no address book after the handshake"
    book = {(e["host"], e["port"]) for e in bmpeer.parse_addr(addr)}
    assert (fresh, 8555) in book and (stale, 8556) not in book
