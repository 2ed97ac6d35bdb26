"""Shared fixtures of the black-box tests: a real vossel daemon on loopback
with every directory it touches inside the test's temporary directory."""

import os
import pathlib
import re
import signal
import socket
import subprocess
import time

import pytest

ADDRESS_RE = re.compile(r"BM-[1-9A-HJ-NP-Za-km-z]{20,40}")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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
        self.env = dict(os.environ, HOME=str(self.home),
                        XDG_DATA_HOME=str(self.root / "xdg-data"),
                        XDG_RUNTIME_DIR=str(self.runtime), TZ="UTC")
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
        return self

    def exited(self):
        return self.proc is not None and self.proc.poll() is not None

    def describe_exit(self):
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

    def log(self):
        try:
            return self.log_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def wait_log(self, text, timeout=10.0, start=0):
        """Waits until `text` appears in the log after offset `start`;
        returns the log or fails with its tail."""
        deadline = time.monotonic() + timeout
        while True:
            log = self.log()
            if text in log[start:]:
                return log
            if time.monotonic() > deadline or self.exited():
                pytest.fail(f"log line {text!r} did not appear; log tail: "
                            f"{log[-1500:]!r}")
            time.sleep(0.05)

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

    def maildir_files(self):
        return sorted((self.maildir / "new").iterdir())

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

    def object_file(self, inv_hash):
        return self.data / "objects" / inv_hash.hex()


@pytest.fixture
def daemon(tmp_path):
    d = Daemon(tmp_path)
    yield d
    d.stop()


@pytest.fixture
def make_daemon(tmp_path):
    """For tests that need more than one daemon."""
    made = []

    def make(name):
        d = Daemon(tmp_path / name)
        made.append(d)
        return d

    yield make
    for d in made:
        d.stop()
