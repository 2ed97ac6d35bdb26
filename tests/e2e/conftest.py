"""Shared fixtures of the black-box tests: a real vossel daemon on loopback
with every directory it touches inside the test's temporary directory."""

import email
import email.policy
import email.utils
import hashlib
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

import pytest

import bmpeer

ADDRESS_RE = re.compile(r"BM-[1-9A-HJ-NP-Za-km-z]{20,40}")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def program_env(home, data_home, runtime_dir, **extra):
    """This environment with the test's own HOME, XDG_DATA_HOME and
    XDG_RUNTIME_DIR, and `extra`, for starting the programs."""
    return dict(os.environ, HOME=str(home), XDG_DATA_HOME=str(data_home),
                XDG_RUNTIME_DIR=str(runtime_dir), **extra)


def wait_for(predicate, timeout, what, interval=0.1):
    """Polls predicate() until it gives a true value, which it returns;
    fails the test with `what` after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    pytest.fail(f"timed out waiting for {what}")


def read_log(path):
    """The text of a log file; empty while it does not exist."""
    try:
        return pathlib.Path(path).read_text(errors="replace")
    except FileNotFoundError:
        return ""


def wait_log(log_text, text, timeout, start=0, exited=lambda: False):
    """Waits until `text` appears after offset `start` in what log_text()
    gives; returns that log. Fails with its tail after `timeout` seconds, or
    as soon as exited() says that nothing will write it any more."""
    deadline = time.monotonic() + timeout
    while True:
        log = log_text()
        if text in log[start:]:
            return log
        if time.monotonic() > deadline or exited():
            pytest.fail(f"log line {text!r} did not appear; log tail: "
                        f"{log[-1500:]!r}")
        time.sleep(0.05)


def message_text(subject, body):
    """A message in the encoding of subject and body (2)."""
    return f"Subject:{subject}\nBody:{body}".encode()


def list_id(mail):
    """The phrase (unquoted) and the identifier of a mail's List-Id."""
    match = re.fullmatch(r"(?:(.*) )?<([^<>]+)>", str(mail["List-Id"]))
    assert match, mail["List-Id"]
    phrase = match.group(1) or ""
    if phrase.startswith('"'):
        phrase = email.utils.unquote(phrase)
    return phrase, match.group(2)


def in_private_netns():
    return os.environ.get("VSL_IN_NETNS") == "1"


def rerun_in_private_netns(request):
    """Runs the calling test again inside a new user and network namespace
    that has nothing but loopback, for tests that give the daemon addresses
    outside 127.0.0.0/8: whatever it tries with them cannot leave the
    namespace."""
    sbin = os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/sbin"])
    ip = shutil.which("ip", path=sbin)
    if shutil.which("unshare") is None or ip is None:
        pytest.skip("unshare or ip is missing")
    if subprocess.run(["unshare", "-rn", ip, "link", "set", "lo", "up"],
                      capture_output=True).returncode != 0:
        pytest.skip("no unprivileged network namespaces on this host")
    env = dict(os.environ, VSL_IN_NETNS="1")
    result = subprocess.run(
        ["unshare", "-rn", "sh", "-c",
         '"$0" link set lo up && exec "$1" -m pytest -q -p no:cacheprovider '
         '"$2"', ip, sys.executable,
         f"{request.path}::{request.node.name}"],
        env=env, capture_output=True, timeout=300, cwd=request.path.parent)
    assert result.returncode == 0, result.stdout.decode(errors="replace")


