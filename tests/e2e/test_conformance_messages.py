"""Messages both ways between vossel and an independent peer: receiving into
the maildir with the acknowledgement going back, sending from vossel-sendmail
until the acknowledgement arrives, and delivery to published keys."""

import calendar
import email
import email.policy
import os
import re
import time

import pytest

import bmpeer


# vossel's own proof of work for objects living days (getpubkey, message,
# acknowledgement) takes a while on a small machine.
POW_TIMEOUT = 240

CHAN = ("BM-2cWy7cvHoq3f1rYMerRJp8PT653jjSuEdY",
        "5K42shDERM5g7Kbi3JT5vsAWpXMqRhWZpX835M2pdSoqQQpJMYm",
        "5HwugVWm31gnxtoYcvcK7oywH2ezYTh6Y4tzRxsndAeMi6NHqpA")
SAMPLE_V3 = ("BM-2D8MV1Jc2WVMPv1x6u9ze3oZU8Jbc63RY8",
             "93d0b61371a54b53df143b954035d612f8efa8a3ed1cf842c2186bfd8f876665",
             "4b0b73a54e19b059dc274ab69df095fe699f43b17397bca26fdf40f4d7400a3a")


def connect(daemon):
    peer = bmpeer.Peer.connect(daemon.port)
    peer.handshake_outgoing(daemon.port, peer.sock.getsockname()[1])
    return peer


def write_keys(daemon, sections):
    """keys.dat with one section per (address, label, identity)."""
    text = ""
    for address, label, ident in sections:
        text += (f"[{address}]\nlabel = {label}\nnoncetrialsperbyte = "
                 f"{ident.trials}\npayloadlengthextrabytes = {ident.extra}\n"
                 f"privsigningkey = {bmpeer.wif_encode(ident.signing)}\n"
                 "privencryptionkey = "
                 f"{bmpeer.wif_encode(ident.encryption)}\n"
                 "lastpubkeysendtime = 0\nenabled = true\ndecoy = false\n\n")
    path = daemon.data / "keys.dat"
    path.write_text(text)
    path.chmod(0o600)


def check_expiry(expires, start, lifetime, spread):
    """The expiry lies `lifetime` seconds after some moment between `start`
    and now, give or take `spread` seconds of random offset."""
    assert start + lifetime - spread - 5 <= expires <= \
        time.time() + lifetime + spread + 5, (expires - start, lifetime)


def send_message(peer, sender, recipient_address, pub_encryption, trials,
                 extra, text, ack_data):
    """Builds, works and delivers a msg with an embedded acknowledgement;
    returns the acknowledgement object that should come back."""
    now = int(time.time())
    ack = bmpeer.do_pow(bmpeer.build_ack_object(ack_data, now + 900)[8:])
    _, _, ripe = bmpeer.decode_address(recipient_address)
    msg = bmpeer.build_msg(sender, pub_encryption, ripe, text, now + 900,
                           bmpeer.frame("object", ack))
    msg = bmpeer.do_pow(msg[8:], max(trials, 1000), max(extra, 1000))
    assert peer.offer(msg), "vossel did not request our msg"
    return ack


def queue(daemon):
    result = daemon.tool("vossel-mailq")
    assert (result.returncode, result.stderr) == (0, b"")
    return result.stdout.decode()


def headers_of(mail):
    head, _, body = mail.partition(b"\n\n")
    fields = {}
    for line in head.decode().split("\n"):
        name, _, value = line.partition(": ")
        fields[name] = value
    return fields, body


