"""tools/check-tree on small trees: each check passes a sound one and fails,
naming the file and the rule, on one with the fault it exists for."""

import json
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

TOP = Path(__file__).resolve().parents[2]
CHECK_TREE = TOP / "tools" / "check-tree"

MAP = """# Map

Layers, lowest first: `low` < `high`

| Subsystem | Layer | Files | What they hold |
|---|---|---|---|
| 1 Core | `low` | `vsl-a`, `vsl-b` | the base |
| 2 Top | `high` | `vsl-c`, `main` | the users |
"""

SOUND = {
    "vsl-a.h": "",
    "vsl-a.cc": '#include "vsl-a.h"\n',
    "vsl-b.h": '#include "vsl-a.h"\n',
    "vsl-b.cc": '#include "vsl-b.h"\n#include "vsl-a.h"\n',
    "vsl-c.h": '#include "vsl-b.h"\n',
    "vsl-c.cc": '#include "vsl-c.h"\n#include "vsl-a.h"\n',
    "main.cc": '#include "vsl-c.h"\n',
}


def run(top, *args):
    result = subprocess.run(
        [sys.executable, str(CHECK_TREE), "--top", str(top), *args],
        capture_output=True, text=True, timeout=120)
    return result.returncode, result.stdout + result.stderr


def make_tree(root, files, map_text=MAP):
    (root / "src").mkdir()
    for name, text in files.items():
        path = root / name if "/" in name else root / "src" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    (root / "HACKING.md").write_text(map_text)
    return root


def test_includes_pass_a_sound_tree(tmp_path):
    status, output = run(make_tree(tmp_path, SOUND), "includes")
    assert status == 0, output
    assert "4 components in 2 layers" in output


@pytest.mark.parametrize("change, map_text, expected", [
    # A low component including a high one.
    ({"vsl-a.cc": '#include "vsl-a.h"\n#include "vsl-c.h"\n'}, MAP,
     ['src/vsl-a.cc:2: #include "vsl-c.h" goes up: vsl-a (layer low)',
      "vsl-c is in layer high"]),
    # Two components of one layer including each other.
    ({"vsl-a.cc": '#include "vsl-a.h"\n#include "vsl-b.h"\n'}, MAP,
     ["include cycle vsl-a -> vsl-b -> vsl-a",
      'src/vsl-a.cc:2 includes "vsl-b.h"',
      'includes "vsl-a.h"']),
    # A component of src/ that the map does not list.
    ({"vsl-d.h": ""}, MAP,
     ["src/vsl-d: component vsl-d is not in the map of HACKING.md"]),
    # A header that is not there.
    ({"vsl-c.cc": '#include "vsl-c.h"\n#include "vsl-gone.h"\n'}, MAP,
     ['src/vsl-c.cc:2: includes "vsl-gone.h", which is no header of src/']),
    # The map listing what src/ does not have.
    ({}, MAP.replace("`vsl-c`, `main`", "`vsl-c`, `main`, `vsl-e`"),
     ["HACKING.md: vsl-e is in the map but not in src/"]),
    # A component in two rows.
    ({}, MAP.replace("`vsl-c`, `main`", "`vsl-c`, `main`, `vsl-a`"),
     ["HACKING.md:8: vsl-a is listed twice"]),
    # A row under a layer the order does not name.
    ({}, MAP.replace("| 2 Top | `high` |", "| 2 Top | `top` |"),
     ["HACKING.md:8: layer 'top' is not in the layer order"]),
    # No layer order at all.
    ({}, MAP.replace("Layers, lowest first:", "Layers:"),
     ["HACKING.md: no line \"Layers, lowest first:"]),
])
def test_includes_name_each_fault(tmp_path, change, map_text, expected):
    status, output = run(make_tree(tmp_path, {**SOUND, **change}, map_text),
                         "includes")
    assert status == 1, output
    for text in expected:
        assert text in output


