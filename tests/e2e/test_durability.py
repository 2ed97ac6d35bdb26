"""Every "yes" of the tools is on disk: a key that vossel-keygen printed and
an email that vossel-sendmail handed over survive a SIGKILL of the daemon
right after, a full data directory makes both tools fail with the reason,
and a daemon killed again and again leaves no torn file behind."""

import os
import random
import re
import shutil
import subprocess
import threading

import pytest

from conftest import ADDRESS_RE


def key_sections(daemon):
    """The addresses of keys.dat, checking that every section is whole."""
    path = daemon.data / "keys.dat"
    if not path.exists():
        return []
    text = path.read_text()
    assert text == "" or text.endswith("\n\n"), text[-200:]
    addresses = []
    for section in text.split("\n\n"):
        if not section:
            continue
        header = section.split("\n", 1)[0]
        assert re.fullmatch(r"\[BM-\w+\]", header), section
        for name in ("privsigningkey", "privencryptionkey", "decoy"):
            assert f"\n{name} = " in section, section
        addresses.append(header[1:-1])
    return addresses


def queued_contents(daemon):
    """The contents of the queued messages, checking that every section of
    outgoing-messages.dat is whole and its content file is there."""
    path = daemon.data / "outgoing-messages.dat"
    if not path.exists():
        return []
    text = path.read_text()
    assert text == "" or text.endswith("\n\n"), text[-200:]
    contents = []
    for section in text.split("\n\n"):
        if not section:
            continue
        assert section.startswith("[message]\n"), section
        assert "\nlastmsgsendtime = " in section, section
        content_id = int(re.search(r"\ncontentid = (\d+)", section).group(1))
        content = daemon.data / "outgoing" / f"{content_id:016x}"
        contents.append(content.read_bytes())
    return contents


def delivered_mails(daemon):
    """The mails in the maildir: a message to one of the daemon's own
    addresses is delivered there and then acknowledged."""
    return [p.read_bytes() for sub in ("new", "cur")
            for p in sorted((daemon.maildir / sub).iterdir())]


def email(sender, token):
    return (f"From: {sender}@bitmessage\nTo: {sender}@bitmessage\n"
            f"Subject: {token}\n\nbody of {token}\n").encode()


def kill(daemon):
    daemon.proc.kill()
    daemon.proc.wait(10)
    daemon.stderr.close()


def test_key_survives_a_kill_right_after_keygen(daemon):
    for _ in range(5):
        daemon.start()
        address = daemon.keygen()
        kill(daemon)
        assert address in key_sections(daemon)
    assert len(set(key_sections(daemon))) == 5


def test_email_survives_a_kill_right_after_sendmail(daemon):
    daemon.start()
    sender = daemon.keygen()
    result = daemon.tool("vossel-sendmail", stdin=email(sender, "kept"))
    assert result.returncode == 0, result.stderr
    kill(daemon)
    texts = queued_contents(daemon) + delivered_mails(daemon)
    assert any(b"kept\n" in t for t in texts)


def mount_small_tmpfs(path, size):
    if os.geteuid() != 0:
        pytest.skip("mounting a small file system needs root")
    if shutil.which("mount") is None:
        pytest.skip("mount is missing")
    result = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}",
                             "tmpfs", str(path)], capture_output=True)
    if result.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs: {result.stderr!r}")


def fill(directory):
    """Writes a file until the file system is full."""
    filler = directory / "filler"
    with open(filler, "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * 4096)
        except OSError:
            pass
    return filler


def test_full_data_directory_fails_the_tools_until_space_is_freed(daemon):
    mount_small_tmpfs(daemon.data, "1m")
    try:
        daemon.start()
        sender = daemon.keygen()
        filler = fill(daemon.data)

        result = daemon.tool("vossel-keygen")
        err = result.stderr.decode()
        assert result.returncode == 1, result.stdout
        assert result.stdout == b""
        assert "keys.dat" in err and "No space left on device" in err, err

        result = daemon.tool("vossel-sendmail", stdin=email(sender, "full"))
        err = result.stderr.decode()
        assert result.returncode == 1
        assert "No space left on device" in err, err
        assert not daemon.exited(), daemon.describe_exit()

        filler.unlink()
        address = daemon.keygen()
        result = daemon.tool("vossel-sendmail", stdin=email(sender, "room"))
        assert result.returncode == 0, result.stderr
        assert key_sections(daemon) == [sender, address]
        contents = queued_contents(daemon)
        assert len(contents) == 1 and b"room" in contents[0]
        daemon.stop()
    finally:
        if daemon.proc is not None and daemon.proc.poll() is None:
            daemon.proc.kill()
            daemon.proc.wait(10)
        subprocess.run(["umount", "-l", str(daemon.data)])


def test_daemon_killed_at_random_keeps_every_answer(daemon):
    rounds = 20
    printed, accepted = [], []
    rng = random.Random(1234)

    daemon.start()
    sender = daemon.keygen()
    printed.append(sender)

    for round_number in range(rounds):
        if round_number:
            daemon.start()
        lock = threading.Lock()
        # The kill comes right after the n-th answer, where a write that
        # is still queued would be lost, or at a random moment.
        answered = threading.Event()
        answers_before_kill = rng.randint(1, 6)
        answers = []

        def note(kind, value):
            with lock:
                kind.append(value)
                answers.append(value)
                if len(answers) == answers_before_kill:
                    answered.set()

        def keygen():
            result = daemon.tool("vossel-keygen", timeout=30)
            match = ADDRESS_RE.search(result.stdout.decode(errors="replace"))
            if result.returncode == 0:
                assert match, result.stdout
                note(printed, match.group(0))

        def sendmail(token):
            result = daemon.tool("vossel-sendmail", timeout=30,
                                 stdin=email(sender, token))
            if result.returncode == 0:
                note(accepted, token)

        workers = []
        for i in range(6):
            workers.append(threading.Thread(target=keygen))
            workers.append(threading.Thread(
                target=sendmail, args=(f"token-{round_number}-{i}",)))
        for w in workers:
            w.start()
        answered.wait(rng.uniform(0.02, 0.4))
        kill(daemon)
        for w in workers:
            w.join(60)
            assert not w.is_alive()

        keys = key_sections(daemon)
        for address in printed:
            assert address in keys, (round_number, address)
        texts = queued_contents(daemon) + delivered_mails(daemon)
        for token in accepted:
            assert any(token.encode() + b"\n" in t for t in texts), \
                (round_number, token)

    # Some of the work was answered and some was cut off.
    assert len(printed) > 1 and accepted