def test_receiving_a_message_and_returning_its_acknowledgement(daemon):
    receiver = bmpeer.Identity(trials=2000)
    address = receiver.address
    write_keys(daemon, [(address, "Receiver", receiver)])
    daemon.start()
    peer = connect(daemon)
    me = bmpeer.Identity()

    # Fetch vossel's pubkey. Its announcement is delayed by minutes, so the
    # hash is taken from the object store, where it lands at once.
    known = daemon.object_names()
    assert peer.offer(bmpeer.do_pow(bmpeer.build_getpubkey(
        address, int(time.time()) + 600)[8:]))
    stored = daemon.wait_new_object(bmpeer.OBJECT_PUBKEY, known, POW_TIMEOUT)
    obj = peer.fetch(bmpeer.inventory_hash(stored))
    assert obj == stored
    pubkey = bmpeer.parse_pubkey(obj, address)
    assert pubkey["address"] == address and pubkey["sig_sha1"]
    assert (pubkey["trials"], pubkey["extra"]) == (2000, 1000)

    ack_data = os.urandom(32)
    ack = send_message(peer, me, address, pubkey["pub_encryption"],
                       pubkey["trials"], pubkey["extra"],
                       b"Subject:Conformance\nBody:Hello from the peer\n",
                       ack_data)

    delivered = daemon.wait_mail()
    assert len(delivered) == 1
    # A maildir name: seconds, microseconds, a counter and the host name.
    assert re.fullmatch(r"\d+\.M\d+Q0\.[^/:]*", delivered[0].name)
    assert not any((daemon.maildir / "tmp").iterdir())
    fields, body = headers_of(delivered[0].read_bytes())
    assert fields["From"] == f"{me.address}@bitmessage"
    assert fields["To"] == f"Receiver <{address}@bitmessage>"
    assert fields["Subject"] == "Conformance"
    assert fields["Content-Type"] == \
        "text/plain; charset=UTF-8; markup=markdown"
    assert fields["Content-Transfer-Encoding"] == "8bit"
    assert re.fullmatch(r"(Sun|Mon|Tue|Wed|Thu|Fri|Sat), \d{1,2} "
                        r"[A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d \+0000",
                        fields["Date"]), fields["Date"]
    assert body == b"Hello from the peer\n"
    daemon.wait_log(f"Accepted message from {me.address}")

    # The embedded acknowledgement goes into the network unchanged.
    assert peer.fetch(bmpeer.inventory_hash(ack), timeout=30) == ack
    # And the sender's public key is kept.
    deadline = time.monotonic() + 10
    while f"[{me.address}]" not in (daemon.data / "keys.dat").read_text():
        assert time.monotonic() < deadline, "sender key not saved"
        time.sleep(0.2)
    peer.close()


def test_a_broken_maildir_holds_back_the_mail_and_its_acknowledgement(
        daemon):
    receiver = bmpeer.Identity()
    write_keys(daemon, [(receiver.address, "Receiver", receiver)])
    daemon.start()
    # Broken under the running daemon.
    (daemon.maildir / "tmp").rmdir()
    peer = connect(daemon)
    me = bmpeer.Identity()
    ack = send_message(peer, me, receiver.address, receiver.pub_encryption,
                       receiver.trials, receiver.extra,
                       b"Subject:Held\nBody:until the maildir works\n",
                       os.urandom(32))

    daemon.wait_log(f"The message from {me.address} could not be delivered, "
                    "trying again within 10 minutes: Error opening "
                    f"{daemon.maildir}/tmp/")
    assert daemon.maildir_files() == []
    # The sender must not forget a message that is not delivered.
    assert peer.fetch(bmpeer.inventory_hash(ack), timeout=3) is None
    peer.close()
    assert daemon.stop() == 0
    assert " pending\n" in (daemon.data / "received.dat").read_text()

    # The next start mends the maildir, delivers the message and then
    # acknowledges it.
    start = len(daemon.log())
    daemon.start()
    daemon.wait_log("Taking up the received objects left unfinished at the "
                    "last stop: 1\n", start=start)
    delivered = daemon.wait_mail()
    assert len(delivered) == 1
    assert delivered[0].read_bytes().endswith(b"\n\nuntil the maildir works\n")
    peer = connect(daemon)
    assert peer.fetch(bmpeer.inventory_hash(ack), timeout=30) == ack
    peer.close()
    assert daemon.stop() == 0
    # Nothing is left that a further start could deliver again.
    assert " delivered\n" not in (daemon.data / "received.dat").read_text()
    assert daemon.maildir_files() == delivered


