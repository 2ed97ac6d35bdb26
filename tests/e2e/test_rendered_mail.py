"""Emails rendered from received messages, read back with Python's own
mail library as a mail program would read them from the maildir."""

import datetime
import email
import email.header
import email.policy
import json
import mailbox
import os
import subprocess

import pytest

RENDER_CASE = "VslSaveMessage.RendersForMailReaders"


@pytest.fixture(scope="module")
def rendered(tmp_path_factory):
    vossel = os.environ["VOSSEL"]
    tests = os.path.join(os.path.dirname(vossel), "vossel-tests")
    if not os.path.exists(tests):
        pytest.skip("vossel-tests is not built")
    path = tmp_path_factory.mktemp("mail") / "Maildir"
    box = mailbox.Maildir(str(path), create=True)
    env = dict(os.environ, VSL_RENDERED_MAIL_DIR=str(path))
    result = subprocess.run([tests, "--gtest_filter=" + RENDER_CASE],
                            env=env, capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "1 test" in result.stdout, result.stdout
    with open(path / "manifest.json", encoding="utf-8") as f:
        cases = json.load(f)
    assert len(cases) == len(box.keys())
    return box, cases


def read(box, name):
    return email.message_from_bytes(box.get_bytes(name),
                                    policy=email.policy.default)


def case_ids():
    return ["plain", "labels", "quoted", "long-ascii", "long-mixed",
            "not-encoded", "chan"]


@pytest.mark.parametrize("index", range(len(case_ids())), ids=case_ids())
def test_mail_reads_back(rendered, index):
    box, cases = rendered
    case = cases[index]
    msg = read(box, case["file"])
    raw_msg = email.message_from_bytes(box.get_bytes(case["file"]),
                                       policy=email.policy.compat32)

    for field, name_key, addr_key in (("From", "from_name", "from_addr"),
                                      ("To", "to_name", "to_addr")):
        header = msg[field]
        assert not header.defects, (field, header.defects)
        (address,) = header.addresses
        assert address.addr_spec == case[addr_key]
        raw = raw_msg[field]
        words = raw.count("=?UTF-8?B?")
        if words <= 1:
            assert address.display_name == case[name_key]
        else:
            # The library's address parser keeps the folding blank between
            # adjacent encoded words of a display name, which RFC 2047
            # says to drop; its generic decoder drops it.
            decoded = str(email.header.make_header(
                email.header.decode_header(raw)))
            assert decoded == "%s <%s>" % (case[name_key], case[addr_key])

    if case["subject"] is None:
        assert msg["Subject"] is None
    else:
        assert not msg["Subject"].defects
        assert str(msg["Subject"]) == case["subject"]

    if case["list_id"] is None:
        assert msg["List-Id"] is None and msg["List-Post"] is None
    else:
        assert not msg["List-Id"].defects
        assert str(msg["List-Id"]) == case["list_id"]
        assert str(msg["List-Post"]) == "<mailto:%s>" % case["to_addr"]

    date = msg["Date"].datetime
    assert date.timestamp() == case["timestamp"]
    assert date.utcoffset() == datetime.timedelta(seconds=case["utc_offset"])

    assert msg.get_content_type() == "text/plain"
    assert msg.get_content_charset() == "utf-8"
    assert msg.get_content() == case["body"]
    assert not msg.defects


def test_every_case_was_rendered(rendered):
    box, cases = rendered
    assert [c["file"].split(".")[1] for c in cases] == case_ids()
