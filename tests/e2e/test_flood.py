"""Floods from every peer slot at once: frames of the largest size held
unfinished, unknown commands streamed without end, announcements that are
never served, and garbage. The daemon's memory stays within a bound over
its idle size and comes back down once the flooders leave, while two
well-behaved peers still get pings answered and objects relayed within a
second."""

import os
import threading
import time

import pytest

import bmpeer

MIB = 1024 * 1024
# With the two well-behaved peers: all eight incoming and all eight
# outgoing slots.
N_FLOODERS_IN = 7
N_FLOODERS_OUT = 7
PHASE_SECONDS = 3.0
# What the floods may add to the idle size (the object cache, which may
# hold 64 MiB more, stays nearly empty here), and how close to it the
# daemon must come back once they are gone.
FLOOD_BOUND = 50 * MIB
NEAR_IDLE = 12 * MIB
MAX_OBJECT_LENGTH = 1600100


def rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def sanitized(pid):
    """Sanitizer builds keep freed memory in quarantine: no RSS bound
    holds for them, the rest of the test does."""
    with open(f"/proc/{pid}/maps") as f:
        return "san" in f.read()


class Sampler:
    """The highest RSS of the process since the last reset."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.is_set():
            self.peak = max(self.peak, rss(self.pid))
            time.sleep(0.02)

    def reset(self):
        self.peak = rss(self.pid)

    def close(self):
        self.stop.set()
        self.thread.join()


def answer_handshake(peer, daemon_port, local_port):
    """The daemon dialled us: ← version, verack →, version →, ← verack."""
    assert peer.expect("version") is not None
    peer.send("verack")
    peer.hello(local_port, daemon_port)
    assert peer.expect("verack") is not None


def send_quietly(sock, data):
    try:
        sock.sendall(data)
        return True
    except OSError:
        return False


def hold_largest_object(peer, stop):
    """A whole object frame of the largest size but its last byte, finished
    only when the phase ends."""
    frame = bmpeer.frame("object", bytes(MAX_OBJECT_LENGTH))
    send_quietly(peer.sock, frame[:-1])
    stop.wait()
    send_quietly(peer.sock, frame[-1:])


def stream_unknown_commands(peer, stop):
    chunk = bytes(MIB)
    header = bmpeer.frame("junk", chunk * 16)[:24]
    while not stop.is_set():
        if not send_quietly(peer.sock, header):
            return
        for _ in range(16):
            if not send_quietly(peer.sock, chunk):
                return


def announce_unserved(peer, stop):
    """100,000 announcements never followed by the objects; the getdata
    answers are never read."""
    for _ in range(2):
        send_quietly(peer.sock, bmpeer.frame(
            "inv", bmpeer.var_int(50000) + os.urandom(32 * 50000)))
    stop.wait()


def run_phase(flooders, action, good_in, good_out, daemon, sampler,
              latency_limit):
    """Runs action on every flooder for a few seconds; meanwhile the
    well-behaved peers are served. Returns the peak RSS of the phase."""
    stop = threading.Event()
    threads = [threading.Thread(target=action, args=(f, stop), daemon=True)
               for f in flooders]
    sampler.reset()
    for t in threads:
        t.start()
    deadline = time.monotonic() + PHASE_SECONDS
    time.sleep(PHASE_SECONDS / 3)

    good_in.send("ping")
    assert good_in.expect("pong", timeout=latency_limit) is not None, \
        f"no pong within {latency_limit} s during the {action.__name__} flood"

    obj = bmpeer.do_pow(bmpeer.object_header(
        int(time.time()) + 600, bmpeer.OBJECT_BROADCAST, 5, 1)[8:] +
        os.urandom(32))
    h = bmpeer.inventory_hash(obj)
    assert good_out.offer(obj, timeout=latency_limit), \
        f"the object was not requested during the {action.__name__} flood"
    assert good_in.wait_inv(lambda x: x == h, timeout=latency_limit) == h, \
        f"the object was not relayed during the {action.__name__} flood"
    good_in.send("getdata", bmpeer.hash_list([h]))
    assert good_in.expect("object", timeout=latency_limit) == obj, \
        f"the object was not served during the {action.__name__} flood"

    time.sleep(max(0.0, deadline - time.monotonic()))
    stop.set()
    for t in threads:
        t.join(30)
    assert not daemon.exited(), daemon.describe_exit()
    return sampler.peak


def spray_garbage(peer, stop):
    """Garbage is closed at once; an incoming flooder comes back with more
    of it for the length of the phase."""
    send_quietly(peer.sock, os.urandom(65536))
    peer.close()
    while peer.incoming and not stop.is_set():
        again = bmpeer.Peer.connect(peer.daemon_port)
        send_quietly(again.sock, os.urandom(65536))
        again.close()


class Slots:
    """A daemon with every peer slot taken: a well-behaved peer in each
    direction and flooders in the rest."""

    def __init__(self, daemon):
        self.daemon = daemon
        self.listeners = [bmpeer.Listener()
                          for _ in range(N_FLOODERS_OUT + 1)]
        peers = []
        for listener in self.listeners:
            peers += ["-P", f"127.0.0.1:{listener.port}"]
        daemon.start("-e", *peers)
        self.pid = daemon.proc.pid

        self.good_in = self.connect(incoming=False)
        dialled = []
        for listener in self.listeners:
            peer = listener.accept(10)
            assert peer is not None, "the daemon did not dial every peer"
            answer_handshake(peer, daemon.port, listener.port)
            peer.incoming = False
            dialled.append(peer)
        self.good_out = dialled[0]
        self.flooders = dialled[1:] + [self.connect()
                                       for _ in range(N_FLOODERS_IN)]
        self.good_in.sync()

        self.bounded = not sanitized(self.pid)
        self.latency_limit = 1.0 if self.bounded else 5.0
        time.sleep(0.5)
        self.idle = rss(self.pid)
        self.sampler = Sampler(self.pid)
        self.peaks = {}

    def connect(self, incoming=True):
        peer = bmpeer.Peer.connect(self.daemon.port)
        peer.handshake_outgoing(self.daemon.port, peer.sock.getsockname()[1])
        peer.incoming = incoming
        peer.daemon_port = self.daemon.port
        return peer

    def flood(self, action):
        self.peaks[action.__name__] = run_phase(
            self.flooders, action, self.good_in, self.good_out, self.daemon,
            self.sampler, self.latency_limit)

    def finish(self):
        """Closes the flooders and waits for the daemon to come back near
        its idle size; returns the report of what was measured."""
        for f in self.flooders:
            f.close()
        deadline = time.monotonic() + 10
        after = rss(self.pid)
        while after > self.idle + NEAR_IDLE and time.monotonic() < deadline:
            time.sleep(0.2)
            after = rss(self.pid)
        self.sampler.close()
        self.good_in.sync()
        for peer in (self.good_in, self.good_out, *self.listeners):
            peer.close()

        report = ", ".join(f"{name} {peak / MIB:.1f} MiB"
                           for name, peak in self.peaks.items())
        report = (f"idle {self.idle / MIB:.1f} MiB; peaks: {report}; "
                  f"after {after / MIB:.1f} MiB")
        print(report)
        if not self.bounded:
            pytest.skip("RSS is not bounded under sanitizers: " + report)
        for name, peak in self.peaks.items():
            assert peak <= self.idle + FLOOD_BOUND, (name, report)
        assert after <= self.idle + NEAR_IDLE, report


def test_large_unknown_and_garbage_floods_stay_bounded(daemon):
    slots = Slots(daemon)
    for action in (hold_largest_object, stream_unknown_commands):
        slots.flood(action)
        assert not any(f.closed for f in slots.flooders)
    # Last, as the daemon does not dial the closed peers again soon.
    slots.flood(spray_garbage)
    slots.finish()


def test_unserved_announcements_stay_bounded(daemon):
    slots = Slots(daemon)
    slots.flood(announce_unserved)
    slots.finish()