def test_messages_that_must_not_be_delivered(daemon):
    receiver = bmpeer.Identity(trials=2000)
    other = bmpeer.Identity()
    write_keys(daemon, [(receiver.address, "Receiver", receiver),
                        (other.address, "Other", other)])
    daemon.start()
    peer = connect(daemon)
    me = bmpeer.Identity()
    now = int(time.time())

    def msg(text, ripe=receiver.ripe, trials=2000, resign=None):
        obj = bmpeer.build_msg(me, receiver.pub_encryption, ripe, text,
                               now + 900)
        if resign:
            # Encrypt a plaintext whose signature covers different bytes.
            head = obj[:bmpeer.parse_object_header(obj)["length"]]
            plain = bmpeer.msg_plaintext(me, ripe, text)
            sig = bmpeer.sign(me.signing, head[8:] + plain + b"x")
            obj = head + bmpeer.ecies_encrypt(receiver.pub_encryption,
                                               plain + bmpeer.var_str(sig))
        if trials >= 2000:
            return bmpeer.do_pow(obj[8:], trials, 1000)
        # A nonce that meets the network's difficulty but not the key's.
        ih, length = bmpeer.sha512(obj[8:]), len(obj)
        low = bmpeer.pow_target(length, now + 900 - int(time.time()))
        high = bmpeer.pow_target(length, 900, 2000)
        nonce = 0
        while True:
            nonce = bmpeer.find_nonce(ih, low, first=nonce + 1)
            if bmpeer.pow_trial(nonce, ih) > high * 1.01:
                return nonce.to_bytes(8, "big") + obj[8:]

    cases = [
        (msg(b"bad signature", resign=True),
         "The signature in the decrypted message is invalid"),
        (msg(b"forwarded", ripe=other.ripe),
         "does not match the destination address embedded in the message"),
        # Enough for the network, too little for this key: never tried.
        (msg(b"cheap", trials=1000), None),
    ]
    for obj, log_text in cases:
        assert peer.offer(obj)
        if log_text:
            daemon.wait_log(log_text)
    # A valid message sent last is delivered, and alone: the keyring took
    # the objects in order.
    assert peer.offer(msg(b"valid"))
    daemon.wait_mail()
    time.sleep(0.5)
    files = daemon.maildir_files()
    assert len(files) == 1
    assert files[0].read_bytes().endswith(b"\n\nvalid")
    assert "The decrypted message contains no acknowledgement data" in \
        daemon.wait_log("Accepted message from")
    peer.close()


@pytest.mark.parametrize("version,trials,restart",
                         [(4, 1000, False), (3, 2000, True)],
                         ids=["v4", "v3-demanding-restart"])
