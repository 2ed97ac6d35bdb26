"""Real mail programs sending through vossel-sendmail as the README sets
them up: every recipient they name, Bcc included, is queued once; Latin-1
text arrives as UTF-8; an attachment is refused with its name; mutt's reply
to a received message goes back to its sender. What the daemon queued
(outgoing-messages.dat and the content file) shows it, without waiting for
the network."""

import email
import email.policy
import os
import re
import shutil
import subprocess
import time

import pytest

import bmpeer
from test_conformance_messages import send_message, write_keys

needs_mutt = pytest.mark.skipif(shutil.which("mutt") is None,
                                reason="mutt is missing")

BODY = b"hello from a mail program\n"


def queued(daemon):
    """(recipient, content) of each queued message; broadcasts, which have
    no recipient and leave the file once built, are left out."""
    path = daemon.data / "outgoing-messages.dat"
    out = []
    if not path.exists():
        return out
    for section in path.read_text().split("\n\n"):
        if not section or section.lstrip().startswith("[broadcast]"):
            continue
        to = re.search(r"\ntoaddress = (\S+)", section).group(1)
        content_id = int(re.search(r"\ncontentid = (\d+)", section).group(1))
        content = daemon.data / "outgoing" / f"{content_id:016x}"
        out.append((to, content.read_bytes()))
    return sorted(out)


def put_tools_on_path(daemon):
    """The tools on PATH as an installation has them, and a UTF-8 locale
    whatever the caller's."""
    daemon.env["PATH"] = (os.path.dirname(daemon.executable) + os.pathsep +
                          daemon.env.get("PATH", "/usr/bin:/bin"))
    for name in list(daemon.env):
        if name.startswith("LC_"):
            del daemon.env[name]
    daemon.env["LANG"] = "C.UTF-8"


@pytest.fixture
def sender(daemon):
    """The daemon, with the tools on PATH, and an address of its own."""
    put_tools_on_path(daemon)
    daemon.start(listen=False)
    daemon.wait_log("Finished loading")
    return daemon.keygen()


def run(daemon, args, body=BODY, ok=True):
    """Runs a mail program as a user would, in the daemon's environment."""
    result = subprocess.run(args, env=daemon.env, input=body,
                            capture_output=True, timeout=60, cwd=daemon.home)
    assert (result.returncode == 0) == ok, result
    return result


def write_muttrc(daemon, sender, extra=""):
    """The README's recipe for mutt, reading the daemon's maildir."""
    muttrc = daemon.home / "muttrc"
    muttrc.write_text(f"""set sendmail = "vossel-sendmail"
set from = "{sender}@bitmessage"
set mbox_type = Maildir
set folder = {daemon.maildir}
set spoolfile = {daemon.maildir}
{extra}""")
    return str(muttrc)


def recipients(n):
    return [bmpeer.Identity().address for _ in range(n)]


@needs_mutt
def test_mutt_sends_to_every_recipient_bcc_too(daemon, sender):
    to, cc, bcc = recipients(3)
    # write_bcc at its default made explicit: the Bcc recipient is only on
    # the command line.
    muttrc = write_muttrc(daemon, sender, "unset write_bcc\n")
    run(daemon, ["mutt", "-n", "-F", muttrc, "-s", "plain",
                 f"{to}@bitmessage"])
    run(daemon, ["mutt", "-n", "-F", muttrc, "-s", "with copies",
                 "-c", f"{cc}@bitmessage", "-b", f"{bcc}@bitmessage",
                 # Named twice, sent once.
                 "-c", f"{to}@bitmessage", f"{to}@bitmessage"])
    plain = b"Subject:plain\nBody:" + BODY
    copies = b"Subject:with copies\nBody:" + BODY
    assert queued(daemon) == sorted([(to, plain), (to, copies),
                                     (cc, copies), (bcc, copies)])


@pytest.mark.skipif(shutil.which("s-nail") is None,
                    reason="s-nail is missing")
def test_mailx_sends_with_r(daemon, sender):
    to, cc = recipients(2)
    # s-nail takes a path, not a command name, runs it under the name
    # "sendmail" unless told otherwise, and finds its files through the
    # user database rather than HOME.
    tool = os.path.join(os.path.dirname(daemon.executable), "vossel-sendmail")
    (daemon.home / ".mailrc").write_text(
        f"set mta={tool} mta-argv0=vossel-sendmail\n")
    daemon.env["MAILRC"] = str(daemon.home / ".mailrc")
    daemon.env["DEAD"] = str(daemon.home / "dead.letter")
    run(daemon, ["s-nail", "-r", f"{sender}@bitmessage", "-s", "from mailx",
                 "-c", f"{cc}@BITMESSAGE", f"{to}@bitmessage"])
    content = b"Subject:from mailx\nBody:" + BODY
    assert queued(daemon) == sorted([(to, content), (cc, content)])


@needs_mutt
def test_mutt_latin1_by_its_default_charset(daemon, sender):
    (to,) = recipients(1)
    # mutt's default send_charset picks ISO-8859-1 for text that fits it;
    # a wrapper keeps what mutt wrote to show that it did.
    written = daemon.home / "written.eml"
    wrapper = daemon.home / "keep-and-send"
    wrapper.write_text(f"""#!/bin/sh
cat > "{written}" && exec vossel-sendmail "$@" < "{written}"
""")
    wrapper.chmod(0o755)
    muttrc = write_muttrc(daemon, sender, f'set sendmail = "{wrapper}"\n')
    body = "Grüße aus Köln, à bientôt.\n"
    run(daemon, ["mutt", "-n", "-F", muttrc, "-s", "Grüße",
                 f"{to}@bitmessage"], body.encode())

    raw = written.read_bytes()
    mail = email.message_from_bytes(raw, policy=email.policy.default)
    assert mail.get_content_charset() == "iso-8859-1", raw
    assert mail["Content-Transfer-Encoding"] == "8bit", raw
    assert body.encode("latin-1") in raw
    assert re.search(rb"\nSubject: =\?iso-8859-1\?", raw, re.I), raw
    content = ("Subject:Grüße\nBody:" + body).encode()
    assert queued(daemon) == [(to, content)]


