"""Chans as list mail: two daemons that joined a chan with vossel-chan post
to it both ways without acknowledgements, a chan in the reference client's
keys.dat layout works and chans survive restarts, and -F files each chan
into a Maildir++ folder of its own."""

import os
import time

import bmpeer
from conftest import list_id, message_text

TTL = 900

# vossel's own msg objects live days: their proof of work at the network's
# difficulty takes a while on a busy machine.
POW_TIMEOUT = 240

# The reference client's keys.dat starts with its settings; vossel keeps
# them as they are.
REFERENCE_SETTINGS = """[bitmessagesettings]
settingsversion = 10
port = 8444
timeformat = %%c
blackwhitelist = black
defaultnoncetrialsperbyte = 1000
defaultpayloadlengthextrabytes = 1000
ttl = 367200

"""


def chan_section(chan, passphrase):
    """A chan's section as the reference client writes it."""
    return (f"[{chan.address}]\nlabel = [chan] {passphrase}\nenabled = true\n"
            "decoy = false\nchan = true\nnoncetrialsperbyte = 1000\n"
            "payloadlengthextrabytes = 1000\n"
            f"privsigningkey = {bmpeer.wif_encode(chan.signing)}\n"
            f"privencryptionkey = {bmpeer.wif_encode(chan.encryption)}\n\n")


def key_section(ident, label):
    return (f"[{ident.address}]\nlabel = {label}\nenabled = true\n"
            "decoy = false\nnoncetrialsperbyte = 1000\n"
            "payloadlengthextrabytes = 1000\n"
            f"privsigningkey = {bmpeer.wif_encode(ident.signing)}\n"
            f"privencryptionkey = {bmpeer.wif_encode(ident.encryption)}\n"
            "lastpubkeysendtime = 0\n\n")


def write_keys(d, text):
    path = d.data / "keys.dat"
    path.write_text(text)
    path.chmod(0o600)


def keys_sections(d):
    """keys.dat as {section name: {field: value}}."""
    sections = {}
    for line in (d.data / "keys.dat").read_text().splitlines():
        if line.startswith("["):
            current = sections.setdefault(line.strip("[]"), {})
        elif " = " in line:
            name, _, value = line.partition(" = ")
            current[name] = value
    return sections


def chan_tool(d, *args, passphrase=None):
    stdin = b"" if passphrase is None else passphrase.encode() + b"\n"
    return d.tool("vossel-chan", args, stdin=stdin)


def chans(d):
    """The daemon's list: {address: passphrase}."""
    result = chan_tool(d, "-L")
    assert (result.returncode, result.stderr) == (0, b""), result.stderr
    listed = {}
    for line in result.stdout.decode().splitlines():
        address, _, passphrase = line.partition(" ")
        listed[address] = passphrase
    return listed


def join(d, passphrase, *args):
    result = chan_tool(d, "-j", *args, passphrase=passphrase)
    assert (result.returncode, result.stderr) == (0, b""), result.stderr
    return result.stdout.decode()


def post(d, chan_address, subject, body):
    """An email From the chan To the chan, through vossel-sendmail."""
    result = d.tool("vossel-sendmail", ["-t", "-i"], stdin=(
        f"From: {chan_address}@bitmessage\nTo: {chan_address}@bitmessage\n"
        f"Subject: {subject}\n\n{body}").encode())
    assert (result.returncode, result.stderr) == (0, b"")


def wait_subject(d, subject, timeout, folder=None):
    """Waits for the mail of that subject; returns it parsed."""
    deadline = time.monotonic() + timeout
    while True:
        for mail in d.wait_mails(0, folder=folder):
            if mail["Subject"] == subject:
                return mail
        assert time.monotonic() < deadline and not d.exited(), \
            f"no mail {subject!r}; log tail: {d.log()[-1500:]!r}"
        time.sleep(0.2)


