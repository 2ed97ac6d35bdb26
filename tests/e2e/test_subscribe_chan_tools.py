"""vossel-subscribe and vossel-chan against a scripted control server, and
against a running daemon, across its restarts."""

import fcntl
import os
import pty
import select
import socket
import subprocess
import termios

import pytest

from bmpeer import encode_address, var_str
from conftest import daemon  # noqa: F401 (a fixture)
from test_tools import (ADDRESS, OTHER, FakeServer, env, frame, keygen_detail,
                        response)

VOSSEL = os.environ["VOSSEL"]

assert env and daemon  # the fixtures, imported for the tests below


def run(name, args, env, replies, stdin=b""):
    server = FakeServer(env["SOCKET"], *replies)
    result = subprocess.run([name] + args, executable=VOSSEL, env=env,
                            input=stdin, capture_output=True, timeout=30)
    server.close()
    return result, server.sent


def entry(address, text):
    return var_str(address.encode()) + var_str(text)


A = var_str(ADDRESS.encode())
B = var_str(OTHER.encode())
OK = response(0)


@pytest.mark.parametrize(
    "name, args, stdin, commands, detail, out",
    [
        ("vossel-subscribe", ["-l", "Weather", ADDRESS], b"",
         [frame("sub-add", 0, A + var_str(b"Weather"))], b"", ""),
        # The mail address a mail program shows is taken too.
        ("vossel-subscribe", [ADDRESS + "@Bitmessage", OTHER], b"",
         [frame("sub-add", 0, A + b"\0"), frame("sub-add", 0, B + b"\0")],
         b"", ""),
        ("vossel-subscribe", ["-d", ADDRESS, OTHER], b"",
         [frame("sub-remove", 0, A), frame("sub-remove", 0, B)], b"", ""),
        # Labels come from the daemon's file: control characters do not
        # reach the terminal.
        ("vossel-subscribe", [], b"", [frame("sub-list", 0, b"")],
         entry(ADDRESS, b"Weather \xc3\xa9\x1b[2J") + entry(OTHER, b""),
         f"{ADDRESS} Weather \u00e9?[2J\n{OTHER}\n"),
        ("vossel-subscribe", ["-L"], b"", [frame("sub-list", 0, b"")], b"",
         ""),
        # The first line only, without its line end.
        ("vossel-chan", ["-j"], b"general\nsecond line\n",
         [frame("chan-join", 0, var_str(b"general") + b"\0")],
         keygen_detail(ADDRESS), ADDRESS + "\n"),
        ("vossel-chan", ["-j", "-a", OTHER], b"two words\r\n",
         [frame("chan-join", 0, var_str(b"two words") + B)],
         keygen_detail(OTHER), OTHER + "\n"),
        ("vossel-chan", ["-j"], b"no line end",
         [frame("chan-join", 0, var_str(b"no line end") + b"\0")],
         keygen_detail(), ADDRESS + "\n"),
        # An empty line is the daemon's to refuse.
        ("vossel-chan", ["-j"], b"\n", [frame("chan-join", 0, b"\0\0")],
         keygen_detail(), ADDRESS + "\n"),
        ("vossel-chan", ["-d", ADDRESS], b"", [frame("chan-leave", 0, A)],
         b"", ""),
        ("vossel-chan", [], b"", [frame("chan-list", 0, b"")],
         entry(OTHER, b"general") + entry(ADDRESS, b"a b"),
         f"{OTHER} general\n{ADDRESS} a b\n"),
    ],
)
def test_tools_send_their_commands_and_print_the_answers(
        env, name, args, stdin, commands, detail, out):
    replies = [response(0, detail)] * len(commands)
    result, received = run(name, args, env, replies, stdin)
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout.decode() == out
    assert received == commands


def test_a_refused_address_does_not_stop_the_others(env):
    result, received = run(
        "vossel-subscribe", ["-d", ADDRESS, OTHER], env,
        [response(1, b"Not subscribed to " + ADDRESS.encode()), OK])
    assert received == [frame("sub-remove", 0, A), frame("sub-remove", 0, B)]
    assert result.returncode == 1
    assert result.stderr.decode() == \
        f"command failed: Not subscribed to {ADDRESS}\n"