@needs_mutt
def test_mutt_attachment_is_refused_with_its_name(daemon, sender):
    (to,) = recipients(1)
    pdf = daemon.home / "report.pdf"
    pdf.write_bytes(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj<<>>endobj\n"
                    b"trailer<<>>\n%%EOF\n")
    muttrc = write_muttrc(daemon, sender)
    result = run(daemon, ["mutt", "-n", "-F", muttrc, "-s", "the report",
                          "-a", str(pdf), "--", f"{to}@bitmessage"], ok=False)
    # mutt shows what the tool said on standard error.
    assert b"Attachments cannot be sent over Bitmessage: report.pdf\n" in \
        result.stderr, result
    assert queued(daemon) == []


# The well-known public chan, and its passphrase.
GENERAL = "BM-2cW67GEKkHGonXKZLCzouLLxnLym3azS8r"


@needs_mutt
def test_mutt_broadcasts_and_posts_to_a_chan(daemon, sender):
    # As the README shows: a broadcast to broadcast@bitmessage, alone and
    # with another recipient, and a post From and To a joined chan.
    (other,) = recipients(1)
    joined = daemon.tool("vossel-chan", ["-j", "-a", GENERAL], b"general\n")
    assert joined.returncode == 0, joined
    assert joined.stdout == f"{GENERAL}\n".encode()
    muttrc = write_muttrc(daemon, sender)
    start = len(daemon.log())
    run(daemon, ["mutt", "-n", "-F", muttrc, "-s", "Out today",
                 "broadcast@bitmessage"])
    run(daemon, ["mutt", "-n", "-F", muttrc, "-s", "to all and one",
                 "-c", f"{other}@bitmessage", "broadcast@bitmessage"])
    run(daemon, ["mutt", "-n", "-F", muttrc,
                 "-e", f'set from = "{GENERAL}@bitmessage"', "-s", "Hello",
                 f"{GENERAL}@bitmessage"])

    log = daemon.log()[start:]
    assert len(re.findall(r"New broadcast \(email [0-9a-f]+, sent by "
                          + sender + r"\)", log)) == 2, log
    assert re.search(f"New message to {GENERAL} " r"\(email [0-9a-f]+, "
                     f"sent by {GENERAL}" r"\)", log), log
    # The chan's post leaves the queue once sent; the other recipient's
    # message waits for its key.
    assert (other, b"Subject:to all and one\nBody:" + BODY) in queued(daemon)


def tmux(daemon, *args):
    """A tmux command on the test's own server, which the first one starts
    with the daemon's environment."""
    return subprocess.run(["tmux", "-S", str(daemon.root / "tmux"),
                           "-f", os.devnull, *args],
                          env=daemon.env, capture_output=True, text=True,
                          timeout=10, check=True).stdout


def wait_screen(daemon, text, timeout=10.0):
    """Waits until mutt's screen shows `text`; returns the screen."""
    deadline = time.monotonic() + timeout
    while True:
        screen = tmux(daemon, "capture-pane", "-p", "-t", "mutt")
        if text in screen:
            return screen
        if time.monotonic() > deadline:
            pytest.fail(f"mutt's screen never showed {text!r}:\n{screen}")
        time.sleep(0.05)


@needs_mutt
@pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is missing")
def test_mutt_replies_to_a_received_message(daemon):
    me, friend = bmpeer.Identity(trials=1000), bmpeer.Identity()
    write_keys(daemon, [(me.address, "Me", me)])
    put_tools_on_path(daemon)
    daemon.env.pop("TMUX", None)
    daemon.start()
    peer = bmpeer.Peer.connect(daemon.port)
    peer.handshake_outgoing(daemon.port, peer.sock.getsockname()[1])
    send_message(peer, friend, me.address, me.pub_encryption, me.trials,
                 me.extra, "Subject:Grüße aus Köln\nBody:Are you coming "
                 "on Friday?\nBring the map.\n".encode(), os.urandom(32))
    daemon.wait_mail()
    peer.close()

    # The user's editor adds an answer below the quoted text.
    editor = daemon.home / "answer"
    editor.write_text('#!/bin/sh\necho "Yes, see you there." >> "$1"\n')
    editor.chmod(0o755)
    muttrc = write_muttrc(daemon, me.address, f"""set editor = "{editor}"
set fast_reply = yes
set include = yes
""")
    tmux(daemon, "new-session", "-d", "-s", "mutt", "-x", "120", "-y", "40",
         f"mutt -n -F {muttrc}")
    try:
        wait_screen(daemon, "aus K")
        tmux(daemon, "send-keys", "-t", "mutt", "r")
        wait_screen(daemon, "y:Send")
        tmux(daemon, "send-keys", "-t", "mutt", "y")
        # mutt says so once vossel-sendmail has had the daemon's answer,
        # which comes when the message is queued on disk.
        wait_screen(daemon, "Mail sent.")
    finally:
        tmux(daemon, "kill-server")

    ((to, content),) = queued(daemon)
    assert to == friend.address
    subject, _, body = content.partition(b"\n")
    assert subject == "Subject:Re: Grüße aus Köln".encode()
    assert body.startswith(b"Body:")
    assert b"\n> Are you coming on Friday?\n> Bring the map.\n" in body
    assert body.endswith(b"\nYes, see you there.\n")