class Daemon:
    """One vossel daemon process and the tools that talk to it."""

    def __init__(self, root):
        self.root = pathlib.Path(root)
        self.home = self.root / "home"
        self.data = self.root / "data"  # -D
        self.maildir = self.root / "Maildir"  # -m
        self.runtime = self.root / "run"
        self.log_path = self.root / "vossel.log"
        for d in (self.home, self.data, self.runtime):
            d.mkdir(parents=True, exist_ok=True)
        self.runtime.chmod(0o700)
        for sub in ("new", "cur", "tmp"):
            (self.maildir / sub).mkdir(parents=True, exist_ok=True)
        self.executable = os.environ["VOSSEL"]
        self.env = program_env(self.home, self.root / "xdg-data",
                               self.runtime, TZ="UTC")
        self.port = None
        self.proc = None

    def start(self, *extra, listen=True):
        """Starts the daemon without any bootstrap; `extra` adds options such
        as -P 127.0.0.1:<port> -L for an initial peer."""
        args = ["vossel", "-b", "-B", "-D", str(self.data), "-m",
                str(self.maildir), "-l", str(self.log_path)]
        if listen:
            self.port = free_port()
            args += ["-a", f"127.0.0.1:{self.port}"]
        else:
            args += ["-i"]
        args += list(extra)
        self.stderr = open(self.root / "stderr.txt", "wb")
        self.proc = subprocess.Popen(args, executable=self.executable,
                                     env=self.env, stdout=self.stderr,
                                     stderr=self.stderr, cwd=self.root)
        if listen:
            self.wait_listening()
        self.wait_control_socket()
        return self

    def exited(self):
        return self.proc is not None and self.proc.poll() is not None

    def describe_exit(self):
        if not self.stderr.closed:
            self.stderr.flush()
        err = (self.root / "stderr.txt").read_text(errors="replace")
        return (f"vossel exited with status {self.proc.returncode}; "
                f"stderr: {err.strip()!r}; log: {self.log().strip()[-800:]!r}")

    def wait_listening(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.exited():
                pytest.fail("the daemon did not keep running: " +
                            self.describe_exit())
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.5).close()
                return
            except OSError:
                time.sleep(0.05)
        pytest.fail(f"the daemon does not listen on port {self.port}")

    def wait_control_socket(self, timeout=10.0):
        """Waits until the control socket takes connections. The peer port
        listens before it exists, and the socket that a killed daemon left
        behind refuses connections until the new one has replaced it."""
        path = str(self.runtime / "vossel" / "vossel-ipc")
        deadline = time.monotonic() + timeout
        while True:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                try:
                    s.connect(path)
                    return
                except OSError:
                    pass
            if self.exited():
                pytest.fail("the daemon did not keep running: " +
                            self.describe_exit())
            if time.monotonic() > deadline:
                pytest.fail(f"the daemon does not answer on {path}")
            time.sleep(0.02)

    def log(self):
        return read_log(self.log_path)

    def wait_log(self, text, timeout=10.0, start=0):
        """Waits until `text` appears in the log after offset `start`;
        returns the log or fails with its tail, at once if the daemon
        exits."""
        return wait_log(self.log, text, timeout, start, self.exited)

    def tool(self, name, args=(), stdin=b"", timeout=60):
        return subprocess.run([name, *args], executable=self.executable,
                              env=self.env, input=stdin, capture_output=True,
                              timeout=timeout, cwd=self.root)

    def keygen(self, *args):
        result = self.tool("vossel-keygen", args)
        out = result.stdout.decode(errors="replace")
        match = ADDRESS_RE.search(out)
        if result.returncode != 0 or not match:
            pytest.fail(f"vossel-keygen failed ({result.returncode}): "
                        f"{out!r} {result.stderr!r}")
        return match.group(0)

    def stop(self, timeout=15.0):
        """Ends the daemon with SIGTERM; returns its exit status."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.stderr.close()
        return self.proc.returncode

    def maildir_files(self, folder=None):
        """The new mail of the inbox or of a Maildir++ folder, by its name
        without the leading dot; nothing while the folder does not exist."""
        new = (self.maildir / f".{folder}" if folder else self.maildir) / "new"
        return sorted(new.iterdir()) if new.exists() else []

    def wait_mail(self, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            files = self.maildir_files()
            if files:
                return files
            if self.exited():
                break
            time.sleep(0.1)
        pytest.fail("no mail was delivered; log tail: " + self.log()[-1500:])

    def wait_mails(self, count, timeout=60.0, folder=None):
        """Waits until `count` mails are new in the inbox (or the folder);
        returns them all parsed, in the order of their file names."""
        deadline = time.monotonic() + timeout
        while len(self.maildir_files(folder)) < count:
            if time.monotonic() > deadline or self.exited():
                pytest.fail(f"{len(self.maildir_files(folder))} of {count} "
                            f"mails delivered; log tail: "
                            f"{self.log()[-1500:]!r}")
            time.sleep(0.1)
        return [email.message_from_bytes(path.read_bytes(),
                                         policy=email.policy.default)
                for path in self.maildir_files(folder)]

    def connect_peer(self):
        """A test peer connected to the daemon, past the handshake."""
        peer = bmpeer.Peer.connect(self.port)
        peer.handshake_outgoing(self.port, peer.sock.getsockname()[1])
        return peer

    def object_file(self, inv_hash):
        return self.data / "objects" / inv_hash.hex()

    def object_names(self):
        return {p.name for p in (self.data / "objects").iterdir()}

    def wait_new_object(self, object_type, known, timeout):
        """Waits for a stored object of that type whose file is not in
        `known`; returns its bytes. Files are named after the object's
        inventory hash (SHA-512 twice, first 32 bytes, in hex)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for path in (self.data / "objects").iterdir():
                if path.name in known or path.name.endswith(".tmp"):
                    continue
                data = path.read_bytes()
                if len(data) >= 20 and \
                        int.from_bytes(data[16:20], "big") == object_type:
                    digest = hashlib.sha512(hashlib.sha512(data).digest())
                    assert path.name == digest.hexdigest()[:64]
                    return data
            if self.exited():
                break
            time.sleep(0.2)
        pytest.fail(f"no new object of type {object_type}; log tail: "
                    f"{self.log()[-1500:]!r}")


def stop_and_check(d):
    """Stops a daemon; a clean SIGTERM shutdown exits with 0, and sanitizer
    builds must have found nothing to report on standard error."""
    if d.proc is None:
        return
    was_running = not d.exited()
    status = d.stop()
    err = (d.root / "stderr.txt").read_text(errors="replace")
    assert "runtime error:" not in err and "Sanitizer" not in err, err
    if was_running:
        assert status == 0, d.describe_exit()


@pytest.fixture
def daemon(tmp_path):
    d = Daemon(tmp_path)
    yield d
    stop_and_check(d)


@pytest.fixture
def make_daemon(tmp_path):
    """Makes daemons, each in a directory of its own under the test's
    (make_daemon(name)); all are stopped and checked at the end."""
    made = []

    def make(name):
        d = Daemon(tmp_path / name)
        made.append(d)
        return d

    yield make
    for d in made:
        stop_and_check(d)