@pytest.mark.parametrize(
    "name, args, stdin, reply, message",
    [
        ("vossel-subscribe", [ADDRESS], b"",
         response(2, "Unknown command \u201csub-add\u201d".encode()),
         "command failed: Unknown command \u201csub-add\u201d (the running "
         "vossel daemon is older than vossel-subscribe and cannot change "
         "subscriptions: restart it)"),
        ("vossel-chan", ["-j"], b"general\n",
         response(2, "Unknown command \u201cchan-join\u201d".encode()),
         "command failed: Unknown command \u201cchan-join\u201d (the running "
         "vossel daemon is older than vossel-chan and cannot join chans: "
         "restart it)"),
        ("vossel-chan", ["-j", "-a", OTHER], b"general\n",
         response(1, b"The passphrase gives another address"),
         "command failed: The passphrase gives another address"),
        ("vossel-chan", ["-j"], b"general\n", response(0, b"\x04\x01"),
         "The IPC response is invalid"),
        ("vossel-subscribe", [], b"", response(0, entry(ADDRESS, b"x")[:-1]),
         "The IPC response is invalid"),
        ("vossel-chan", ["-L"], b"", response(0, b"\x05abc"),
         "The IPC response is invalid"),
    ],
)
def test_tools_report_refusals_and_bad_answers(env, name, args, stdin, reply,
                                               message):
    result, _ = run(name, args, env, [reply], stdin)
    assert result.returncode == 1
    assert result.stdout == b""
    assert result.stderr.decode() == message + "\n"


@pytest.mark.parametrize(
    "name, args, stdin, message",
    [
        ("vossel-subscribe", ["BM-2cX"], b"", 'invalid address "BM-2cX"'),
        ("vossel-subscribe", ["-d"], b"",
         "-d needs the addresses to unsubscribe from"),
        ("vossel-subscribe", ["-L", ADDRESS], b"",
         f'unexpected argument "{ADDRESS}"'),
        ("vossel-subscribe", ["-d", "-L"], b"",
         "-d and -L cannot be used together"),
        ("vossel-subscribe", ["-l", "x", "-d", ADDRESS], b"",
         "-l labels new subscriptions: it cannot be used with -d or -L"),
        ("vossel-subscribe", ["-l"], b"", "option 'l' needs an argument"),
        ("vossel-subscribe", ["-x"], b"", "invalid option 'x'"),
        ("vossel-chan", ["--join"], b"", "invalid option '-'"),
        ("vossel-chan", ["-j", "general"], b"",
         'unexpected argument "general" (the passphrase is read from '
         'standard input)'),
        ("vossel-chan", ["-j", "-a", ADDRESS[:-1]], b"",
         f'invalid address "{ADDRESS[:-1]}"'),
        ("vossel-chan", ["-a", ADDRESS], b"",
         "-a names the address of a chan to join: it needs -j"),
        ("vossel-chan", ["-j", "-L"], b"",
         "only one of -j, -d and -L can be given"),
        ("vossel-chan", ["-d"], b"",
         "-d needs the addresses of the chans to leave"),
        ("vossel-chan", ["-j"], b"", "No passphrase on standard input"),
        ("vossel-chan", ["-j"], b"x" * 70000, "The passphrase is too long"),
    ],
)
def test_tools_refuse_bad_arguments_before_connecting(env, name, args, stdin,
                                                      message):
    # No daemon listens: a tool that got as far as connecting would say so.
    result = subprocess.run([name] + args, executable=VOSSEL, env=env,
                            input=stdin, capture_output=True, timeout=30)
    assert result.returncode == 1
    assert result.stdout == b""
    assert result.stderr.decode() == message + "\n"


def test_chan_refuses_a_closed_standard_input(env):
    result = subprocess.run(["vossel-chan", "-j"], executable=VOSSEL, env=env,
                            preexec_fn=lambda: os.close(0),
                            capture_output=True, timeout=30)
    assert result.returncode == 1
    assert result.stderr.decode() == (
        "Cannot read the passphrase: standard input is closed\n")


def read_until(fd, text, timeout=20):
    """What the terminal's other end shows, up to and with `text`."""
    seen = b""
    while text not in seen:
        ready, _, _ = select.select([fd], [], [], timeout)
        assert ready, f"timed out waiting for {text!r}; got {seen!r}"
        seen += os.read(fd, 1024)
    return seen


