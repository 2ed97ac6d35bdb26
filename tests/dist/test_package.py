"""The Debian package that tools/package builds: its dependencies, lintian,
and, as root, installing, running and purging it with dpkg."""

import os
import pathlib
import re
import shutil
import stat

import pytest

from conftest import SOURCE_DIR, TOOLS, need_program, run, verify_unit

# dpkg and the maintainer scripts need the administrator's directories.
ROOT_ENV = dict(os.environ, DEBIAN_FRONTEND="noninteractive",
                PATH="/usr/local/sbin:/usr/sbin:/sbin:" +
                os.environ.get("PATH", "/usr/bin:/bin"))


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    for program in ["cpack", "dpkg-deb", "dpkg-shlibdeps"]:
        need_program(program)
    build = tmp_path_factory.mktemp("package")
    result = run([str(SOURCE_DIR / "tools/package"), str(build)],
                 env=dict(os.environ, VSL_PACKAGE_JOBS="8"), timeout=900)
    assert result.returncode == 0, result.stdout + result.stderr
    return pathlib.Path(result.stdout.splitlines()[-1])


def test_package_depends_on_the_libraries_it_links(package):
    depends = run(["dpkg-deb", "-f", str(package), "Depends"]).stdout
    names = {d.split()[0] for d in depends.split(",") if d.strip()}
    assert {"libc6", "libssl3", "zlib1g", "libmsgpackc2"} <= names, depends


def test_lintian_finds_no_errors(package):
    lintian = need_program("lintian")
    result = run([lintian, "--no-cfg", str(package)], timeout=600)
    errors = [line for line in result.stdout.splitlines()
              if line.startswith("E:")]
    assert not errors and result.returncode == 0, \
        result.stdout + result.stderr


def dpkg(*args):
    result = run(["dpkg", *args], env=ROOT_ENV)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def is_installed():
    status = run(["dpkg-query", "-W", "-f=${Status}", "vossel"]).stdout
    return status.split()[-1:] not in ([], ["not-installed"])


def listed_files(listing):
    """The files and links of a dpkg -L listing, without its directories."""
    return [p for p in listing.splitlines()
            if os.path.islink(p) or os.path.isfile(p)]


def test_package_installs_runs_and_purges_cleanly(package, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("installing a package needs root")
    if is_installed() or os.path.lexists("/usr/bin/vossel"):
        pytest.skip("vossel is already installed on this host")
    had_user = run(["getent", "passwd", "vossel"]).returncode == 0

    try:
        dpkg("-i", str(package))
        files = listed_files(dpkg("-L", "vossel"))
        assert "/usr/bin/vossel" in files and \
            "/usr/lib/systemd/system/vossel.service" in files
        for tool in TOOLS:
            assert os.readlink(f"/usr/bin/{tool}") == "vossel"

        env = {"HOME": str(tmp_path), "PATH": "/usr/bin:/bin"}
        usage = run(["vossel", "-h"], env=env)
        assert usage.returncode == 1
        assert "usage: vossel [options]..." in usage.stdout.splitlines()
        version = re.search(r"Version (\S+)", usage.stdout).group(1)
        shown = run(["vossel", "--version"], env=env)
        assert shown.returncode == 0 and \
            shown.stdout == f"vossel {version}\n", shown.stdout + shown.stderr

        # The installed unit, with the installed executable.
        verified = verify_unit("/usr/lib/systemd/system/vossel.service",
                               False, tmp_path)
        assert verified.returncode == 0 and not verified.stderr, \
            verified.stdout + verified.stderr
        if shutil.which("systemd-sysusers", path=ROOT_ENV["PATH"]):
            assert run(["getent", "passwd", "vossel"]).returncode == 0
            data = os.stat("/var/lib/vossel")
            assert stat.S_IMODE(data.st_mode) == 0o700

        # Removing keeps only the configuration file; purging removes it
        # and the directories the package made.
        dpkg("-r", "vossel")
        left = [p for p in files if os.path.lexists(p)]
        assert left == ["/etc/logrotate.d/vossel"]
        dpkg("-P", "vossel")
        assert not [p for p in files if os.path.lexists(p)]
        assert not os.path.lexists("/var/log/vossel")
        assert not os.path.lexists("/var/lib/vossel")
        assert not is_installed()
    finally:
        if is_installed():
            run(["dpkg", "-P", "vossel"], env=ROOT_ENV)
        if not had_user and run(["getent", "passwd", "vossel"]).returncode == 0:
            run(["userdel", "vossel"], env=ROOT_ENV)
        if not had_user and run(["getent", "group", "vossel"]).returncode == 0:
            run(["groupdel", "vossel"], env=ROOT_ENV)