def check_chan_mail(mail, chan_address, passphrase, body):
    """From the chan (the usual sender), To the chan, with the list
    headers naming it."""
    assert mail["From"].addresses[0].addr_spec == f"{chan_address}@bitmessage"
    assert mail["To"].addresses[0].addr_spec == f"{chan_address}@bitmessage"
    assert list_id(mail) == (passphrase, f"{chan_address}.bitmessage")
    assert mail["List-Post"] == f"<mailto:{chan_address}@bitmessage>"
    assert mail.get_content().replace("\r\n", "\n") == body


def stored_objects(d, object_type):
    found = []
    for path in (d.data / "objects").iterdir():
        data = path.read_bytes()
        if not path.name.endswith(".tmp") and len(data) >= 20 and \
                bmpeer.parse_object_header(data)["type"] == object_type:
            found.append(data)
    return found


def wait_for_file(path, timeout):
    deadline = time.monotonic() + timeout
    while not path.exists():
        assert time.monotonic() < deadline, f"{path} did not appear"
        time.sleep(0.1)


def check_folder(d, address):
    """A Maildir++ folder of the address's own holds one mail."""
    folder = d.maildir / f".{address}"
    assert (folder / "maildirfolder").read_bytes() == b""
    for sub in ("", "new", "cur", "tmp"):
        assert (folder / sub).stat().st_mode & 0o777 == 0o700
    assert len(d.maildir_files(address)) == 1


def send_msg(peer, sender, recipient, message):
    """A msg with an embedded acknowledgement, worked and offered; returns
    the acknowledgement's inventory hash."""
    now = int(time.time())
    ack = bmpeer.do_pow(bmpeer.build_ack_object(os.urandom(32),
                                                now + TTL)[8:])
    msg = bmpeer.build_msg(sender, recipient.pub_encryption, recipient.ripe,
                           message, now + TTL, bmpeer.frame("object", ack))
    assert peer.offer(bmpeer.do_pow(msg[8:]))
    return bmpeer.inventory_hash(ack)


def test_two_daemons_post_to_a_chan_both_ways(make_daemon):
    passphrase = f"vossel test chan {os.urandom(4).hex()}"
    chan = bmpeer.chan_identity(passphrase)
    a = make_daemon("a").start()
    b = make_daemon("b").start("-P", f"127.0.0.1:{a.port}", "-L")
    assert join(a, passphrase) == f"{chan.address}\n"
    # The expected address, when given, must match.
    assert join(b, passphrase, "-a", chan.address) == f"{chan.address}\n"

    other = bmpeer.chan_identity("another chan").address
    wrong = bmpeer.chan_identity("vossel test chan").address
    for args, passphrase_in, message in [
            ((), passphrase, f"The chan {chan.address} is joined already"),
            (("-a", other), "vossel test chan",
             f"The passphrase is that of the chan {wrong}, not {other}"),
            ((), "", "The chan passphrase is empty"),
            ((), "x" * 1025, "The chan passphrase is longer than 1024 bytes"),
            ((), "a\rb", "The chan passphrase contains a NUL, carriage "
             "return or line feed")]:
        result = chan_tool(b, "-j", *args, passphrase=passphrase_in)
        assert (result.returncode, result.stdout) == (1, b"")
        assert result.stderr.decode() == f"command failed: {message}\n"
    for d in (a, b):
        assert chans(d) == {chan.address: passphrase}

    post(a, chan.address, "From A", "Posted by A\n")
    post(b, chan.address, "From B", "Posted by B\n")
    check_chan_mail(wait_subject(b, "From A", POW_TIMEOUT), chan.address,
                    passphrase, "Posted by A\n")
    check_chan_mail(wait_subject(a, "From B", POW_TIMEOUT), chan.address,
                    passphrase, "Posted by B\n")

    # The posts carry no acknowledgement, so none can be sent; none was
    # asked for (no getpubkey: the keys are local) nor published, and
    # each post left its sender's queue once sent.
    for d in (a, b):
        objects = stored_objects(d, bmpeer.OBJECT_MSG)
        assert all(bmpeer.pow_check(obj) for obj in objects)
        posts = [bmpeer.parse_msg(obj, chan) for obj in objects]
        assert sorted(p["message"] for p in posts) == \
            [message_text("From A", "Posted by A\n"),
             message_text("From B", "Posted by B\n")]
        for p in posts:
            assert p["sender_address"] == chan.address
            assert p["destination_ripe"] == chan.ripe
            assert p["ack"] == b""
        assert stored_objects(d, bmpeer.OBJECT_GETPUBKEY) == []
        assert stored_objects(d, bmpeer.OBJECT_PUBKEY) == []
        assert d.tool("vossel-mailq").stdout == b"Mail queue is empty\n"


