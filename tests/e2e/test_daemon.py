"""The vossel daemon run as a program: start and stop, the control socket
with the real tools, failures of assembly, and two daemons on loopback
exchanging an email."""

import email
import email.header
import email.message
import email.policy
import grp
import os
import pathlib
import pwd
import re
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

import bmpeer
from conftest import free_port, program_env, read_log, wait_for, wait_log

VOSSEL = os.environ["VOSSEL"]
ADDRESS_RE = re.compile(r"^BM-[1-9A-HJ-NP-Za-km-z]{20,40}$")

# Own objects (pubkeys, acknowledgements) are announced after a random
# delay of one to three minutes, so a full exchange takes a few of them.
EXCHANGE_TIMEOUT = 480


class Node:
    """One daemon with its own HOME, XDG directories, data directory,
    maildir and log, all under `root`."""

    def __init__(self, root):
        self.root = pathlib.Path(root)
        self.root.mkdir(parents=True, exist_ok=True)
        self.home = self.root / "home"
        self.home.mkdir(exist_ok=True)
        self.runtime = self.root / "run"
        self.runtime.mkdir(mode=0o700, exist_ok=True)
        self.data = self.root / "data"
        self.maildir = self.root / "Maildir"
        self.log_path = self.root / "vossel.log"
        self.env = program_env(self.home, self.root / "xdg-data",
                               self.runtime, TZ="UTC")
        self.port = None
        self.procs = []
        self.proc = None
        # The tools run as this user (a pwd entry) when it is set.
        self.user = None

    def args(self, *extra, listen=True, log=True):
        args = ["vossel", "-b", "-B", "-L", "-D", str(self.data), "-m",
                str(self.maildir)]
        if log:
            args += ["-l", str(self.log_path)]
        # None: the caller gives its own listen options.
        if listen:
            if self.port is None:
                self.port = free_port()
            args += ["-a", f"127.0.0.1:{self.port}"]
        elif listen is not None:
            args += ["-i"]
        return args + list(extra)

    def run(self, *extra, listen=True, log=True, timeout=30):
        """Runs a daemon that is expected to end by itself."""
        return subprocess.run(self.args(*extra, listen=listen, log=log),
                              executable=VOSSEL, env=self.env,
                              capture_output=True, timeout=timeout,
                              cwd=self.root)

    def start(self, *extra, listen=True, **popen_args):
        self.proc = subprocess.Popen(self.args(*extra, listen=listen),
                                     executable=VOSSEL, env=self.env,
                                     stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, cwd=self.root,
                                     **popen_args)
        self.procs.append(self.proc)
        # The control socket is the last thing created before the loop.
        wait_for(lambda: self.socket_path().exists() or
                 self.proc.poll() is not None, 15, "the control socket")
        if self.proc.poll() is not None:
            pytest.fail(f"vossel exited with {self.proc.returncode}: "
                        f"{self.proc.stderr.read()!r}")
        return self

    def socket_path(self):
        return self.runtime / "vossel" / "vossel-ipc"

    def stop(self, sig=signal.SIGTERM, timeout=30):
        """Stops the current daemon; returns its exit status."""
        proc = self.proc
        if proc.poll() is None:
            proc.send_signal(sig)
        try:
            return proc.wait(timeout)
        finally:
            self.proc = None

    def kill_all(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait(10)
            for stream in (proc.stdout, proc.stderr):
                if stream:
                    stream.close()

    def log(self):
        return read_log(self.log_path)

    def wait_log(self, text, timeout):
        # Not bounded by self.proc: the detached daemon's log is waited for
        # after the process that started it has gone.
        wait_log(self.log, text, timeout)

    def tool(self, name, *args, stdin=b"", timeout=120):
        as_user = {}
        if self.user:
            as_user = dict(user=self.user.pw_uid, group=self.user.pw_gid,
                           extra_groups=[])
        return subprocess.run([name, *args], executable=VOSSEL, env=self.env,
                              input=stdin, capture_output=True,
                              timeout=timeout, cwd=self.root, **as_user)

    def keygen(self, *args):
        result = self.tool("vossel-keygen", *args)
        assert result.returncode == 0, result.stderr
        address = result.stdout.decode().rstrip("\n")
        assert ADDRESS_RE.match(address), result.stdout
        assert result.stdout.endswith(b"\n")
        return address

    def sendmail(self, text):
        return self.tool("vossel-sendmail", "-t", "-i", stdin=text.encode())

    def mails(self):
        new = self.maildir / "new"
        return sorted(new.iterdir()) if new.exists() else []


@pytest.fixture
def make_node(tmp_path):
    made = []

    def make(name="node"):
        node = Node(tmp_path / name)
        made.append(node)
        return node

    yield make
    for node in made:
        node.kill_all()


@pytest.fixture
def node(make_node):
    return make_node()


def email_text(sender, recipient, subject, body):
    return (f"From: {sender}@bitmessage\nTo: {recipient}@bitmessage\n"
            f"Subject: {subject}\n\n{body}\n")


def outgoing_text(node):
    path = node.data / "outgoing-messages.dat"
    return path.read_text() if path.exists() else ""


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_quit_signal_logs_and_exits_cleanly(node, sig):
    node.start()
    node.wait_log("Finished loading", 15)
    assert node.stop(sig) == 0
    assert "] Exiting...\n" in node.log()
    # The control socket and its lock go with the daemon.
    assert not node.socket_path().exists()
    assert not pathlib.Path(str(node.socket_path()) + ".lock").exists()


def test_second_daemon_on_the_same_socket_is_refused(node, make_node):
    node.start()
    other = make_node("other")
    other.env["XDG_RUNTIME_DIR"] = node.env["XDG_RUNTIME_DIR"]
    result = other.run()
    assert result.returncode == 1
    assert result.stderr == b"Vossel is already running\n"
    # The store was built before the lock was tried.
    assert (other.data / "objects").is_dir()
    # The first daemon still answers.
    node.keygen()
    assert node.stop() == 0


def test_keygen_adds_keys_with_their_options(node):
    node.start()
    plain = node.keygen()
    labelled = node.keygen("-l", "work", "-d", "3", "-D", "0", "-v", "3")
    assert plain != labelled
    assert labelled.startswith("BM-")

    # The keys file is written by the store thread; the daemon saves it
    # again when it stops.
    assert node.stop() == 0
    keys = (node.data / "keys.dat").read_text()
    sections = {}
    for line in keys.splitlines():
        if line.startswith("["):
            current = sections.setdefault(line.strip("[]"), [])
        elif line.strip():
            current.append(line)
    assert set(sections) == {plain, labelled}
    assert "label = work" in sections[labelled]
    assert "label = " in sections[plain]
    assert "noncetrialsperbyte = 3000" in sections[labelled]
    assert "payloadlengthextrabytes = 1000" in sections[labelled]
    assert "noncetrialsperbyte = 2000" in sections[plain]


@pytest.mark.parametrize("args,message", [
    (["-Z", "3"], "The requested number of zeroes is not supported"),
    (["-v", "5"], "The requested key version is not supported"),
    (["-s", "2"], "The requested stream is not supported"),
    (["-l", "a\tb"], "The new key label contains invalid characters"),
])
def test_keygen_refusals(node, args, message):
    node.start()
    result = node.tool("vossel-keygen", *args)
    assert result.returncode == 1
    assert result.stdout == b""
    assert result.stderr == f"command failed: {message}\n".encode()


def test_sendmail_queues_valid_email_and_refuses_invalid(node):
    node.start()
    sender = node.keygen()
    recipient = node.keygen()

    result = node.sendmail(email_text(sender, recipient, "Hi", "Hello"))
    assert result.returncode == 0, result.stderr
    assert result.stdout == b"" and result.stderr == b""
    wait_for(lambda: recipient in outgoing_text(node), 15,
             "the message in outgoing-messages.dat")

    result = node.sendmail(f"To: {recipient}@bitmessage\n\nHello\n")
    assert result.returncode == 1
    assert result.stderr == (
        "command failed: Error parsing email: Missing From header (set one, "
        "e.g. mailx -r BM-…@bitmessage)\n").encode()

    # An attachment refuses the email before anything is queued.
    before = outgoing_text(node)
    result = node.sendmail(
        f"From: {sender}@bitmessage\nTo: {recipient}@bitmessage\n"
        "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nSee it.\n"
        "--b\nContent-Type: application/pdf\nContent-Disposition: "
        "attachment; filename=report.pdf\n\n%PDF\n--b--\n")
    assert result.returncode == 1
    assert result.stderr == (b"command failed: Error parsing email: "
                             b"Attachments cannot be sent over Bitmessage: "
                             b"report.pdf\n")
    assert outgoing_text(node) == before

    # Refused only at the end of input: the parser's message alone.
    result = node.sendmail(f"From: {sender}@bitmessage\n")
    assert result.returncode == 1
    assert result.stderr.startswith(b"command failed: The mail ended ")

    result = node.sendmail(email_text("BM-" + "1" * 30, recipient, "x", "y"))
    assert result.returncode == 1
    assert result.stderr.startswith(b"command failed: Error parsing email: ")

    stranger = Node(node.root / "stranger")
    stranger.start(listen=False)
    try:
        foreign = stranger.keygen()
    finally:
        stranger.stop()
    result = node.sendmail(email_text(foreign, recipient, "x", "y"))
    assert result.returncode == 1
    assert result.stderr == (b"command failed: The private key for the from "
                             b"address is not available\n")
    assert foreign not in outgoing_text(node)
    assert node.stop() == 0


def test_key_search_holds_up_no_email_and_ends_with_its_client(node):
    node.start()
    sender = node.keygen()
    recipient = node.keygen()

    # Two zero bytes take tens of thousands of attempts, seconds at the
    # least, while an email is answered in milliseconds. A search that does
    # finish first by luck is tried again; one that always finishes first
    # is holding the email up.
    for _ in range(3):
        started = node.log().count("] Generating key pair\n")
        search = subprocess.Popen(["vossel-keygen", "-z"], executable=VOSSEL,
                                  env=node.env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, cwd=node.root)
        node.procs.append(search)
        wait_for(lambda: node.log().count("] Generating key pair\n") >
                 started, 15, "the key search")
        result = node.sendmail(email_text(sender, recipient, "Hi", "Hello"))
        assert result.returncode == 0, result.stderr
        if search.poll() is None:
            break
    else:
        pytest.fail("the email was answered only after the key search")

    # Its client gone, the search stops and the next key comes at once.
    search.kill()
    search.wait(10)
    node.wait_log("] Key pair generation stopped after ", 15)
    node.keygen()
    assert node.stop() == 0


def test_sendmail_refuses_an_email_too_large_to_send(node):
    node.start()
    sender = node.keygen()
    body = "\n".join(["x" * 76] * 4000)  # over 300 KB
    result = node.sendmail(email_text(sender, sender, "Big", body))
    assert result.returncode == 1
    assert result.stderr == (
        b"command failed: The email is too large: a Bitmessage message "
        b"carries at most 261642 bytes of subject and body\n")
    assert sender not in outgoing_text(node)
    assert not list((node.data / "outgoing").iterdir())
    # Still answering.
    assert node.keygen()
    assert node.stop() == 0


@pytest.mark.skipif(os.geteuid() != 0,
                    reason="lowering another process's limit needs root")
def test_control_socket_survives_running_out_of_descriptors(node):
    node.start()
    node.wait_log("Finished loading", 15)
    pid = node.proc.pid
    limits = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    # Below the lowest free number, the next descriptor cannot be had.
    used = {int(name) for name in os.listdir(f"/proc/{pid}/fd")}
    lowest_free = min(set(range(len(used) + 1)) - used)
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (lowest_free, limits[1]))
    try:
        keygen = subprocess.Popen(["vossel-keygen"], executable=VOSSEL,
                                  env=node.env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, cwd=node.root)
        node.procs.append(keygen)
        node.wait_log("] Error accepting IPC connection: Too many open files",
                      15)
        # It keeps trying, pausing in between, and says so once.
        time.sleep(2.5)
        assert keygen.poll() is None
    finally:
        resource.prlimit(pid, resource.RLIMIT_NOFILE, limits)
    out, err = keygen.communicate(timeout=30)
    assert keygen.returncode == 0, err
    assert ADDRESS_RE.match(out.decode().rstrip("\n"))
    assert node.log().count("Error accepting IPC connection") == 1
    assert node.keygen()
    assert node.stop() == 0


