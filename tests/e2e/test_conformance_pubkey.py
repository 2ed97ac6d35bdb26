"""The getpubkey service: a peer asks for the pubkey of a key made with
vossel-keygen and checks what comes back like any node of the network."""

import time


import bmpeer


# The announcement of a pubkey response is delayed by 1 to 3 minutes; its
# proof of work (a 28-day lifetime) comes on top.
ANNOUNCE_TIMEOUT = 240


def connect(daemon):
    peer = bmpeer.Peer.connect(daemon.port)
    peer.handshake_outgoing(daemon.port, peer.sock.getsockname()[1])
    return peer


def getpubkey(address, ttl=600):
    return bmpeer.do_pow(bmpeer.build_getpubkey(
        address, int(time.time()) + ttl)[8:])


def test_getpubkey_is_answered_with_a_valid_v4_pubkey(daemon):
    daemon.start()
    address = daemon.keygen("-l", "Conformance")
    version, stream, ripe = bmpeer.decode_address(address)
    assert (version, stream) == (4, 1)

    peer = connect(daemon)
    request = getpubkey(address)
    assert peer.offer(request)
    daemon.wait_log('Generating pubkey command for the key "Conformance"')
    requested_at = int(time.time())

    h = peer.wait_inv(lambda x: x != bmpeer.inventory_hash(request),
                      ANNOUNCE_TIMEOUT)
    assert h is not None, "no pubkey was announced"
    obj = peer.fetch(h)
    assert obj is not None

    head = bmpeer.parse_object_header(obj)
    assert (head["type"], head["version"], head["stream"]) == (1, 4, 1)
    # Sent with a lifetime of 28 days from about now (within 5 minutes).
    assert abs(head["expires"] - (requested_at + 2419200)) <= 330
    assert bmpeer.pow_check(obj), "the pubkey's proof of work is too low"
    pubkey = bmpeer.parse_pubkey(obj, address)
    assert pubkey["tag"] == bmpeer.address_tag(4, 1, ripe)[1]
    assert pubkey["address"] == address
    assert pubkey["sig_sha1"], "the pubkey signature does not verify"
    assert pubkey["behaviours"] == 1
    # vossel-keygen's defaults: 2000 trials per byte, 1000 extra bytes.
    assert (pubkey["trials"], pubkey["extra"]) == (2000, 1000)

    # A second request within 28 days is not answered again.
    start = len(daemon.log())
    assert peer.offer(getpubkey(address, ttl=700))
    daemon.wait_log("Ignoring getpubkey command for key that was broadcast",
                    start=start)
    peer.close()


def test_getpubkey_for_unknown_or_mismatched_keys(daemon):
    daemon.start()
    address = daemon.keygen()
    _, _, ripe = bmpeer.decode_address(address)
    peer = connect(daemon)
    start = len(daemon.log())
    # An unknown tag is dropped without a word; the same ripe asked for as
    # a version-3 address is the wrong version.
    assert peer.offer(getpubkey(bmpeer.Identity().address))
    assert peer.offer(getpubkey(bmpeer.encode_address(3, 1, ripe)))
    log = daemon.wait_log("getpubkey requested for key with the wrong "
                          "version or stream number", start=start)
    assert log[start:].count("getpubkey") == 1, log[start:]
    expires = int(time.time()) + 600
    for obj, text in [
            (bmpeer.object_header(expires, 0, 4, 1) + ripe + b"x" * 11,
             "Invalid getpubkey message received"),
            (bmpeer.object_header(expires, 0, 5, 1) + b"x" * 32,
             "getpubkey with unsupported address version 5 received")]:
        assert peer.offer(bmpeer.do_pow(obj[8:]))
        daemon.wait_log(text, start=start)
    assert "Generating pubkey command" not in daemon.log()
    peer.close()


def test_getpubkey_for_a_version_3_key(daemon):
    daemon.start()
    address = daemon.keygen("-v", "3", "-d", "1")
    version, stream, ripe = bmpeer.decode_address(address)
    assert (version, stream) == (3, 1)
    peer = connect(daemon)
    known = daemon.object_names()
    assert peer.offer(getpubkey(address))
    # The announcement comes minutes later; the store has the object first.
    stored = daemon.wait_new_object(bmpeer.OBJECT_PUBKEY, known, 120)
    obj = peer.fetch(bmpeer.inventory_hash(stored))
    assert obj == stored and bmpeer.pow_check(obj)
    pubkey = bmpeer.parse_pubkey(obj)  # v3: signed, not encrypted
    assert pubkey["header"]["version"] == 3
    assert pubkey["address"] == address
    assert pubkey["sig_sha1"], "the pubkey signature does not verify"
    assert (pubkey["trials"], pubkey["extra"]) == (1000, 1000)
    peer.close()
