"""Object relay: what vossel accepts, stores, announces and serves, and what
it refuses and never asks for again."""

import os
import struct
import time


import bmpeer


def connect(daemon):
    peer = bmpeer.Peer.connect(daemon.port)
    peer.handshake_outgoing(daemon.port, peer.sock.getsockname()[1])
    return peer


def broadcast_object(expires, body=None):
    """A type-3 object: vossel relays it without looking inside."""
    return bmpeer.object_header(expires, bmpeer.OBJECT_BROADCAST, 5, 1) + (
        body or os.urandom(48))


def with_work(obj):
    return bmpeer.do_pow(obj[8:])


def without_work(obj):
    """The same object with a nonce that does not meet the target."""
    ttl = bmpeer.parse_object_header(obj)["expires"] - int(time.time())
    target = bmpeer.pow_target(len(obj), ttl)
    nonce = 0
    while bmpeer.pow_trial(nonce, bmpeer.sha512(obj[8:])) <= target * 4:
        nonce += 1
    return struct.pack(">Q", nonce) + obj[8:]


def test_valid_object_is_stored_announced_and_served(daemon):
    daemon.start()
    sender, watcher = connect(daemon), connect(daemon)
    obj = with_work(broadcast_object(int(time.time()) + 600))
    h = bmpeer.inventory_hash(obj)

    assert sender.offer(obj), "vossel did not request an unknown object"
    assert watcher.wait_inv(lambda x: x == h) == h
    assert watcher.fetch(h) == obj

    deadline = time.monotonic() + 10
    while not daemon.object_file(h).exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert daemon.object_file(h).read_bytes() == obj
    # Known now: a second announcement is not answered with a request.
    assert not sender.offer(obj)

    # After a restart the object comes from the store: it is announced to a
    # new peer after the handshake and served from disk.
    sender.close()
    watcher.close()
    assert daemon.stop() == 0
    daemon.start()
    newcomer = bmpeer.Peer.connect(daemon.port)
    newcomer.handshake_outgoing(daemon.port, newcomer.sock.getsockname()[1])
    assert newcomer.wait_inv(lambda x: x == h) == h
    assert newcomer.fetch(h) == obj


def rejected_cases():
    now = int(time.time())
    return {
        "expired": (broadcast_object(now - 21700),
                    "which already expired"),
        "too far ahead": (broadcast_object(now + 2430100),
                          "which expires in"),
        "too little work": (without_work(broadcast_object(now + 600)),
                            "because the proof-of-work is too low"),
    }


def test_invalid_objects_are_rejected_and_not_requested_again(daemon):
    daemon.start()
    peer, other = connect(daemon), connect(daemon)
    port = peer.sock.getsockname()[1]
    for reason, (obj, log_text) in rejected_cases().items():
        h = bmpeer.inventory_hash(obj)
        assert peer.offer(obj), f"{reason}: not requested the first time"
        daemon.wait_log(f"Rejecting object from 127.0.0.1:{port} {log_text}")
        assert not other.offer(obj), f"{reason}: requested again"
        assert not peer.offer(obj), f"{reason}: requested again"
        assert peer.fetch(h, timeout=1) is None, f"{reason}: served"
        assert not daemon.object_file(h).exists(), f"{reason}: stored"
        other.sync()
        assert h not in other.announced, f"{reason}: announced"


def test_object_requested_from_the_first_announcer_only(daemon):
    daemon.start()
    first, second = connect(daemon), connect(daemon)
    obj = with_work(broadcast_object(int(time.time()) + 600))
    h = bmpeer.inventory_hash(obj)
    first.send("inv", bmpeer.hash_list([h, h]))
    requested = [bmpeer.parse_hash_list(p) for name, p in first.sync()
                 if name == "getdata"]
    assert requested == [[h]]
    # Still in flight from the first peer: the second is not asked, and a
    # getdata for it is not answered.
    assert not second.offer(obj)
    assert second.fetch(h, timeout=1) is None
    first.send("object", obj)
    assert second.fetch(h) == obj


def test_inv_count_in_a_longer_form_is_accepted(daemon):
    daemon.start()
    peer = connect(daemon)
    hashes = [os.urandom(32) for _ in range(2)]
    # Count 2 written as FD 00 02: not minimal, but a valid var_int.
    peer.send("inv", b"\xfd\x00\x02" + b"".join(hashes))
    requested = [h for name, p in peer.sync() if name == "getdata"
                 for h in bmpeer.parse_hash_list(p)]
    assert requested == hashes
    # Requests go out in commands of at most 252 hashes.
    many = [os.urandom(32) for _ in range(253)]
    peer.send("inv", bmpeer.hash_list(many))
    batches = [bmpeer.parse_hash_list(p) for name, p in peer.sync()
               if name == "getdata"]
    assert [len(b) for b in batches] == [252, 1]
    assert [h for b in batches for h in b] == many
    # A count larger than the hashes that follow closes the connection.
    peer.send("inv", bmpeer.var_int(3) + b"".join(hashes))
    assert peer.wait_closed(10)
