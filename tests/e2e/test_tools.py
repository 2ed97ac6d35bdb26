"""vossel-sendmail and vossel-keygen against a scripted control server."""

import os
import socket
import struct
import subprocess
import tempfile
import threading

import pytest

from bmpeer import var_int, var_str
from conftest import program_env

VOSSEL = os.environ["VOSSEL"]

KEYGEN_USAGE = """\
vossel-keygen - Version 0.7
Adds a new private key to a running vossel instance
usage: vossel-keygen [options]...
 -h                    Show this help message
 -z                    Spend a bit of extra time to generate
                       a shorter address.
 -l <label>            Specify a label for the address.
 -s <stream>           Specify which stream version to use.
 -v <version>          Specify which key version to generate.
                       Defaults to the latest version.
 -d <POW factor>       Difficulty factor for the POW calculation
                       required to send messages to the key.
                       Default 2.
 -D <POW factor>       Difficulty factor for the POW calculation
                       for short messages. Default 1.
 -Z <zeroes>           Specify an exact number of zeroes to
                       require at the start of the address.
 -V, --version         Show the program's name and version.
"""

ADDRESS = "BM-2cWy7cvHoq3f1rYMerRJp8PT653jjSuEdY"


def frame(name, request_id, payload):
    return (name.encode().ljust(12, b"\0") + struct.pack(">II", request_id,
                                                         len(payload))
            + payload)


def response(status, detail=b"", request_id=0):
    return frame("response", request_id, struct.pack(">I", status) + detail)


def keygen_detail(address=ADDRESS):
    return var_int(4) + var_int(1) + bytes(20) + var_str(address.encode())


class FakeServer:
    """Answers one connection after another with the next of the replies:
    reads until the client's end of stream, keeping any descriptors passed,
    then writes the reply and closes. What each connection sent is in
    `sent`; `received` is all of it."""

    def __init__(self, path, reply, *more_replies):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self.replies = [reply, *more_replies]
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(len(self.replies))
        self.sock.settimeout(20)
        self.sent = []
        self.fd_data = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    @property
    def received(self):
        return b"".join(self.sent)

    def serve(self):
        for reply in self.replies:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(20)
                received = b""
                while True:
                    data, fds, _, _ = socket.recv_fds(conn, 4096, 8)
                    for fd in fds:
                        with os.fdopen(fd, "rb") as f:
                            self.fd_data.append(f.read())
                    if not data:
                        break
                    received += data
                self.sent.append(received)
                conn.sendall(reply)

    def close(self):
        self.thread.join(timeout=20)
        self.sock.close()


@pytest.fixture
def env():
    with tempfile.TemporaryDirectory() as tmp:
        run = os.path.join(tmp, "run")
        yield program_env(tmp, os.path.join(tmp, "data"), run,
                          SOCKET=os.path.join(run, "vossel", "vossel-ipc"))


def tool(name, args, env, stdin=b""):
    return subprocess.run([name] + args, executable=VOSSEL, env=env,
                          input=stdin, capture_output=True, timeout=30)


OTHER = "BM-2cV9RshwouuVKWLBoyH5cghj3kMfw5G7BJ"


@pytest.mark.parametrize(
    "args, command",
    [
        # Without recipient arguments, -t or not, the headers name them,
        # in the command that every daemon knows.
        ([], b"email" + bytes(15)),
        (["-t", "-i", "-oem", "--"], b"email" + bytes(15)),
        # mutt and neomutt: every recipient, Bcc too, after "--".
        (["-oem", "-oi", "--", ADDRESS + "@bitmessage", OTHER + "@bitmessage"],
         frame("email-to", 0, b"\0" + var_int(2) + var_str(ADDRESS.encode())
               + var_str(OTHER.encode()))),
        # s-nail and mailx, with the other usual options; an argument may
        # be a list, with names and the domain in any case.
        (["-i", "-f", ADDRESS, "-F", "Me", "-bm", "-odi", "-t",
          f"Bob <{OTHER}@BITMESSAGE>, friends:;"],
         frame("email-to", 0, b"\1" + var_int(1)
               + var_str(OTHER.encode()))),
        # broadcast@bitmessage, in any case, is a flag and no address; on
        # its own it is a recipient all the same.
        (["--", "broadcast@bitmessage"],
         frame("email-to", 0, b"\2" + var_int(0))),
        (["-t", "Subscribers <Broadcast@BITMESSAGE>", OTHER + "@bitmessage",
          "broadcast@bitmessage"],
         frame("email-to", 0, b"\3" + var_int(1)
               + var_str(OTHER.encode()))),
    ],
)
def test_sendmail_passes_stdin_and_recipient_arguments(env, args, command):
    server = FakeServer(env["SOCKET"], response(0))
    email = b"From: a@bitmessage\nTo: b@bitmessage\n\nhello\n"
    result = tool("vossel-sendmail", args, env, email)
    server.close()
    assert result.returncode == 0
    assert result.stdout == b""
    assert result.stderr == b""
    assert server.received == command
    assert server.fd_data == [email]


