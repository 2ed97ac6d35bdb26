"""Fixtures of the tests of what is installed: the manual pages, the
service files, the install itself and the Debian package.

They run against a configured build tree (VSL_BUILD_DIR) of the source tree
(VSL_SOURCE_DIR), both set by CTest.
"""

import os
import pathlib
import shutil
import subprocess

import pytest

SOURCE_DIR = pathlib.Path(
    os.environ.get("VSL_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
BUILD_DIR = pathlib.Path(
    os.environ.get("VSL_BUILD_DIR", SOURCE_DIR / "build" / "normal"))

MAN_PAGES = ["vossel.8", "vossel-sendmail.8", "vossel-keygen.1",
             "vossel-mailq.1", "vossel-subscribe.1", "vossel-chan.1"]
# The tools: links to the one executable, which picks the program by name.
TOOLS = ["vossel-sendmail", "vossel-keygen", "vossel-mailq",
         "vossel-subscribe", "vossel-chan"]


def run(args, **kwargs):
    """Runs a command with a time limit, returning its completed process
    with the output as text."""
    kwargs.setdefault("timeout", 300)
    return subprocess.run(args, capture_output=True, text=True, **kwargs)


def need_program(name):
    path = shutil.which(name)
    if not path:
        pytest.skip(f"{name} is not installed")
    return path


def cmake_install(destdir, prefix, env=None):
    """Installs the build tree below destdir for prefix; returns the
    paths the install manifest lists."""
    full_env = dict(os.environ, **(env or {}))
    full_env.pop("DESTDIR", None)
    if destdir is not None:
        full_env["DESTDIR"] = str(destdir)
    result = run(["cmake", "--install", str(BUILD_DIR), "--prefix",
                  str(prefix)], env=full_env)
    assert result.returncode == 0, result.stdout + result.stderr
    manifest = BUILD_DIR / "install_manifest.txt"
    return manifest.read_text().splitlines()


def installed_paths(root):
    """Every file and link below root, as absolute paths without root."""
    found = set()
    for dirpath, dirnames, filenames in os.walk(root):
        for name in filenames + [d for d in dirnames
                                 if os.path.islink(os.path.join(dirpath, d))]:
            path = os.path.join(dirpath, name)
            found.add("/" + os.path.relpath(path, root))
    return found


def verify_unit(unit, user, home):
    """Runs systemd-analyze verify on a unit file; returns the completed
    process. No running systemd is needed, also not as root."""
    analyze = need_program("systemd-analyze")
    runtime = home / "runtime"
    runtime.mkdir(mode=0o700, exist_ok=True)
    env = dict(os.environ, HOME=str(home), XDG_RUNTIME_DIR=str(runtime),
               SYSTEMD_LOG_LEVEL="notice")
    env.pop("XDG_CONFIG_HOME", None)
    env.pop("XDG_DATA_HOME", None)
    args = [analyze]
    if user:
        args.append("--user")
    return run(args + ["verify", "--man=no", str(unit)], env=env, cwd=home)