def test_reference_chan_keys_and_joined_chans_survive_restarts(daemon):
    # The reference client's own chan "bitmessage", with an ordinary key.
    chan = bmpeer.chan_identity("bitmessage")
    own = bmpeer.Identity()
    write_keys(daemon, REFERENCE_SETTINGS + chan_section(chan, "bitmessage") +
               key_section(own, "Own"))
    daemon.start()
    assert chans(daemon) == {chan.address: "bitmessage"}

    # A post from the network is delivered; its acknowledgement is not
    # sent, while the ordinary message after it gets its own out.
    peer = daemon.connect_peer()
    chan_ack = send_msg(peer, chan, chan,
                        message_text("Chan post", "To all\n"))
    own_ack = send_msg(peer, bmpeer.Identity(), own,
                       message_text("Personal", "To you\n"))
    check_chan_mail(wait_subject(daemon, "Chan post", 60), chan.address,
                    "bitmessage", "To all\n")
    wait_subject(daemon, "Personal", 60)
    wait_for_file(daemon.object_file(own_ack), 30)
    assert not daemon.object_file(chan_ack).exists()
    peer.close()

    joined = "zweiter Kanal ✓"
    second = bmpeer.chan_identity(joined)
    assert join(daemon, joined) == f"{second.address}\n"
    assert daemon.stop() == 0
    sections = keys_sections(daemon)
    assert sections[second.address]["label"] == f"[chan] {joined}"
    assert sections[second.address]["chan"] == "true"
    assert sections[second.address]["privsigningkey"] == \
        bmpeer.wif_encode(second.signing)
    assert sections[chan.address]["chan"] == "true"
    assert "chan" not in sections[own.address]

    daemon.start()
    assert chans(daemon) == {chan.address: "bitmessage",
                             second.address: joined}
    result = chan_tool(daemon, "-d", chan.address)
    assert (result.returncode, result.stderr) == (0, b"")
    # Leaving is for chans only.
    result = chan_tool(daemon, "-d", own.address)
    assert (result.returncode, result.stderr.decode()) == (1, (
        f"command failed: {own.address} is not a chan that this node has "
        "joined\n"))
    assert daemon.stop() == 0
    sections = keys_sections(daemon)
    # The rest stays, the settings of the reference client too.
    assert chan.address not in sections
    assert {"bitmessagesettings", own.address, second.address} <= \
        set(sections)
    daemon.start()
    assert chans(daemon) == {second.address: joined}


def test_list_folders_take_each_chan(daemon):
    chan = bmpeer.chan_identity("bitmessage")
    own = bmpeer.Identity()
    write_keys(daemon, chan_section(chan, "bitmessage") +
               key_section(own, "Own"))
    daemon.start("-F")
    peer = daemon.connect_peer()
    send_msg(peer, chan, chan, message_text("Chan post", "To all\n"))
    send_msg(peer, bmpeer.Identity(), own,
             message_text("Personal", "To you\n"))

    check_chan_mail(wait_subject(daemon, "Chan post", 60, chan.address),
                    chan.address, "bitmessage", "To all\n")
    assert wait_subject(daemon, "Personal", 60)["To"].addresses[0].addr_spec \
        == f"{own.address}@bitmessage"
    check_folder(daemon, chan.address)
    # Nothing but the personal message in the inbox.
    assert len(daemon.maildir_files()) == 1
    peer.close()