def test_names_fail_on_what_the_code_no_longer_has(tmp_path):
    page = MAP + ("\nThe object goes `socket_cb` → `handle_read` → "
                  "`vsl_connection_emit`, under `VSL_OLD_LIMIT`; "
                  "`vsl_<record>_new`, `vsl_` and `low` are no names.\n")
    files = {**SOUND,
             "vsl-a.cc": "void socket_cb() {}\nvoid handle_read() {}\n",
             "tests/vsl-a-test.cc": "// VSL_OLD_LIMIT\n"}
    status, output = run(make_tree(tmp_path, files, page), "names")
    assert status == 1, output
    assert ("HACKING.md:10: `vsl_connection_emit` is in no file of src/ or "
            "tests/") in output
    assert "1 name(s) of HACKING.md not found" in output
    for word in ("socket_cb", "handle_read", "VSL_OLD_LIMIT", "<record>"):
        assert word not in output


def compile_commands(root, compiler):
    util = root / "src" / "vsl-util.cc"
    util.write_text("")
    entries = [{
        "directory": str(root),
        "command": f"{compiler} -std=c++20 -Wall -Wextra -Werror "
                   f"-MD -MT x.o -MF x.o.d -o x.o -c {util}",
        "file": str(util),
    }]
    path = root / "compile_commands.json"
    path.write_text(json.dumps(entries))
    return str(path)


def test_headers_fail_on_those_that_do_not_compile_alone(tmp_path):
    compiler = shutil.which("c++") or shutil.which("g++")
    if not compiler:
        pytest.skip("no C++ compiler")
    make_tree(tmp_path, {
        "vsl-good.h": "#ifndef VSL_GOOD_H\n#define VSL_GOOD_H\n"
                      "#include <string>\n"
                      "struct vsl_good {\n        std::string name;\n};\n"
                      "#endif\n",
        # Uses what it does not include.
        "vsl-needy.h": "#ifndef VSL_NEEDY_H\n#define VSL_NEEDY_H\n"
                       "struct vsl_needy {\n        std::string name;\n};\n"
                       "#endif\n",
        # No guard: a second inclusion redefines the record.
        "vsl-unguarded.h": "struct vsl_unguarded {\n        int n;\n};\n",
    })
    commands = compile_commands(tmp_path, compiler)

    status, output = run(tmp_path, "headers", "--compile-commands", commands)

    assert status == 1, output
    assert "src/vsl-needy.h: does not compile on its own" in output
    assert "vsl-needy.h:4:" in output  # the compiler's own message
    assert "src/vsl-unguarded.h: does not compile on its own" in output
    assert "vsl-good.h" not in output
    assert "2 of 3 headers do not compile on their own" in output

    (tmp_path / "src" / "vsl-needy.h").unlink()
    (tmp_path / "src" / "vsl-unguarded.h").unlink()
    status, output = run(tmp_path, "headers", "--compile-commands", commands)
    assert status == 0, output


CLANG_FORMAT = shutil.which("clang-format-14")


@pytest.mark.skipif(not CLANG_FORMAT, reason="clang-format-14 is missing")
def test_format_fails_on_unformatted_files(tmp_path):
    shutil.copy(TOP / ".clang-format", tmp_path / ".clang-format")
    messy = "int  vsl_x( int a ){return a;}\n"
    tidy = subprocess.run(
        [CLANG_FORMAT, f"--style=file:{tmp_path / '.clang-format'}",
         "--assume-filename=x.cc"], input=messy, capture_output=True,
        text=True, check=True).stdout
    make_tree(tmp_path, {"vsl-x.cc": messy, "vsl-x.h": tidy,
                         "tests/vsl-x-test.cc": tidy,
                         "tests/fuzz/fuzz-x.cc": messy})

    status, output = run(tmp_path, "format")

    assert status == 1, output
    assert "src/vsl-x.cc:1:" in output
    assert "tests/fuzz/fuzz-x.cc:1:" in output
    assert ("2 file(s) not formatted as .clang-format says; fix with: "
            "clang-format-14 -i src/vsl-x.cc tests/fuzz/fuzz-x.cc") in output
    assert "vsl-x.h" not in output and "vsl-x-test.cc" not in output

    (tmp_path / "src" / "vsl-x.cc").write_text(tidy)
    (tmp_path / "tests" / "fuzz" / "fuzz-x.cc").write_text(tidy)
    status, output = run(tmp_path, "format")
    assert status == 0, output


def test_format_skips_without_clang_format(tmp_path):
    make_tree(tmp_path, SOUND)
    status, output = run(tmp_path, "format", "--clang-format",
                         "no-such-clang-format")
    assert status == 77, output
    assert "no-such-clang-format is not installed" in output
