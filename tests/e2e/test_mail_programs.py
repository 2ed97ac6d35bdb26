"""Real mail programs sending through vossel-sendmail as the README sets
them up: every recipient they name, Bcc included, is queued once. What the
daemon queued (outgoing-messages.dat and the content file) shows it,
without waiting for the network."""

import os
import re
import shutil
import subprocess

import pytest

import bmpeer

BODY = b"hello from a mail program\n"


def queued(daemon):
    """(recipient, content) of each queued message."""
    path = daemon.data / "outgoing-messages.dat"
    out = []
    for section in path.read_text().split("\n\n"):
        if not section:
            continue
        to = re.search(r"\ntoaddress = (\S+)", section).group(1)
        content_id = int(re.search(r"\ncontentid = (\d+)", section).group(1))
        content = daemon.data / "outgoing" / f"{content_id:016x}"
        out.append((to, content.read_bytes()))
    return sorted(out)


@pytest.fixture
def sender(daemon):
    """The daemon, with the tools on PATH as an installation has them, and
    an address of its own."""
    daemon.env["PATH"] = (os.path.dirname(daemon.executable) + os.pathsep +
                          daemon.env.get("PATH", "/usr/bin:/bin"))
    daemon.start(listen=False)
    daemon.wait_log("Finished loading")
    return daemon.keygen()


def run(daemon, args, body=BODY):
    """Runs a mail program as a user would, in the daemon's environment."""
    result = subprocess.run(args, env=daemon.env, input=body,
                            capture_output=True, timeout=60, cwd=daemon.home)
    assert result.returncode == 0, result
    return result


def recipients(n):
    return [bmpeer.Identity().address for _ in range(n)]


@pytest.mark.skipif(shutil.which("mutt") is None, reason="mutt is missing")
def test_mutt_sends_to_every_recipient_bcc_too(daemon, sender):
    to, cc, bcc = recipients(3)
    # The README's recipe, with write_bcc at its default made explicit:
    # the Bcc recipient is only on the command line.
    muttrc = daemon.home / "muttrc"
    muttrc.write_text(f"""set sendmail = "vossel-sendmail"
set from = "{sender}@bitmessage"
set mbox_type = Maildir
set folder = ~/.maildir
set spoolfile = ~/.maildir
unset write_bcc
""")
    run(daemon, ["mutt", "-n", "-F", str(muttrc), "-s", "plain",
                 f"{to}@bitmessage"])
    run(daemon, ["mutt", "-n", "-F", str(muttrc), "-s", "with copies",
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