def test_closed_stdin_and_own_socket_leave_nothing_open(node):
    node.start()
    node.wait_log("Finished loading", 15)
    fd_dir = f"/proc/{node.proc.pid}/fd"
    before = len(os.listdir(fd_dir))
    for _ in range(3):
        result = subprocess.run(
            ["vossel-sendmail"], executable=VOSSEL, env=node.env,
            preexec_fn=lambda: os.close(0), capture_output=True, timeout=30)
        assert result.returncode == 1
        assert result.stderr == (b"Cannot read the email: standard input is "
                                 b"closed\n")
        # What such a tool used to send: its own connection as the email.
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
            client.settimeout(10)
            client.connect(str(node.socket_path()))
            socket.send_fds(client, [b"email" + bytes(15)], [client.fileno()])
            client.shutdown(socket.SHUT_WR)
            answer = b""
            while chunk := client.recv(4096):
                answer += chunk
        assert answer.endswith(b"\0\0\0\x03The email file descriptor is a "
                               b"connection to the control socket")
    wait_for(lambda: len(os.listdir(fd_dir)) == before, 10,
             "the daemon's descriptors to be back to their number")
    assert node.keygen()
    assert node.stop() == 0


def test_tools_without_daemon_report_the_connection(node):
    for name in ("vossel-keygen", "vossel-sendmail"):
        result = node.tool(name)
        assert result.returncode == 1
        assert result.stderr.decode() == (
            "The vossel daemon is not running or not reachable: cannot "
            f"connect to {node.socket_path()}: No such file or directory\n"
        ), name