@pytest.mark.parametrize(
    "args, message",
    [
        (["someone@example.org"], 'invalid recipient "someone@example.org": '
         "The email addresses must be of the form <address>@bitmessage"),
        (["--", ADDRESS + "@bitmessage", "BM-2cX@bitmessage"],
         'invalid recipient "BM-2cX@bitmessage": The Bitmessage address in '
         "the email address is invalid"),
        (["-x"], 'invalid option "-x"'),
        (["-bs"], 'invalid option "-bs"'),
        (["-oQ/var/spool"], 'invalid option "-oQ/var/spool"'),
        (["-f"], 'option "-f" needs an argument'),
    ],
)
def test_sendmail_refuses_bad_arguments(env, args, message):
    # No daemon listens: the refusal comes before connecting.
    result = tool("vossel-sendmail", args, env, b"Subject: x\n\n")
    assert result.returncode == 1
    assert result.stderr.decode() == message + "\n"


@pytest.mark.parametrize(
    "recipient, refusal, cannot",
    [
        (ADDRESS + "@bitmessage", "Unknown command \u201cemail-to\u201d",
         "take recipients from its arguments"),
        ("broadcast@bitmessage", "Unknown command \u201cemail-to\u201d",
         "take recipients from its arguments"),
        # A daemon that knows the command but not the broadcast flag.
        ("broadcast@bitmessage", "The email-to command is invalid",
         "broadcast"),
    ],
)
def test_sendmail_says_when_the_daemon_is_too_old(env, recipient, refusal,
                                                  cannot):
    server = FakeServer(env["SOCKET"], response(2, refusal.encode()))
    result = tool("vossel-sendmail", [recipient], env, b"Subject: x\n\n")
    server.close()
    assert result.returncode == 1
    assert result.stderr.decode() == (
        f"command failed: {refusal} (the running vossel daemon is older than "
        f"vossel-sendmail and cannot {cannot}: restart it)\n")


@pytest.mark.parametrize(
    "reply, message",
    [
        (response(4, b"Error parsing email: Missing From header"),
         "command failed: Error parsing email: Missing From header"),
        # Another id and another name are skipped; then nothing matches.
        (response(0, request_id=1) + frame("other", 0, b"xyzw"),
         "No response received from IPC socket"),
        (b"", "No response received from IPC socket"),
        (response(0) + response(0),
         "Invalid response command received from IPC connection"),
        (frame("response", 0, b"\0\0"),
         "Invalid response command received from IPC connection"),
        (b"bad\0name\0\0\0\0" + bytes(8),
         "Invalid data received from IPC connection"),
        (response(0)[:10],
         "Invalid data received from IPC socket: "
         "the stream ended inside a frame"),
    ],
)
def test_sendmail_reports_bad_responses(env, reply, message):
    server = FakeServer(env["SOCKET"], reply)
    result = tool("vossel-sendmail", [], env, b"Subject: x\n\n")
    server.close()
    assert result.returncode == 1
    assert result.stderr.decode() == message + "\n"


@pytest.mark.parametrize("name, args", [("vossel-sendmail", []),
                                        ("vossel-keygen", []),
                                        ("vossel-mailq", []),
                                        ("vossel-sendmail", ["-bp"])])
