"""Broadcasts as list mail: the test peer's broadcasts (versions 4 and 5)
reach the maildir of a daemon subscribed with vossel-subscribe, what does
not verify is dropped with a log line, subscriptions survive restarts, an email
to broadcast@bitmessage leaves one daemon as a broadcast that a subscribed
daemon delivers and the test peer opens, and -F files each subscription
into a Maildir++ folder of its own."""

import time

import bmpeer
from conftest import list_id, message_text, wait_for
from test_chans import check_folder
from test_conformance_messages import extended_message

TTL = 900

# vossel's broadcasts live days; their proof of work at the network's
# difficulty takes a while on a busy machine.
POW_TIMEOUT = 240


def subscribe(d, *args):
    """Runs vossel-subscribe, which must succeed; returns its output."""
    result = d.tool("vossel-subscribe", args)
    assert (result.returncode, result.stderr) == (0, b""), result.stderr
    return result.stdout.decode()


def subscriptions(d):
    """The daemon's list: {address: label}."""
    listed = {}
    for line in subscribe(d, "-L").splitlines():
        address, _, label = line.partition(" ")
        listed[address] = label
    return listed


def worked_broadcast(sender, message, **options):
    """A broadcast of the sender's with the network's proof of work."""
    obj = bmpeer.build_broadcast(sender, message, int(time.time()) + TTL,
                                 **options)
    return bmpeer.do_pow(obj[8:])


def send_broadcast(peer, sender, message, **options):
    assert peer.offer(worked_broadcast(sender, message, **options)), \
        "vossel did not request the broadcast"


def by_subject(mails):
    """{subject: mail}, each subject once."""
    subjects = [mail["Subject"] for mail in mails]
    assert len(set(subjects)) == len(subjects), subjects
    return {mail["Subject"]: mail for mail in mails}


def check_list_mail(mail, address, label, body):
    """List mail of the broadcaster's address: From it (with the label),
    To its address, a List-Id naming the subscription."""
    sender = mail["From"].addresses[0]
    assert (sender.addr_spec, sender.display_name) == \
        (f"{address}@bitmessage", label)
    assert mail["To"].addresses[0].addr_spec == f"{address}@bitmessage"
    assert list_id(mail) == (label, f"{address}.bitmessage")
    assert mail.get_content().replace("\r\n", "\n") == body


def test_peer_broadcasts_arrive_as_list_mail_across_restarts(daemon):
    v4 = bmpeer.Identity(version=4)
    v3 = bmpeer.Identity(version=3, trials=2000)
    daemon.start()
    subscribe(daemon, "-l", "Nachrichten ✓", v4.address)
    subscribe(daemon, v3.address)
    assert subscriptions(daemon) == {v4.address: "Nachrichten ✓",
                                     v3.address: ""}
    # Refusals change nothing.
    stranger = bmpeer.Identity(version=4)
    other = stranger.address
    v5 = bmpeer.encode_address(5, 1, stranger.ripe)
    for args, message in [
            ([v4.address], f"Already subscribed to {v4.address}"),
            (["-d", other], f"Not subscribed to {other}"),
            ([v5], "Only addresses of versions 2 to 4 can be subscribed to, "
             "not version 5"),
            (["-l", "x" * 1025, other], "The label is longer than 1024 bytes"),
            (["-l", "two\nlines", other],
             "The label contains a line break")]:
        result = daemon.tool("vossel-subscribe", args)
        assert (result.returncode, result.stderr.decode()) == \
            (1, f"command failed: {message}\n")
    assert subscriptions(daemon) == {v4.address: "Nachrichten ✓",
                                     v3.address: ""}
    peer = daemon.connect_peer()

    # Refused first, so that the good ones, sent after them, find them
    # settled. The broadcast key is known to anyone who knows the address:
    # only the signature and the sender's keys tell a forgery.
    bad_plaintext = (bmpeer.sender_fields(v4) + bmpeer.var_int(2) +
                     bmpeer.var_int(400) + b"Subject:cut short")
    refused = [
        (v4, dict(signing=stranger.signing), "has an invalid signature"),
        (v4, dict(signing=stranger.signing,
                  plaintext=bmpeer.broadcast_plaintext(
                      stranger, b"Subject:Forged\nBody:x")),
         f"carries the keys of another address, {stranger.address}"),
        (v4, dict(plaintext=bad_plaintext), "is malformed"),
        (stranger, {}, None),  # not subscribed
        (v4, dict(broadcast_version=6), None),
    ]
    for sender, options, _ in refused:
        peer.offer(worked_broadcast(sender, message_text("Refused", "Must not "
                                                 "arrive\n"), **options))
    for _, _, line in refused:
        if line:
            daemon.wait_log(f"] Broadcast from {v4.address} {line}\n")

    send_broadcast(peer, v4, message_text("Grüße ✓ v5",
                                          "Erste Zeile\nzweite Zeile\n"))
    # SHA-1 signatures verify too, and every encoding of messages works.
    send_broadcast(peer, v3, extended_message("Extended v4",
                                              "Extended body\n"),
                   digest=bmpeer.hashes.SHA1, encoding=3)
    mails = by_subject(daemon.wait_mails(2))
    assert set(mails) == {"Grüße ✓ v5", "Extended v4"}, mails
    check_list_mail(mails["Grüße ✓ v5"], v4.address, "Nachrichten ✓",
                    "Erste Zeile\nzweite Zeile\n")
    check_list_mail(mails["Extended v4"], v3.address, "", "Extended body\n")
    peer.close()

    # Both subscriptions, and the broadcasts delivered, are remembered.
    assert daemon.stop() == 0
    daemon.start()
    assert subscriptions(daemon) == {v4.address: "Nachrichten ✓",
                                     v3.address: ""}
    subscribe(daemon, "-d", v3.address)
    assert daemon.stop() == 0
    daemon.start()
    assert subscriptions(daemon) == {v4.address: "Nachrichten ✓"}
    peer = daemon.connect_peer()
    send_broadcast(peer, v3, message_text("Unsubscribed", "Must not arrive\n"))
    send_broadcast(peer, v4, message_text("After restarts",
                                          "Still subscribed\n"))
    mails = by_subject(daemon.wait_mails(3))
    assert set(mails) == {"Grüße ✓ v5", "Extended v4", "After restarts"}
    peer.close()