@pytest.mark.parametrize("args,listen,message", [
    (["-P", "no such peer:x"], True, "Peer address no such peer:x is invalid"),
    (["-a", "256.1.1.1:5"], None, "The listen address 256.1.1.1:5 is "
                                   "invalid"),
    (["-a", "192.0.2.1:1"], None, "Failed to bind socket: "),
    (["-u", "no-such-user-x"], True, 'Unknown user "no-such-user-x"'),
    (["-g", "no-such-group-x"], True, 'Unknown group "no-such-group-x"'),
])
def test_assembly_failures(node, args, listen, message):
    result = node.run(*args, listen=listen)
    assert result.returncode == 1
    assert result.stderr.decode().startswith(message), result.stderr
    if "-P" in args:
        # Refused before the store made any directory.
        assert not node.data.exists()


def test_unwritable_log_file(node):
    missing = node.root / "missing" / "vossel.log"
    result = node.run("-l", str(missing), log=False)
    assert result.returncode == 1
    assert result.stderr.decode() == \
        f"{missing}: No such file or directory\n"
    assert not node.socket_path().exists()


def test_detached_daemon_logs_into_its_data_directory(node):
    # A trailing slash on the data directory gets no second one.
    args = node.args("-d", log=False)
    args[args.index(str(node.data))] = str(node.data) + "/"
    result = subprocess.run(args, executable=VOSSEL, env=node.env,
                            capture_output=True, timeout=30, cwd=node.root)
    assert result.returncode == 0, result.stderr
    assert result.stdout == b""

    node.log_path = node.data / "vossel.log"
    node.wait_log("Finished loading", 15)
    pid = wait_for(lambda: _find_daemon(node.data), 10, "the detached daemon")
    try:
        stat = _read(f"/proc/{pid}/stat")
        fields = stat[stat.rindex(")") + 2:].split()
        # A session of its own, led by itself.
        assert int(fields[3]) == pid
        assert os.readlink(f"/proc/{pid}/cwd") == "/"
        assert os.readlink(f"/proc/{pid}/fd/1") == "/dev/null"
        assert node.keygen()
    finally:
        os.kill(pid, signal.SIGTERM)
    wait_for(lambda: _find_daemon(node.data) is None, 30,
             "the detached daemon to end")
    node.wait_log("Exiting...", 5)