def test_sending_a_message_until_it_is_acknowledged(daemon, version, trials,
                                                    restart):
    sender = bmpeer.Identity()
    recipient = bmpeer.Identity(version=version, trials=trials)
    write_keys(daemon, [(sender.address, "Sender", sender)])
    # With -n the acknowledgement also brings a notice into the maildir.
    daemon.start("-n")
    peer = connect(daemon)
    assert queue(daemon) == "Mail queue is empty\n"

    mail = (f"From: {sender.address}@bitmessage\n"
            f"To: {recipient.address}@bitmessage\n"
            "Subject: Conformance\n\nBody text\n").encode()
    result = daemon.tool("vossel-sendmail", stdin=mail)
    assert result.returncode == 0, result.stderr
    sent_at = int(time.time())

    # vossel does not know the recipient: it asks the network.
    _, _, r_ripe = bmpeer.decode_address(recipient.address)
    request_hash = peer.wait_inv(lambda h: True, POW_TIMEOUT)
    assert request_hash is not None, "no getpubkey request was announced"
    request = peer.fetch(request_hash)
    head = bmpeer.parse_object_header(request)
    assert (head["type"], head["version"], head["stream"]) == (0, version, 1)
    # Version 4 asks by tag, older versions by ripe.
    assert request[head["length"]:] == \
        (recipient.tag if version == 4 else recipient.ripe)
    check_expiry(head["expires"], sent_at, 432000, 300)
    assert bmpeer.pow_check(request)
    listing = queue(daemon)
    assert re.fullmatch(
        f"[0-9a-f]{{16}}  {recipient.address}@bitmessage  35 bytes\n"
        "  Subject: Conformance\n"
        "  State: waiting for the recipient's public key\n"
        "  Last sent: never\n"
        "  Next send: once the public key arrives\n", listing), listing

    pubkey = bmpeer.do_pow(bmpeer.build_pubkey(
        recipient, int(time.time()) + 900)[8:])
    assert peer.offer(pubkey)

    msg_hash = peer.wait_inv(lambda h: h != request_hash and
                             h != bmpeer.inventory_hash(pubkey), POW_TIMEOUT)
    assert msg_hash is not None, "no msg was announced"
    obj = peer.fetch(msg_hash)
    assert bmpeer.pow_check(obj, trials=recipient.trials,
                            extra=recipient.extra)
    msg = bmpeer.parse_msg(obj, recipient)
    check_expiry(msg["header"]["expires"], sent_at, 604800, 300)
    assert msg["sig_sha1"], "the msg signature does not verify"
    assert msg["sender_address"] == sender.address
    assert msg["destination_ripe"] == r_ripe
    assert (msg["sender_version"], msg["sender_stream"]) == (4, 1)
    assert (msg["trials"], msg["extra"], msg["behaviours"]) == (1000, 1000, 1)
    assert msg["encoding"] == 2
    assert msg["message"] == b"Subject:Conformance\nBody:Body text\n"

    # The embedded acknowledgement: a complete object command that meets
    # the network's proof of work and lives about a week.
    ack_command = msg["ack"]
    assert len(ack_command) == 78  # 24-byte header, 22-byte object header
    commands = bmpeer.split_commands(bytearray(ack_command))
    assert [c[0] for c in commands] == ["object"]
    ack = commands[0][1]
    ack_head = bmpeer.parse_object_header(ack)
    assert (ack_head["type"], ack_head["version"], ack_head["stream"]) == \
        (2, 1, 1)
    assert len(ack) - ack_head["length"] == 32
    check_expiry(ack_head["expires"], sent_at, 604800, 300)
    assert bmpeer.pow_check(ack)

    if restart:
        # The message keeps waiting for its acknowledgement across a restart,
        # and the listing still knows its subject.
        peer.close()
        assert daemon.stop() == 0
        saved = (daemon.data / "outgoing-messages.dat").read_text()
        assert f"toaddress = {recipient.address}\n" in saved
        daemon.start("-n")
        peer = connect(daemon)

    listing = queue(daemon)
    times = re.fullmatch(
        f"([0-9a-f]{{16}})  {recipient.address}@bitmessage  35 bytes\n"
        "  Subject: Conformance\n"
        "  State: sent, waiting for the acknowledgement\n"
        "  Last sent: (.*)\n"
        "  Next send: (.*)\n", listing)
    assert times, listing
    last = calendar.timegm(time.strptime(times.group(2),
                                         "%Y-%m-%dT%H:%M:%SZ"))
    assert abs(last - sent_at) <= 400
    assert calendar.timegm(time.strptime(
        times.group(3), "%Y-%m-%dT%H:%M:%SZ")) == last + 604800

    start = len(daemon.log())
    assert peer.offer(ack)
    daemon.wait_log("Received acknowledgement for message from "
                    f"{recipient.address} (email {times.group(1)}",
                    start=start)
    notice = daemon.wait_mail()
    assert len(notice) == 1
    # The subject is long enough to be encoded and folded.
    mail = email.message_from_bytes(notice[0].read_bytes(),
                                    policy=email.policy.default)
    assert mail["Subject"] == \
        f"Delivered: Conformance to {recipient.address}@bitmessage"
    assert mail["From"] == mail["To"] == \
        f"Sender <{sender.address}@bitmessage>"
    # It knows no Message-ID of the email to refer to.
    assert "In-Reply-To" not in mail and "References" not in mail
    assert times.group(1) in mail.get_content()
    deadline = time.monotonic() + 10
    outgoing = daemon.data / "outgoing-messages.dat"
    while not outgoing.exists() or "[message]" in outgoing.read_text() or \
            any((daemon.data / "outgoing").iterdir()):
        assert time.monotonic() < deadline, "the message is not forgotten"
        time.sleep(0.2)
    peer.close()


