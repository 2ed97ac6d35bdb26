"""The data directory as users leave it: a keys.dat taken from the network's
reference client, or saved with CR LF line ends, keeps all it holds when
vossel adds a key; odd entries among the object files do not stop the
daemon from starting."""

import os
import pathlib
import socket

REFERENCE_KEYS = (pathlib.Path(os.environ["VSL_SOURCE_DIR"]) / "tests" /
                  "fuzz" / "corpus" / "fuzz-load-keys" / "reference-layout")


def sections(text):
    return [s for s in text.split("\n\n") if s]


def test_reference_keys_file_keeps_everything_when_a_key_is_added(daemon):
    original = REFERENCE_KEYS.read_text()
    for line_end in ("\n", "\r\n"):
        keys = daemon.data / "keys.dat"
        keys.write_bytes(original.replace("\n", line_end).encode())
        daemon.start()
        address = daemon.keygen("-l", "  spaced  ")
        daemon.stop()

        # Rewritten with LF, everything in its place, the new key last.
        text = keys.read_text()
        assert text.startswith(original), text[:3000]
        added = sections(text[len(original):])
        assert len(added) == 1, added
        assert added[0].startswith(f"[{address}]\nlabel = \"  spaced  \"\n")

        # And read back so: the next start writes the same file.
        daemon.start()
        daemon.keygen()
        daemon.stop()
        again = keys.read_text()
        assert again.startswith(text)
        assert len(sections(again[len(text):])) == 1


def test_odd_files_among_objects_do_not_stop_the_start(daemon, tmp_path):
    objects = daemon.data / "objects"
    objects.mkdir(parents=True)
    fifo = objects / ("a" * 64)
    os.mkfifo(fifo)
    (objects / ("b" * 64)).mkdir()
    os.mkfifo(tmp_path / "fifo")
    (objects / ("c" * 64)).symlink_to(tmp_path / "fifo")
    with socket.socket(socket.AF_UNIX) as s:
        # A socket's path is short, so it is bound near and moved in.
        s.bind(str(tmp_path / "s"))
        os.rename(tmp_path / "s", objects / ("d" * 64))

    daemon.start()
    # The tool is answered only once the start-up scan is over.
    daemon.keygen()
    log = daemon.wait_log(f"Error reading {fifo}: not a regular file")
    for name in "bcd":
        assert f"Error reading {objects / (name * 64)}: not a regular file" \
            in log
    assert sorted(p.name for p in objects.iterdir()) == \
        [c * 64 for c in "abcd"]


def test_keys_file_that_cannot_be_read_is_left_and_keygen_fails(daemon):
    keys = daemon.data / "keys.dat"
    daemon.data.mkdir(parents=True, exist_ok=True)
    os.mkfifo(keys)
    daemon.start()
    result = daemon.tool("vossel-keygen")
    message = f"Not replacing {keys}: it could not be read when the daemon " \
        "started"
    assert result.returncode == 1, result
    assert message in result.stderr.decode(), result
    # The log thread writes the line a moment after the answer.
    daemon.wait_log(message)
    assert keys.is_fifo()
    # The daemon goes on running.
    assert not daemon.exited()