def test_no_daemon(env, name, args):
    result = tool(name, args, env)
    assert result.returncode == 1
    assert result.stderr.decode() == (
        "The vossel daemon is not running or not reachable: cannot connect "
        f"to {env['SOCKET']}: No such file or directory\n")


@pytest.mark.parametrize(
    "args, payload",
    [
        ([], b"\0\x01\0\0\0\0"),
        (["-d", "3", "-D", "0"], var_int(0) + var_int(1) + var_int(3000)
         + var_int(0) + b"\0\0"),
        (["-Z", "255", "-l", "work", "-p"],
         b"\0\x01\0\0\xff" + var_str(b"work")),
        (["-d", "2147483", "-D", "1"], b"\0\x01" + var_int(2147483000)
         + var_int(1000) + b"\0\0"),
        (["-z", "-v", "3", "-s", "2", "-l", "a", "-l", "b"],
         b"\x03\x02\0\0\x02" + var_str(b"b")),
        (["-Z", "1", "-z"], b"\0\x01\0\0\x02\0"),
        (["-v", "-1"], var_int(2**64 - 1) + b"\x01\0\0\0\0"),
        (["-v", "junk", "-s", " 7x"], b"\0\x07\0\0\0\0"),
    ],
)
def test_keygen_sends_options_and_prints_address(env, args, payload):
    server = FakeServer(env["SOCKET"], response(0, keygen_detail()))
    result = tool("vossel-keygen", args, env)
    server.close()
    assert result.stderr == b""
    assert result.returncode == 0
    assert result.stdout.decode() == ADDRESS + "\n"
    assert server.received == frame("keygen", 0, payload)
    assert server.fd_data == []


@pytest.mark.parametrize(
    "args, message",
    [
        # Each of these used to arrive as another value: -1000, 704
        # (below the network's minimum) and 0 zeroes.
        (["-d", "-1"], 'invalid value "-1" for -d: it must be from 0 to '
         '2147483'),
        (["-d", "4294968"], 'invalid value "4294968" for -d: it must be from '
         '0 to 2147483'),
        (["-D", "99999999999"], 'invalid value "99999999999" for -D: it must '
         'be from 0 to 2147483'),
        (["-Z", "256"], 'invalid value "256" for -Z: it must be from 0 to '
         '255'),
    ],
)
def test_keygen_refuses_values_out_of_range(env, args, message):
    # No daemon listens: a tool that got as far as connecting would say so.
    result = tool("vossel-keygen", args, env)
    assert result.returncode == 1
    assert result.stdout == b""
    assert result.stderr.decode() == message + "\n"


@pytest.mark.parametrize(
    "stdin, message",
    [
        ("closed", "Cannot read the email: standard input is closed"),
        ("write-only",
         "Cannot read the email: standard input is not open for reading"),
    ],
)
def test_sendmail_refuses_unreadable_stdin(env, tmp_path, stdin, message):
    # As above, no daemon: the refusal comes before connecting.
    if stdin == "closed":
        result = subprocess.run(
            ["vossel-sendmail"], executable=VOSSEL, env=env,
            preexec_fn=lambda: os.close(0), capture_output=True, timeout=30)
    else:
        with open(tmp_path / "out", "wb") as f:
            result = subprocess.run(["vossel-sendmail"], executable=VOSSEL,
                                    env=env, stdin=f, capture_output=True,
                                    timeout=30)
    assert result.returncode == 1
    assert result.stderr.decode() == message + "\n"


@pytest.mark.parametrize(
    "detail",
    [b"", var_int(4) + var_int(1) + bytes(19),
     var_int(4) + var_int(1) + bytes(20) + b"\x05abc"],
)
def test_keygen_undecodable_response(env, detail):
    server = FakeServer(env["SOCKET"], response(0, detail))
    result = tool("vossel-keygen", [], env)
    server.close()
    assert result.returncode == 1
    assert result.stdout == b""
    assert result.stderr == b"The IPC response is invalid\n"