def _find_daemon(data_dir):
    """The pid of the running vossel whose command line names data_dir."""
    needle = str(data_dir).encode()
    for proc_dir in pathlib.Path("/proc").iterdir():
        if not proc_dir.name.isdigit():
            continue
        try:
            cmdline = (proc_dir / "cmdline").read_bytes()
            state = (proc_dir / "stat").read_text()
        except OSError:
            continue
        if needle in cmdline and ") Z " not in state:
            return int(proc_dir.name)
    return None


def _read(path):
    try:
        return pathlib.Path(path).read_text()
    except OSError:
        return ""


SBIN_PATH = os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/sbin"])


@pytest.fixture
def run_user():
    """A throwaway user with a group of its own, for a daemon started as
    root with -u and -g; removed again afterwards."""
    if os.geteuid() != 0:
        pytest.skip("switching users needs root")
    useradd = shutil.which("useradd", path=SBIN_PATH)
    userdel = shutil.which("userdel", path=SBIN_PATH)
    groupdel = shutil.which("groupdel", path=SBIN_PATH)
    if not (useradd and userdel and groupdel):
        pytest.skip("useradd, userdel or groupdel is missing")
    name = f"vsl-test-{os.getpid()}"
    subprocess.run([useradd, "--system", "--no-create-home", "--user-group",
                    "--home-dir", "/nonexistent", "--shell", "/bin/false",
                    name], check=True, capture_output=True, timeout=30)
    try:
        yield pwd.getpwnam(name)
    finally:
        subprocess.run([userdel, name], capture_output=True, timeout=30)
        try:
            grp.getgrnam(name)
            subprocess.run([groupdel, name], capture_output=True, timeout=30)
        except KeyError:
            pass


