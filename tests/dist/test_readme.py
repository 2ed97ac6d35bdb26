"""The README's "Running as a service", as written: its install command,
the unit it names and the command line it says the unit runs."""

import os
import pathlib
import re
import shlex
import signal
import subprocess
import time

from conftest import BUILD_DIR, SOURCE_DIR, cmake_install, run, verify_unit


def section():
    text = (SOURCE_DIR / "README.md").read_text()
    start = text.index("## Running as a service\n")
    end = text.index("\n## ", start + 1)
    return text[start:end]


def unit_command(unit, home):
    """The ExecStartPre and ExecStart of a user unit, with %h expanded."""
    text = unit.read_text().replace("%h", str(home))
    pre = re.search(r"^ExecStartPre=\+(.*)$", text, re.M).group(1)
    start = re.search(r"^ExecStart=(.*)$", text, re.M).group(1)
    return shlex.split(pre), shlex.split(start)


def test_install_gives_the_user_unit_the_readme_describes(tmp_path):
    readme = section()
    install = next(line.strip() for line in readme.splitlines()
                   if line.strip().startswith("cmake --install"))
    words = shlex.split(install)
    assert words[2] == "build/release" and words[3:] == ["--prefix",
                                                           "~/.local"]
    home = tmp_path / "home"
    home.mkdir()
    cmake_install(None, home / ".local")

    unit = home / ".local/share/systemd/user/vossel.service"
    assert "`~/.local/share/systemd/user/vossel.service`" in readme
    result = verify_unit(unit, True, home)
    assert result.returncode == 0 and not result.stderr, \
        result.stdout + result.stderr

    _, start = unit_command(unit, home)
    described = re.search(r"starts `(vossel -D[^`]*)`", readme, re.S).group(1)
    described = shlex.split(described.replace("~", str(home)))
    assert start == [str(home / ".local/bin/vossel")] + described[1:]

    man = run(["man", "-w", "vossel"],
              env={"MANPATH": str(home / ".local/share/man"),
                   "PATH": os.environ["PATH"]})
    assert man.stdout.strip().startswith(str(home)), man.stdout + man.stderr


def test_user_unit_command_line_runs_the_daemon(tmp_path):
    # What systemd does for the unit: make the directories of ExecStartPre
    # and the RuntimeDirectory, then run ExecStart. The test's daemon keeps
    # off the network (no listening, no bootstrap).
    home = tmp_path / "home"
    home.mkdir()
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    (runtime / "vossel").mkdir(mode=0o700)
    text = (SOURCE_DIR / "dist/vossel-user.service.in").read_text()
    text = text.replace("@VSL_INSTALL_FULL_BINDIR@", str(BUILD_DIR))
    unit = tmp_path / "vossel.service"
    unit.write_text(text)
    pre, start = unit_command(unit, home)
    assert run(pre).returncode == 0
    env = {"HOME": str(home), "XDG_RUNTIME_DIR": str(runtime),
           "PATH": os.environ["PATH"]}
    daemon = subprocess.Popen(start + ["-i", "-b", "-B"], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
    try:
        socket = runtime / "vossel/vossel-ipc"
        deadline = time.monotonic() + 30
        while not socket.exists() and daemon.poll() is None and \
                time.monotonic() < deadline:
            time.sleep(0.05)
        assert socket.exists(), daemon.communicate(timeout=10)
        keygen = run([str(BUILD_DIR / "vossel-keygen"), "-l", "unit"],
                     env=env, timeout=120)
        assert keygen.returncode == 0 and keygen.stdout.startswith("BM-"), \
            keygen.stderr
    finally:
        daemon.send_signal(signal.SIGTERM)
        out, err = daemon.communicate(timeout=60)
    assert daemon.returncode == 0, err
    data = home / ".local/share/vossel"
    assert (data / "keys.dat").exists()
    assert "Exiting..." in (data / "vossel.log").read_text()
    for directory in [data, home / ".maildir"]:
        assert directory.stat().st_mode & 0o777 == 0o700