@pytest.mark.parametrize("published", [CHAN, SAMPLE_V3],
                         ids=["chan-v4", "sample-v3"])
def test_mail_to_a_published_key_names_its_address(daemon, published):
    address, signing, encryption = published
    if signing.startswith("5"):
        signing, encryption = (bmpeer.wif_decode(signing),
                               bmpeer.wif_decode(encryption))
    else:
        signing, encryption = bytes.fromhex(signing), bytes.fromhex(encryption)
    version = bmpeer.decode_address(address)[0]
    key = bmpeer.Identity(signing, encryption, version=version)
    assert key.address == address
    write_keys(daemon, [(address, "[chan] bitmessage", key)])
    daemon.start()
    peer = connect(daemon)
    me = bmpeer.Identity(version=3)
    send_message(peer, me, address, key.pub_encryption, 1000, 1000,
                 b"Plain text without a subject", os.urandom(32))
    mail = daemon.wait_mail()[0].read_bytes()
    fields, body = headers_of(mail)
    assert fields["To"] == f'"[chan] bitmessage" <{address}@bitmessage>'
    assert fields["From"] == f"{me.address}@bitmessage"
    assert "Subject" not in fields
    assert body == b"Plain text without a subject"
    peer.close()


def test_sending_to_a_recipient_whose_pubkey_is_in_the_network(daemon):
    sender = bmpeer.Identity()
    recipient = bmpeer.Identity()
    write_keys(daemon, [(sender.address, "Sender", sender)])
    daemon.start()
    peer = connect(daemon)
    pubkey = bmpeer.do_pow(bmpeer.build_pubkey(
        recipient, int(time.time()) + 900)[8:])
    assert peer.offer(pubkey)
    peer.sync()

    mail = (f"From: {sender.address}@bitmessage\n"
            f"To: {recipient.address}@bitmessage\n\nNo subject\n").encode()
    result = daemon.tool("vossel-sendmail", stdin=mail)
    assert result.returncode == 0, result.stderr
    # The pubkey the network holds is used: the first object vossel makes
    # is the msg itself, not a getpubkey request.
    h = peer.wait_inv(lambda x: x != bmpeer.inventory_hash(pubkey),
                      POW_TIMEOUT)
    assert h is not None, "nothing was announced"
    obj = peer.fetch(h)
    assert bmpeer.parse_object_header(obj)["type"] == bmpeer.OBJECT_MSG
    msg = bmpeer.parse_msg(obj, recipient)
    assert msg["sig_sha1"] and msg["sender_address"] == sender.address
    assert (msg["encoding"], msg["message"]) == (1, b"No subject\n")
    peer.close()


