"""The manual pages: lint clean, and in step with the programs' own usage
texts."""

import re

import pytest

from conftest import BUILD_DIR, MAN_PAGES, need_program, run

LINTERS = {
    # -ww turns on every warning; -z formats without output.
    "groff": ["groff", "-ww", "-z", "-man"],
    "mandoc": ["mandoc", "-T", "lint", "-W", "style"],
}


@pytest.mark.parametrize("linter", sorted(LINTERS))
@pytest.mark.parametrize("page", MAN_PAGES)
def test_page_lints_without_warnings(page, linter):
    need_program(linter)
    result = run(LINTERS[linter] + [str(BUILD_DIR / "man" / page)])
    assert result.returncode == 0 and not result.stdout and \
        not result.stderr, result.stdout + result.stderr


# Options a program lists in its usage text, which its page must describe
# as an entry of its own, and the version it states, which the page's title
# must carry. At least n_options found show that the usage text was read.
@pytest.mark.parametrize("program,page,n_options",
                         [("vossel", "vossel.8", 5),
                          ("vossel-keygen", "vossel-keygen.1", 5),
                          ("vossel-subscribe", "vossel-subscribe.1", 4),
                          ("vossel-chan", "vossel-chan.1", 5)])
def test_page_describes_every_option_of_the_usage_text(program, page,
                                                       n_options, tmp_path):
    result = run([str(BUILD_DIR / program), "-h"],
                 env={"HOME": str(tmp_path), "PATH": "/usr/bin:/bin"})
    assert result.returncode == 1
    options = re.findall(r"^ -(\w) ", result.stdout, re.M)
    assert len(options) >= n_options, result.stdout
    version = re.search(r"Version (\S+)", result.stdout).group(1)

    text = (BUILD_DIR / "man" / page).read_text()
    title = re.search(r"^\.TH .*\"vossel (\S+)\"", text, re.M)
    assert title and title.group(1) == version
    entries = set(re.findall(r"^\.(?:B|BI|BR) \\-(\w)\b", text, re.M))
    missing = [o for o in options if o not in entries]
    assert not missing, f"{page} does not describe -{', -'.join(missing)}"