@pytest.fixture
def user_node(run_user):
    """A node whose directories the run user may reach: outside pytest's
    own temporary directory, which is root's alone. Only the node's root,
    home and runtime directory exist, and they are the user's."""
    root = pathlib.Path(tempfile.mkdtemp(prefix="vossel-run-user-"))
    node = Node(root / "node")
    for path in [root, *root.rglob("*")]:
        os.chown(path, run_user.pw_uid, run_user.pw_gid)
    yield node
    node.kill_all()
    shutil.rmtree(root, ignore_errors=True)


def written_paths(node):
    """Every file and directory that the daemon made."""
    paths = [node.log_path]
    for top in (node.data, node.maildir, node.runtime / "vossel"):
        paths += [top, *top.rglob("*")]
    return paths


def assert_owned_by(node, uid, gid):
    for path in written_paths(node):
        st = path.lstat()
        assert (st.st_uid, st.st_gid) == (uid, gid), path


@pytest.mark.parametrize("switch", ["-u", "-g", "-u -g"])
def test_user_and_group_switch_leaves_no_root_group(user_node, run_user,
                                                    switch):
    node = user_node
    args = []
    if "-u" in switch:
        args += ["-u", run_user.pw_name]
        # The user's own tools must be let in, as the daemon's user.
        node.user = run_user
    if "-g" in switch:
        args += ["-g", grp.getgrgid(run_user.pw_gid).gr_name]
    uid = run_user.pw_uid if "-u" in switch else 0
    gid = run_user.pw_gid

    # Started with a supplementary root group that must not survive.
    node.start(*args, extra_groups=[0])
    status = pathlib.Path(f"/proc/{node.proc.pid}/status").read_text()
    fields = dict(line.split(":\t", 1) for line in status.splitlines()
                  if ":\t" in line)
    # Real, effective, saved and file-system IDs alike.
    assert fields["Uid"].split() == [str(uid)] * 4
    assert fields["Gid"].split() == [str(gid)] * 4
    # The supplementary groups of root are gone.
    groups = fields.get("Groups", "").split()
    assert "0" not in groups
    if "-u" not in switch:
        assert groups == []

    address = node.keygen()
    wait_for(lambda: (node.data / "keys.dat").exists() and
             address in (node.data / "keys.dat").read_text(), 15,
             "the new key in keys.dat")
    assert node.stop() == 0
    assert_owned_by(node, uid, gid)
    # Private: the directories, and the log that names addresses.
    for path in (node.data, node.data / "objects", node.data / "outgoing",
                 node.maildir):
        assert path.stat().st_mode & 0o777 == 0o700, path
    assert node.log_path.stat().st_mode & 0o777 == 0o600