def test_sendmail_broadcast_reaches_the_subscriber_and_the_peer(make_daemon):
    a = make_daemon("a").start()
    b = make_daemon("b").start("-P", f"127.0.0.1:{a.port}", "-L")
    a4 = a.keygen("-l", "Herald")
    a3 = a.keygen("-v", "3")
    subscribe(b, "-l", "From A", a4)
    subscribe(b, a3)
    known = a.object_names()
    sent = {a4: ("Version 5", "Broadcast of a version 4 address\n"),
            a3: ("Version 4", "Broadcast of a version 3 address\n")}
    for address, (subject, body) in sent.items():
        result = a.tool("vossel-sendmail", ["-t", "-i"], stdin=(
            f"From: {address}@bitmessage\nTo: broadcast@bitmessage\n"
            f"Subject: {subject}\n\n{body}").encode())
        assert (result.returncode, result.stderr) == (0, b"")

    mails = by_subject(b.wait_mails(2, POW_TIMEOUT + 200))
    assert set(mails) == {"Version 5", "Version 4"}
    check_list_mail(mails["Version 5"], a4, "From A", sent[a4][1])
    check_list_mail(mails["Version 4"], a3, "", sent[a3][1])

    # Sent once, then gone from the queue; the objects open in the peer,
    # with the network's proof of work.
    wait_for(lambda: a.tool("vossel-mailq").stdout == b"Mail queue is empty\n",
             30, "the broadcasts to leave the queue")
    opened = {}
    for name in a.object_names() - known:
        obj = (a.data / "objects" / name).read_bytes()
        head = bmpeer.parse_object_header(obj)
        if head["type"] != bmpeer.OBJECT_BROADCAST:
            continue
        address = a4 if head["version"] == 5 else a3
        assert address not in opened, f"two broadcasts of {address}"
        opened[address] = bmpeer.parse_broadcast(obj, address)
        assert opened[address]["sig_sha1"] or opened[address]["sig_sha256"]
        assert bmpeer.pow_check(obj)
        assert head["expires"] > time.time() + 86400
    assert set(opened) == {a4, a3}
    for address, (subject, body) in sent.items():
        assert opened[address]["encoding"] == 2
        assert opened[address]["message"] == message_text(subject, body)


def test_list_folders_take_each_subscription(daemon):
    broadcaster = bmpeer.Identity()
    daemon.start("-F")
    subscribe(daemon, "-l", "News", broadcaster.address)
    peer = daemon.connect_peer()
    send_broadcast(peer, broadcaster,
                   message_text("Broadcast", "To subscribers\n"))
    mails = daemon.wait_mails(1, folder=broadcaster.address)
    check_list_mail(mails[0], broadcaster.address, "News", "To subscribers\n")
    check_folder(daemon, broadcaster.address)
    assert daemon.maildir_files() == []
    peer.close()