def test_keygen_refused_by_daemon(env):
    server = FakeServer(
        env["SOCKET"],
        response(6, b"The requested number of zeroes is not supported"))
    result = tool("vossel-keygen", ["-Z", "3"], env)
    server.close()
    assert result.returncode == 1
    assert result.stderr.decode() == (
        "command failed: The requested number of zeroes is not supported\n")


@pytest.mark.parametrize(
    "args, out, err",
    [
        (["-h"], KEYGEN_USAGE, ""),
        (["-l", "x", "-h"], KEYGEN_USAGE, ""),
        (["-x"], "", "invalid option 'x'\n"),
        (["-l"], "", "invalid option 'l'\n"),
        (["abc"], "", 'unexpected argument "abc"\n'),
        (["--", "abc"], "", 'unexpected argument "abc"\n'),
    ],
)
def test_keygen_command_line(env, args, out, err):
    result = tool("vossel-keygen", args, env)
    assert result.returncode == 1
    assert result.stdout.decode() == out
    assert result.stderr.decode() == err


def queue_entry(id, recipient, subject, size, state, last, next):
    return (var_int(id) + var_str(recipient.encode()) + var_str(subject)
            + var_int(size) + var_int(state) + var_int(last) + var_int(next))


QUEUE = (queue_entry(3, ADDRESS, b"Hello", 26, 0, 0, 0)
         + queue_entry(3, OTHER, b"Hello", 26, 1, 0, 0)
         # 2026-12-19T01:00:00Z, resent seven days later.
         + queue_entry(0x1f, OTHER, b"Tab\there\x1b[2J", 1234, 2,
                       1797642000, 1797642000 + 604800))

QUEUE_TEXT = f"""\
0000000000000003  {ADDRESS}@bitmessage  26 bytes
  Subject: Hello
  State: waiting for the recipient's public key
  Last sent: never
  Next send: once the public key arrives
0000000000000003  {OTHER}@bitmessage  26 bytes
  Subject: Hello
  State: computing the proof of work
  Last sent: never
  Next send: once the proof of work is done
000000000000001f  {OTHER}@bitmessage  1234 bytes
  Subject: Tab?here?[2J
  State: sent, waiting for the acknowledgement
  Last sent: 2026-12-19T01:00:00Z
  Next send: 2026-12-26T01:00:00Z
"""


@pytest.mark.parametrize("name, args", [("vossel-mailq", []),
                                        ("vossel-sendmail", ["-bp"]),
                                        ("vossel-sendmail", ["-bp", "-t"])])
@pytest.mark.parametrize("detail, out", [(QUEUE, QUEUE_TEXT),
                                         (b"", "Mail queue is empty\n")])
def test_queue_listing(env, name, args, detail, out):
    server = FakeServer(env["SOCKET"], response(0, detail))
    # Standard input is not read: the listing works without one.
    result = subprocess.run([name] + args, executable=VOSSEL, env=env,
                            stdin=subprocess.DEVNULL, capture_output=True,
                            timeout=30)
    server.close()
    assert server.received == frame("queue", 0, b"")
    assert server.fd_data == []
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout.decode() == out


@pytest.mark.parametrize(
    "reply, message",
    [
        (response(0, QUEUE[:-1]), "The IPC response is invalid"),
        (response(2, "Unknown command \u201cqueue\u201d".encode()),
         "command failed: Unknown command \u201cqueue\u201d (the running "
         "vossel daemon is older than vossel-mailq and cannot list its "
         "queue: restart it)"),
    ],
)
def test_queue_listing_failures(env, reply, message):
    server = FakeServer(env["SOCKET"], reply)
    result = tool("vossel-mailq", [], env)
    server.close()
    assert result.returncode == 1
    assert result.stdout == b""
    assert result.stderr.decode() == message + "\n"


@pytest.mark.parametrize("args, message", [(["-x"], 'invalid option "-x"'),
                                           (["--all"], 'invalid option "--"'),
                                           (["q"], 'unexpected argument "q"')])
def test_mailq_refuses_bad_arguments(env, args, message):
    result = tool("vossel-mailq", args, env)
    assert result.returncode == 1
    assert result.stderr.decode() == message + "\n"
