"""cmake --install: what it installs, what its manifest lists, and the
service files it installs, checked as systemd and logrotate read them."""

import os
import pathlib
import re
import shlex
import subprocess

import pytest

from conftest import (MAN_PAGES, TOOLS, cmake_install, installed_paths,
                      need_program, run, verify_unit)

PREFIX = "/usr"
SYSTEM_UNIT = "/usr/lib/systemd/system/vossel.service"
USER_UNIT = "/usr/lib/systemd/user/vossel.service"
LOGROTATE = "/etc/logrotate.d/vossel"


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    root = tmp_path_factory.mktemp("destdir")
    return root, cmake_install(root, PREFIX)


def test_manifest_lists_every_installed_file_and_link(installed):
    root, manifest = installed
    assert sorted(manifest) == sorted(installed_paths(root))
    for tool in TOOLS:
        link = root / "usr/bin" / tool
        assert link.is_symlink() and os.readlink(link) == "vossel"
    expected = {f"/usr/share/man/man{p[-1]}/{p}.gz" for p in MAN_PAGES}
    expected |= {SYSTEM_UNIT, USER_UNIT, LOGROTATE,
                 "/usr/lib/sysusers.d/vossel.conf",
                 "/usr/lib/tmpfiles.d/vossel.conf",
                 "/usr/share/doc/vossel/copyright"}
    assert expected <= set(manifest)


def test_removing_what_the_manifest_lists_leaves_no_file(installed,
                                                          tmp_path):
    root, manifest = installed
    copy = tmp_path / "copy"
    subprocess.run(["cp", "-a", str(root), str(copy)], check=True)
    for path in manifest:
        (copy / path.lstrip("/")).unlink()
    assert installed_paths(copy) == set()


def unit_settings(path):
    """The unit file's settings as (key, value) pairs in file order."""
    settings = []
    for line in pathlib.Path(path).read_text().splitlines():
        if "=" in line and not line.startswith(("#", "[")):
            key, value = line.split("=", 1)
            settings.append((key, value))
    return settings


def relocated_unit(root, unit, tmp_path, user):
    """A copy of an installed unit whose ExecStart names the executable
    where the test installed it; it is otherwise the installed file."""
    text = (root / unit.lstrip("/")).read_text()
    exec_start = re.search(r"^ExecStart=(\S+)", text, re.M).group(1)
    assert exec_start == f"{PREFIX}/bin/vossel"
    text = text.replace(f"ExecStart={exec_start}",
                        f"ExecStart={root}{exec_start}")
    directory = tmp_path / ("user" if user else "system")
    directory.mkdir()
    copy = directory / "vossel.service"
    copy.write_text(text)
    return copy


@pytest.mark.parametrize("unit,user", [(SYSTEM_UNIT, False), (USER_UNIT, True)])
def test_unit_verifies(installed, tmp_path, unit, user):
    root, _ = installed
    copy = relocated_unit(root, unit, tmp_path, user)
    result = verify_unit(copy, user, tmp_path)
    assert result.returncode == 0 and not result.stdout and \
        not result.stderr, result.stdout + result.stderr


def test_system_unit_keeps_its_hardening(installed, tmp_path):
    analyze = need_program("systemd-analyze")
    root, _ = installed
    copy = relocated_unit(root, SYSTEM_UNIT, tmp_path, False)
    # Exposure is 0 to 100; the unit scores about 14, a unit with no
    # hardening 96.
    result = run([analyze, "security", "--offline=yes", "--threshold=20",
                  str(copy)])
    assert result.returncode == 0, result.stdout + result.stderr


def daemon_paths(settings):
    """The data directory, maildir and log that ExecStart gives."""
    args = shlex.split(dict(settings)["ExecStart"])
    paths = {}
    for option in ("-D", "-m", "-l"):
        assert option in args, args
        paths[option] = args[args.index(option) + 1]
    return paths


def is_below(path, directory):
    return path == directory or path.startswith(directory.rstrip("/") + "/")


def test_units_let_the_daemon_write_where_they_tell_it_to(installed):
    # Under ProtectSystem=strict the daemon can write only where the unit
    # allows it; the control socket's directory follows XDG_RUNTIME_DIR.
    root, _ = installed
    system = unit_settings(root / SYSTEM_UNIT.lstrip("/"))
    values = dict(system)
    writable = [f"/var/lib/{values['StateDirectory']}",
                f"/var/log/{values['LogsDirectory']}"]
    for path in daemon_paths(system).values():
        assert any(is_below(path, d) for d in writable), path
    assert values["Environment"] == "XDG_RUNTIME_DIR=/run"
    assert values["RuntimeDirectory"] == "vossel"

    user = unit_settings(root / USER_UNIT.lstrip("/"))
    values = dict(user)
    writable = values["ReadWritePaths"].split()
    for path in daemon_paths(user).values():
        assert any(is_below(path, d) for d in writable), path
    # Made before the sandbox, which needs them to exist.
    made = shlex.split(values["ExecStartPre"])
    assert made[0] == "+/bin/mkdir" and set(writable) <= set(made)
    assert values["RuntimeDirectory"] == "vossel"


def test_logrotate_snippet_rotates_the_system_log(installed, tmp_path):
    logrotate = need_program("logrotate")
    root, _ = installed
    text = (root / LOGROTATE.lstrip("/")).read_text()
    system = dict(unit_settings(root / SYSTEM_UNIT.lstrip("/")))
    log = daemon_paths(list(system.items()))["-l"]
    assert text.startswith("#") and f"\n{log} {{" in text

    # The same snippet on a log of the test's own, as the test's user.
    logdir = tmp_path / "log"
    logdir.mkdir()
    (logdir / "vossel.log").write_text("[2026-01-01T00:00:00Z] line\n")
    user = run(["id", "-un"]).stdout.strip()
    group = run(["id", "-gn"]).stdout.strip()
    local = text.replace(log, str(logdir / "vossel.log"))
    local = local.replace("vossel vossel", f"{user} {group}")
    conf = tmp_path / "vossel"
    conf.write_text(local)
    result = run([logrotate, "-d", "-f", "-s", str(tmp_path / "state"),
                  str(conf)])
    out = result.stdout + result.stderr
    assert result.returncode == 0 and "error:" not in out, out
    assert "rotating log " + str(logdir / "vossel.log") in out
    assert "running postrotate script" in out

    script = re.search(r"postrotate\n(.*?)\n\s*endscript", text, re.S)
    assert "HUP" in script.group(1)
    result = run(["sh", "-n", "-c", script.group(1)])
    assert result.returncode == 0, result.stderr
