"""The daemon run as a service: SIGHUP after logrotate has moved the log,
and the log line when the SOCKS proxy itself cannot be reached."""

import os
import signal
import stat

from conftest import free_port, read_log, wait_for, wait_log


def rotate(daemon):
    """Moves the log away as logrotate does and sends SIGHUP; returns the
    moved file."""
    rotated = daemon.log_path.with_name("vossel.log.1")
    os.rename(daemon.log_path, rotated)
    daemon.proc.send_signal(signal.SIGHUP)
    return rotated


def test_sighup_starts_a_new_log_file_and_nothing_else(daemon):
    daemon.start()
    daemon.wait_log("Finished loading pubkey objects")
    rotated = rotate(daemon)
    wait_for(daemon.log_path.exists, 10, "a new log file")
    assert stat.S_IMODE(daemon.log_path.stat().st_mode) == 0o600

    # The daemon goes on working, and logs into the new file only.
    address = daemon.keygen()
    daemon.wait_log(f"Address is {address}")
    old = read_log(rotated)
    assert "Finished loading pubkey objects" in old and address not in old

    # A second rotation works the same.
    rotated.unlink()
    rotate(daemon)
    wait_for(daemon.log_path.exists, 10, "another new log file")
    daemon.keygen()
    daemon.wait_log("Address is")
    assert not daemon.exited()


def test_a_log_that_cannot_be_reopened_keeps_the_old_one(daemon):
    daemon.start()
    daemon.wait_log("Finished loading pubkey objects")
    rotated = daemon.log_path.with_name("vossel.log.1")
    os.rename(daemon.log_path, rotated)
    # In the way of the new file, even for root.
    daemon.log_path.mkdir()
    daemon.proc.send_signal(signal.SIGHUP)

    def read_old():
        return read_log(rotated)
    wait_log(read_old, "Error reopening the log file, logging goes on into "
             f"the old one: {daemon.log_path}: Is a directory", 10,
             exited=daemon.exited)
    address = daemon.keygen()
    wait_log(read_old, f"Address is {address}", 10, exited=daemon.exited)

    # Once the way is clear, the next SIGHUP succeeds.
    daemon.log_path.rmdir()
    daemon.proc.send_signal(signal.SIGHUP)
    wait_for(daemon.log_path.exists, 10, "a new log file")
    assert not daemon.exited()


def test_an_unreachable_proxy_is_named_as_the_proxy(daemon):
    # Nothing listens on the port, as for -T without Tor running.
    port = free_port()
    daemon.start("-r", f"127.0.0.1:{port}", "-P", "192.0.2.7:8444", "-e",
                 listen=False)
    log = daemon.wait_log(f"the SOCKS proxy 127.0.0.1:{port} (to reach "
                          "192.0.2.7:8444)")
    assert "Connection refused" in log
    assert "Error connecting to 192.0.2.7" not in log