def test_sha256_signatures_of_current_network_clients_are_accepted(daemon):
    # The protocol began with SHA-1 digests; clients on the network today
    # sign SHA-256 digests and accept both.
    own = bmpeer.Identity()
    peer_key = bmpeer.Identity()
    write_keys(daemon, [(own.address, "Own", own)])
    daemon.start()
    peer = connect(daemon)
    sha256 = bmpeer.hashes.SHA256
    pubkey = bmpeer.do_pow(bmpeer.build_pubkey(
        peer_key, int(time.time()) + 900, digest=sha256)[8:])
    assert not bmpeer.parse_pubkey(pubkey, peer_key.address)["sig_sha1"]
    assert peer.offer(pubkey)
    msg = bmpeer.build_msg(peer_key, own.pub_encryption, own.ripe,
                           b"signed over SHA-256", int(time.time()) + 900,
                           digest=sha256)
    msg = bmpeer.do_pow(msg[8:])
    assert peer.offer(msg)
    body = daemon.wait_mail()[0].read_bytes().partition(b"\n\n")[2]
    assert body == b"signed over SHA-256"

    mail = (f"From: {own.address}@bitmessage\n"
            f"To: {peer_key.address}@bitmessage\n\nreply\n").encode()
    result = daemon.tool("vossel-sendmail", stdin=mail)
    assert result.returncode == 0, result.stderr
    # The SHA-256-signed pubkey is taken: the msg goes out, no getpubkey.
    ours = {bmpeer.inventory_hash(pubkey), bmpeer.inventory_hash(msg)}
    h = peer.wait_inv(lambda x: x not in ours, POW_TIMEOUT)
    assert h is not None, "nothing was announced"
    reply = bmpeer.parse_msg(peer.fetch(h), peer_key)
    assert reply["message"] == b"reply\n" and reply["sig_sha1"]
    peer.close()


def msgpack_str(text):
    """A msgpack str, written out here so that the test does not share an
    encoder with vossel."""
    data = text.encode()
    if len(data) < 32:
        return bytes([0xa0 | len(data)]) + data
    if len(data) < 256:
        return b"\xd9" + bytes([len(data)]) + data
    return b"\xda" + len(data).to_bytes(2, "big") + data


def extended_message(subject, body):
    """The reference client's encoding 3: a zlib-compressed msgpack map."""
    import zlib
    packed = (b"\x83" + msgpack_str("") + msgpack_str("message") +
              msgpack_str("subject") + msgpack_str(subject) +
              msgpack_str("body") + msgpack_str(body))
    return zlib.compress(packed, 9)


def test_receiving_the_other_message_encodings(daemon):
    import email.policy
    import mailbox
    import zlib

    receiver = bmpeer.Identity()
    write_keys(daemon, [(receiver.address, "Receiver", receiver)])
    daemon.start()
    peer = connect(daemon)
    me = bmpeer.Identity()

    cases = [
        (3, extended_message("Grüße aus Köln", "Hello,\nextended body\n"),
         "Grüße aus Köln", "Hello,\nextended body\n"),
        (1, b"Only a body, no subject line\n", None,
         "Only a body, no subject line\n"),
        # A zip bomb: two megabytes of zeros in a few kilobytes.
        (3, zlib.compress(b"\0" * (2 << 20), 9), None,
         "This message could not be read: The message expands to more than "
         "1048576 bytes.\n"),
        (9, b"\x00\x01binary", None,
         "This message uses encoding 9, which cannot be shown as text.\n"),
    ]
    for i, (encoding, message, _, _) in enumerate(cases):
        now = int(time.time())
        ack = bmpeer.do_pow(bmpeer.build_ack_object(os.urandom(32),
                                                    now + 900)[8:])
        msg = bmpeer.build_msg(me, receiver.pub_encryption, receiver.ripe,
                               message, now + 900, bmpeer.frame("object", ack),
                               encoding=encoding)
        msg = bmpeer.do_pow(msg[8:], max(receiver.trials, 1000),
                            max(receiver.extra, 1000))
        assert peer.offer(msg), f"vossel did not request message {i}"
        deadline = time.monotonic() + 60
        while len(daemon.maildir_files()) <= i:
            assert time.monotonic() < deadline, daemon.log()[-1500:]
            time.sleep(0.1)

    box = mailbox.Maildir(daemon.maildir, factory=None, create=False)
    got = {}
    for key in box.keys():
        mail = email.message_from_bytes(box.get_bytes(key),
                                        policy=email.policy.default)
        got[mail.get_content()] = mail["Subject"]
    for _, _, subject, body in cases:
        assert body in got, (body, list(got))
        assert got[body] == subject
    peer.close()