def test_run_user_gets_keys_email_and_delivery(user_node, run_user):
    node = user_node
    node.user = run_user
    # A key whose private parts the test knows, so that a peer can send to
    # it without waiting for its pubkey.
    own = bmpeer.Identity()
    node.data.mkdir(mode=0o700)
    keys = node.data / "keys.dat"
    keys.write_text(
        f"[{own.address}]\nlabel = Own\nnoncetrialsperbyte = 1000\n"
        f"payloadlengthextrabytes = 1000\n"
        f"privsigningkey = {bmpeer.wif_encode(own.signing)}\n"
        f"privencryptionkey = {bmpeer.wif_encode(own.encryption)}\n"
        "lastpubkeysendtime = 0\nenabled = true\ndecoy = false\n\n")
    for path in (node.data, keys):
        os.chown(path, run_user.pw_uid, run_user.pw_gid)
    keys.chmod(0o600)

    node.start("-u", run_user.pw_name)
    new_key = node.keygen()
    wait_for(lambda: new_key in keys.read_text(), 15, "the new key saved")

    # An email is answered only once it is on disk, which the run user
    # must be able to write.
    stranger = bmpeer.Identity()
    result = node.sendmail(email_text(own.address, stranger.address, "Out",
                                      "To the network"))
    assert result.returncode == 0, result.stderr
    assert stranger.address in outgoing_text(node)
    assert list((node.data / "outgoing").iterdir())

    # A message from the network lands in the maildir.
    peer = bmpeer.Peer.connect(node.port)
    peer.handshake_outgoing(node.port, peer.sock.getsockname()[1])
    now = int(time.time())
    ack = bmpeer.do_pow(bmpeer.build_ack_object(os.urandom(32), now + 900)[8:])
    msg = bmpeer.build_msg(stranger, own.pub_encryption, own.ripe,
                           b"Subject:In\nBody:From the network\n", now + 900,
                           bmpeer.frame("object", ack))
    assert peer.offer(bmpeer.do_pow(msg[8:]))
    mails = wait_for(node.mails, 60, "the delivered mail")
    assert b"From the network" in mails[0].read_bytes()
    peer.close()

    assert node.stop() == 0
    assert_owned_by(node, run_user.pw_uid, run_user.pw_gid)


@pytest.mark.parametrize("root_owned, message", [
    ("data", "Cannot write to directory {data}: Permission denied"),
    ("Maildir", "Cannot write to directory {maildir}: Permission denied"),
    ("logs", "{root}/logs/vossel.log: Permission denied"),
    ("run/vossel", "Cannot write to directory {root}/run/vossel: Permission "
     "denied"),
    # Read as empty, it would be replaced by the next key.
    ("data/keys.dat", "Cannot read {data}/keys.dat: Permission denied"),
    ("data/subscriptions.dat",
     "Cannot read {data}/subscriptions.dat: Permission denied"),
])
def test_run_user_refuses_what_it_cannot_write(user_node, run_user,
                                               root_owned, message):
    node = user_node
    # Left by an earlier daemon that ran as root.
    if root_owned.endswith(".dat"):
        node.data.mkdir(mode=0o700)
        os.chown(node.data, run_user.pw_uid, run_user.pw_gid)
        (node.root / root_owned).write_text("[BM-x]\n")
        (node.root / root_owned).chmod(0o600)
    else:
        (node.root / root_owned).mkdir(mode=0o755)
    node.log_path = node.root / "logs" / "vossel.log"
    if root_owned != "logs":
        (node.root / "logs").mkdir()
        os.chown(node.root / "logs", run_user.pw_uid, run_user.pw_gid)
    result = node.run("-u", run_user.pw_name)
    assert result.returncode == 1
    assert result.stderr.decode() == message.format(
        data=node.data, maildir=node.maildir, root=node.root) + "\n"
    assert not node.socket_path().exists()


class Exchange:
    """A sender and a receiver on loopback: the receiver listens, the
    sender peers with it and does not listen."""

    def __init__(self, make_node, name, notices=False):
        self.receiver = make_node(f"{name}-receiver").start()
        self.sender = make_node(f"{name}-sender")
        self.peer = f"127.0.0.1:{self.receiver.port}"
        # -n: the sender's maildir gets a notice per acknowledgement.
        self.notices = ["-n"] if notices else []
        self.start_sender()
        self.to_address = self.receiver.keygen("-l", "Receiver")
        self.from_address = self.sender.keygen("-l", "Sender")

    def start_sender(self):
        self.sender.start("-P", self.peer, *self.notices, listen=False)

    def send(self, subject, body):
        self.send_raw(
            email_text(self.from_address, self.to_address, subject, body))

    def send_raw(self, text):
        self.sent = getattr(self, "sent", 0) + 1
        result = self.sender.tool("vossel-sendmail", "-t", "-i",
                                  stdin=text if isinstance(text, bytes)
                                  else text.encode())
        assert result.returncode == 0, result.stderr

    def done(self):
        log = self.sender.log()
        return (len(self.receiver.mails()) >= self.sent and
                log.count("Received acknowledgement") >= self.sent)