@pytest.mark.parametrize("interrupt", [False, True])
def test_chan_asks_a_terminal_without_echo(env, interrupt):
    server = FakeServer(env["SOCKET"], response(0, keygen_detail()))
    master, slave = pty.openpty()


    def controlling_terminal():
        # The terminal's ^C signals the tool only as its session's.
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    proc = subprocess.Popen(["vossel-chan", "-j"], executable=VOSSEL, env=env,
                            stdin=slave, stdout=subprocess.PIPE,
                            stderr=slave, preexec_fn=controlling_terminal)
    try:
        read_until(master, b"Passphrase: ")
        # Echo goes off before the prompt is answered.
        assert not termios.tcgetattr(slave)[3] & termios.ECHO
        if interrupt:
            os.write(master, b"\x03")
        else:
            os.write(master, b"secret words\n")
        out, _ = proc.communicate(timeout=20)
        os.set_blocking(master, False)
        try:
            shown = os.read(master, 4096)
        except BlockingIOError:
            shown = b""
        # However it ends, the terminal echoes again.
        assert termios.tcgetattr(slave)[3] & termios.ECHO
        assert b"secret" not in shown
        if interrupt:
            assert proc.returncode == -2
        else:
            assert proc.returncode == 0
            assert out.decode() == ADDRESS + "\n"
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(master)
        os.close(slave)
        if interrupt:
            # The tool never connected: take the server's one answer.
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.connect(env["SOCKET"])
                s.shutdown(socket.SHUT_WR)
                s.recv(4096)
        server.close()
    if interrupt:
        assert server.sent == [b""]
    else:
        assert server.sent == [
            frame("chan-join", 0, var_str(b"secret words") + b"\0")]


GENERAL = "BM-2cW67GEKkHGonXKZLCzouLLxnLym3azS8r"


def test_chans_are_joined_kept_across_restarts_and_left(daemon):
    daemon.start(listen=False)
    chan = daemon.tool("vossel-chan", ["-j", "-a", GENERAL], b"general\n")
    assert (chan.returncode, chan.stdout.decode(), chan.stderr) == \
        (0, GENERAL + "\n", b"")
    keys = (daemon.data / "keys.dat").read_text()
    assert f"[{GENERAL}]" in keys and "chan = true" in keys
    assert "[chan] general" in keys

    refused = [
        # A mistyped passphrase gives another address.
        (["-j", "-a", GENERAL], b"generak\n"),
        # A second join of the same chan.
        (["-j"], b"general\n"),
        (["-j"], b"\n"),
        (["-j"], b"x" * 1025 + b"\n"),
        (["-d", ADDRESS], b""),
    ]
    for args, stdin in refused:
        result = daemon.tool("vossel-chan", args, stdin)
        assert result.returncode == 1, (args, stdin)
        assert result.stdout == b""
        assert result.stderr.startswith(b"command failed: "), result.stderr

    daemon.stop()
    daemon.start(listen=False)
    listed = daemon.tool("vossel-chan")
    assert (listed.returncode, listed.stdout.decode()) == \
        (0, f"{GENERAL} general\n")

    left = daemon.tool("vossel-chan", ["-d", GENERAL + "@bitmessage"])
    assert (left.returncode, left.stdout, left.stderr) == (0, b"", b"")
    assert GENERAL not in (daemon.data / "keys.dat").read_text()
    assert daemon.tool("vossel-chan", ["-L"]).stdout == b""


def test_subscriptions_are_kept_across_restarts_and_removed(daemon):
    daemon.start(listen=False)
    for args in (["-l", "Weather", ADDRESS], [OTHER + "@bitmessage"]):
        result = daemon.tool("vossel-subscribe", args)
        assert (result.returncode, result.stdout, result.stderr) == \
            (0, b"", b"")
    assert f"[{ADDRESS}]" in (daemon.data / "subscriptions.dat").read_text()

    # Already subscribed, an address of no version it can follow, a label
    # on two lines: refused, each with the daemon's reason.
    for args in ([ADDRESS], [encode_address(5, 1, bytes(range(1, 21)))],
                 ["-l", "two\nlines", GENERAL]):
        result = daemon.tool("vossel-subscribe", args)
        assert result.returncode == 1, args
        assert result.stderr.startswith(b"command failed: "), result.stderr

    daemon.stop()
    daemon.start(listen=False)
    listed = daemon.tool("vossel-subscribe")
    assert (listed.returncode, listed.stdout.decode()) == \
        (0, f"{ADDRESS} Weather\n{OTHER}\n")

    result = daemon.tool("vossel-subscribe", ["-d", ADDRESS, GENERAL])
    assert result.returncode == 1
    assert result.stderr.startswith(b"command failed: ")
    assert daemon.tool("vossel-subscribe", ["-L"]).stdout.decode() == \
        OTHER + "\n"
