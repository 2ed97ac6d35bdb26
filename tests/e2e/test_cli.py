"""The executable's roles and the daemon's command line, run as a program."""

import os
import subprocess
import sys
import tempfile

import pytest

from conftest import program_env

VOSSEL = os.environ["VOSSEL"]

USAGE = """\
Vossel - a Bitmessage \u2192 maildir daemon. Version 0.7
usage: vossel [options]...
 -h                    Show this help message
 -p <port>             Specifies a port to listen on.
                       Equivalent to -a [::]:port.
 -a <address[:port]>   Add an address to listen on. Can be
                       specified multiple times. Defaults to
                       [::] to listen on port 8444
 -P <address[:port]>   Add to the list of initial peers that
                       might be connected to.
 -e                    Only connect to peers specified by -P
 -l <file>             Specify the pathname for the log file
                       Defaults to stdout.
 -d                    Fork and detach from terminal after
                       creating listen socket. (Daemonize)
 -T                    Use a local Tor server. Equivalent to
                       -r 127.0.0.1:9050 -B -i
 -r <address[:port]>   Specify a SOCKSv5 proxy to use for
                       outgoing connections.
 -u <user>             Specify a user to run as. Used to drop
                       privileges.
 -g <group>            Specify a group to run as.
 -D <datadir>          Specify an alternate location for the
                       object store. Defaults to $XDG_DATA_HOME/vossel
 -m <maildir>          Specify the maildir to save messages to.
 -L                    Allow private addresses for peers
 -b                    Don't bootstrap with default peers.
                       Useful for creating your own private
                       network. Note that this requires all
                       nodes to be trustworthy
 -B                    Don't bootstrap with DNS. Useful if
                       running under Tor.
 -i                    Don't listen for incoming connections.
 -n                    Deliver a notice into the maildir when a
                       message is acknowledged.
 -F, --list-folders    File each chan and subscription into a
                       Maildir++ folder of its own, .BM-<address>.
 -V, --version         Show the program's name and version.
"""


@pytest.fixture
def home():
    with tempfile.TemporaryDirectory() as tmp:
        yield tmp, program_env(tmp, os.path.join(tmp, "data"),
                               os.path.join(tmp, "run"))


def run(args, env, argv0=None, executable=VOSSEL):
    return subprocess.run(
        [argv0 or executable] + args,
        executable=executable,
        env=env,
        capture_output=True,
        timeout=30,
    )


@pytest.mark.parametrize("args", [["-h"], ["-d", "-b", "-h"], ["-h", "foo"]])
def test_help_prints_usage_and_fails(home, args):
    tmp, env = home
    result = run(args, env)
    assert result.returncode == 1
    assert result.stdout.decode("utf-8") == USAGE
    assert result.stderr == b""
    # Nothing is built: no data directory appears.
    assert os.listdir(tmp) == []


@pytest.mark.parametrize(
    "args, message",
    [
        (["foo"], 'unexpected argument "foo"'),
        (["--", "bar"], 'unexpected argument "bar"'),
        (["-x"], "invalid option 'x'"),
        (["-l"], "invalid option 'l'"),
        (["-r", "not-an-address"], "Invalid address: not-an-address"),
        (["-P", "192.0.2.1", "-r", "192.0.2.7:99999"],
         "Invalid address: 192.0.2.7:99999"),
    ],
)
def test_argument_errors(home, args, message):
    tmp, env = home
    result = run(args, env)
    assert result.returncode == 1
    assert result.stdout == b""
    assert result.stderr.decode("utf-8") == message + "\n"
    assert os.listdir(tmp) == []


@pytest.mark.parametrize("name", ["vossel", "vossel-sendmail",
                                  "vossel-keygen", "vossel-mailq"])
@pytest.mark.parametrize("args", [["-V"], ["--version"], ["--vers"]])
def test_version_names_the_program_and_succeeds(home, name, args):
    tmp, env = home
    # A daemon option before it changes nothing: nothing is built.
    extra = ["-d"] if name == "vossel" else []
    result = run(extra + args, env, argv0=name)
    assert result.returncode == 0
    assert result.stdout.decode() == f"{name} 0.7\n"
    assert result.stderr == b""
    assert os.listdir(tmp) == []


def test_unknown_name_names_full_path(home):
    tmp, env = home
    link = os.path.join(tmp, "vossel2")
    os.symlink(VOSSEL, link)
    result = subprocess.run([link], env=env, capture_output=True, timeout=30)
    assert result.returncode == 1
    assert result.stderr.decode("utf-8") == (
        "Unknown executable name \u201c%s\u201d\n" % link)

    # The comparison is exact: case and suffixes count.
    for name in ["Vossel", "vossel-sendmail2", "vossel.exe"]:
        result = run([], env, argv0=name)
        assert result.returncode == 1
        assert result.stderr.decode("utf-8") == (
            "Unknown executable name \u201c%s\u201d\n" % name)


def test_role_chosen_by_base_name(home):
    tmp, env = home
    link_dir = os.path.join(tmp, "bin")
    os.mkdir(link_dir)
    link = os.path.join(link_dir, "vossel")
    os.symlink(VOSSEL, link)
    result = subprocess.run([link, "-h"], env=env, capture_output=True,
                            timeout=30)
    assert result.returncode == 1
    assert result.stdout.decode("utf-8") == USAGE


def test_empty_argument_vector(home):
    tmp, env = home
    # Python refuses an empty argv, so start the program through execve.
    helper = (
        "import ctypes, os, sys\n"
        "libc = ctypes.CDLL(None, use_errno=True)\n"
        "argv = (ctypes.c_char_p * 1)(None)\n"
        "envp = (ctypes.c_char_p * 1)(None)\n"
        "libc.execve(sys.argv[1].encode(), argv, envp)\n"
        "sys.exit(127)\n"
    )
    result = subprocess.run([sys.executable, "-c", helper, VOSSEL], env=env,
                            capture_output=True, timeout=30)
    assert result.returncode == 1
    assert result.stderr.decode("utf-8") == (
        "Unknown executable name \u201c\u201d\n")