def mail_program_emails(sender, recipient):
    """Emails as mail programs write them, made with Python's email
    package, each with the subject and body it must arrive with."""
    from email.message import EmailMessage
    from email.mime.application import MIMEApplication
    from email.mime.multipart import MIMEMultipart
    from email.mime.text import MIMEText

    def addressed(message, subject):
        message["From"] = f"Sender <{sender}@bitmessage>"
        message["To"] = f"{recipient}@bitmessage"
        message["Subject"] = subject
        return message

    policy = email.policy.SMTP
    made = []

    m = addressed(EmailMessage(policy=policy), "Alternative")
    m.set_content("The plain part.\n")
    m.add_alternative("<p>The <b>HTML</b> part.</p>\n", subtype="html")
    made.append((m, "Alternative", "The plain part.\n"))

    m = addressed(MIMEMultipart("signed", protocol="application/pgp-"
                                "signature", micalg="pgp-sha256"), "Signed")
    m.attach(MIMEText("Signed text.\n", "plain", "utf-8"))
    m.attach(MIMEApplication(b"-----BEGIN PGP SIGNATURE-----\n",
                             "pgp-signature", name="signature.asc"))
    made.append((m, "Signed", "Signed text.\n"))

    m = addressed(EmailMessage(policy=policy), "Flowed")
    m.set_content("x\n")
    m.set_payload("A wrapped \r\nparagraph.\r\n")
    m.replace_header("Content-Type", "text/plain; charset=utf-8; "
                     "format=flowed")
    made.append((m, "Flowed", "A wrapped paragraph.\n"))

    # Windows-1252 and the rest go through the same conversion; the
    # corpus of the parser's tests has them.
    for charset, subject, body in [
            ("koi8-r", "\u041f\u0440\u0438\u0432\u0435\u0442",
             "\u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440\n"),
            ("iso-8859-1", "R\u00e9sum\u00e9", "Gr\u00fc\u00dfe\n")]:
        m = addressed(email.message.Message(), "")
        del m["Subject"]
        m["Subject"] = email.header.Header(subject, charset).encode()
        m.set_payload(body.encode(charset))
        m["Content-Type"] = f"text/plain; charset={charset}"
        m["Content-Transfer-Encoding"] = "8bit"
        made.append((m, subject, body))

    return [(m.as_bytes(policy=policy), subject, body)
            for m, subject, body in made]


def test_email_goes_end_to_end_also_across_a_sender_restart(make_node):
    # Both exchanges run at once, since each waits minutes for announcements.
    plain = Exchange(make_node, "plain")
    restarted = Exchange(make_node, "restarted", notices=True)

    plain.send("Hello there", "First line\nSecond line")
    # Several at once cost no more waiting than one.
    programs = mail_program_emails(plain.from_address, plain.to_address)
    for text, _, _ in programs:
        plain.send_raw(text)
    restarted.send("Persistent", "Sent before a restart")
    # Stopped while the message is still on its way (it waits for the
    # receiver's pubkey, announced minutes after the key was made).
    assert restarted.sender.stop() == 0
    assert restarted.to_address in outgoing_text(restarted.sender)
    restarted.start_sender()

    wait_for(lambda: plain.done() and restarted.done(), EXCHANGE_TIMEOUT,
             "delivery and acknowledgement; logs: "
             f"{plain.sender.log()[-600:]!r} {restarted.sender.log()[-600:]!r}",
             interval=1)

    # The restarted sender read the subject back from its data directory,
    # so its notice still names it; the other one, without -n, gets none.
    wait_for(lambda: restarted.sender.mails(), 30, "the delivery notice")
    texts = [path.read_bytes() for path in restarted.sender.mails()]
    notices = [email.message_from_bytes(text, policy=email.policy.default)
               for text in texts]
    assert [n["Subject"] for n in notices] == \
        [f"Delivered: Persistent to {restarted.to_address}@bitmessage"], texts
    assert "In-Reply-To" not in notices[0]
    assert plain.sender.mails() == []

    for exchange, expected in [
            (plain, [("Hello there", "First line\nSecond line\n")] +
             [(subject, body) for _, subject, body in programs]),
            (restarted, [("Persistent", "Sent before a restart\n")])]:
        files = exchange.receiver.mails()
        assert len(files) == len(expected)
        got = []
        for path in files:
            message = email.message_from_bytes(path.read_bytes(),
                                               policy=email.policy.default)
            assert exchange.from_address in message["From"]
            assert exchange.to_address in message["To"]
            got.append((message["Subject"],
                        message.get_content().replace("\r\n", "\n")))
        assert sorted(got) == sorted(expected)
        assert exchange.receiver.stop() == 0
        assert exchange.sender.stop() == 0
        # Acknowledged messages are forgotten.
        assert exchange.to_address not in outgoing_text(exchange.sender)
