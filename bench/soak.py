#!/usr/bin/env python3
"""Soak test of the running server, from outside, on 127.0.0.1 only.

Starts BUILD/quelm_server with the file card on a copy of the demo's store and,
for SECONDS, keeps it busy the way careless and hostile clients would:
  - a holder logs in, watches a channel, changes PIDs, rescans the channel's
    transponder, reads and writes preferences and users, and now and then
    drops its connection without a word;
  - a crowd connects and logs in wrongly and rightly (refused: locked), closes
    in the middle of a header or a payload, or does not say anything;
  - once in a while a holder asks for big replies and stops reading: the
    regular holder steps aside for it, and the server must drop it.
Once a second it samples the server's memory (RSS), threads, descriptors and
CPU. It fails when the server stops answering, when no silent holder was
dropped for not reading (or one was never dropped), or when memory, threads or
descriptors keep growing: the last quarter of the run against the second,
and what is left once the load has stopped and the server has settled.
Usage: bench/soak.py BUILD_DIR DEMO_DIR [SECONDS]
"""
import hashlib
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

BUILD, DEMO = sys.argv[1], sys.argv[2]
SECONDS = int(sys.argv[3]) if len(sys.argv) > 3 else 120
PORT = 15597
VERSION = struct.pack("<d", 38732.0)
CHANNEL = b"192,11954,H,27500,101,4096,256,256,257"
USER, PASSWORD = "soak", "soak-pw"
SETTLE_SECONDS = 40  # write time-out and login throttle run out meanwhile

stop = threading.Event()
progress = [time.time()]  # when the holder last finished a round
HOLDER_GAP = 90  # longer without a round: the server no longer serves its holder
SILENT_LIMIT = 60  # a holder that does not read is dropped well within this
yield_to_silent = threading.Event()  # set while the silent holder takes its turn
silent_phases = []  # how each silent holder's turn ended
counts = {}
counts_lock = threading.Lock()


def count(what):
    with counts_lock:
        counts[what] = counts.get(what, 0) + 1


def scramble(text, key):
    running = key & 0xFFFF
    out = bytearray()
    for c in text.encode("latin-1"):
        b = c ^ (running >> 8)
        out.append(b)
        running = ((running + b) * 52845 + 22719) & 0xFFFF
    return bytes(out)


class Client:
    def __init__(self, timeout=10, source="127.0.0.1"):
        self.sock = socket.create_connection(("127.0.0.1", PORT), timeout=timeout, source_address=(source, 0))

    def send(self, kind, payload=b"", param=0):
        self.sock.sendall(struct.pack(">iii", kind, param, len(payload)) + payload)

    def read(self):
        header = self.exact(12)
        kind, param, length = struct.unpack(">iii", header)
        return kind, param, self.exact(length) if length else b""

    def exact(self, n):
        data = bytearray()
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError("closed")
            data += chunk
        return bytes(data)

    def greeting(self):
        kind, _, data = self.read()
        assert kind == 0 and len(data) == 262
        return int.from_bytes(data[0:4], "little"), data[5] == 1

    def wait_for(self, wanted):
        while True:
            kind, _, data = self.read()
            if kind == wanted:
                return data
            if kind == 1:
                raise ConnectionError(data.decode("latin-1"))

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def log_in_locally():
    """A holder, retried while another one still holds the server."""
    deadline = time.time() + 60
    while time.time() < deadline:
        try:
            c = Client()
            _, refused = c.greeting()
            if not refused:
                c.send(14)
                c.wait_for(2)
                c.send(31, VERSION)
                return c
            c.close()
        except (OSError, ConnectionError, AssertionError):
            pass
        time.sleep(0.2)
    raise RuntimeError("no login for a minute")


def holder():
    prefs = ("x" * 1000 + "\r\n") * 50
    while not stop.is_set():
        if yield_to_silent.is_set():
            progress[0] = time.time()  # stepping aside is no failure to get served
            time.sleep(0.2)
            continue
        try:
            c = log_in_locally()
            count("holder logins")
            c.send(2, CHANNEL)
            for round_ in range(random.randint(5, 30)):
                if stop.is_set() or yield_to_silent.is_set():
                    break
                for kind, payload in ((9, struct.pack("<H", 256)), (11, struct.pack("<H", 257)),
                                      (9, struct.pack("<H", 257)), (6, b""), (7, b""), (26, b""),
                                      (13, prefs.encode()), (12, b""), (20, b""), (23, struct.pack("<H", 192)),
                                      (28, f"temp{round_ % 5}\r\n{hashlib.sha1(b'x').hexdigest()}\r\n1".encode()),
                                      (27, f"temp{(round_ + 2) % 5}".encode())):
                    c.send(kind, payload)
                if round_ % 10 == 3:
                    c.send(8, CHANNEL)  # rescan the transponder
                c.send(22)
                c.wait_for(23)
                count("holder rounds")
                progress[0] = time.time()
            if random.random() < 0.5:
                count("holder drops")  # without reading what is still coming
            c.close()
        except (OSError, ConnectionError, RuntimeError) as e:
            count("holder errors: " + type(e).__name__)
            time.sleep(0.5)


def silent_holder():
    """Now and then a holder asks for big replies, stops reading and keeps
    sending: the server must drop it, and the holder above get back in. The
    holder above steps aside meanwhile, or this one would rarely get in."""
    while not stop.wait(SECONDS / 4):
        yield_to_silent.set()
        c = None
        try:
            c = log_in_locally()
            c.sock.settimeout(2)
            c.send(13, b"p" * (3 * 1024 * 1024))
            for _ in range(8):
                c.send(12)
            count("silent holders")
            started = time.time()
            while not stop.is_set() and time.time() - started < SILENT_LIMIT:
                c.send(22, b"u" * (256 * 1024))  # the payload is ignored, but held until the command runs
                time.sleep(0.25)
            silent_phases.append("cut short by the end of the load" if stop.is_set() else "never dropped")
        except (OSError, ConnectionError, RuntimeError) as e:
            if c is None:
                silent_phases.append("no login")
            else:
                silent_phases.append("dropped")
                count("silent holders cut off: " + type(e).__name__)
        finally:
            if c is not None:
                c.close()
            yield_to_silent.clear()


def crowd(seed):
    # Each from an address of its own on the loopback network: the server
    # slows down and caps guessers per address, and the holder's is 127.0.0.1.
    source = f"127.0.0.{10 + seed}"
    rng = random.Random(seed)
    while not stop.is_set():
        what = rng.choice(["wrong", "right", "half header", "half payload", "silent", "junk"])
        try:
            c = Client(timeout=5, source=source)
            key, refused = c.greeting()
            if what == "wrong":
                c.send(0, scramble(f"{USER}:guess{rng.randint(0, 1 << 30)}", key), 2)
                c.read()
            elif what == "right":
                c.send(0, scramble(f"{USER}:{PASSWORD}", key), 2)
                c.read()
            elif what == "half header":
                c.sock.sendall(b"\x00\x00\x00")
            elif what == "half payload":
                c.sock.sendall(struct.pack(">iii", 0, 2, 200) + b"abc")
            elif what == "junk":
                c.sock.sendall(bytes(rng.getrandbits(8) for _ in range(64)))
            else:
                time.sleep(rng.random())
            count("crowd " + what)
            c.close()
        except (OSError, ConnectionError, AssertionError):
            count("crowd refused or cut")
        time.sleep(rng.random() * 0.05)


def sample(pid):
    with open(f"/proc/{pid}/status") as f:
        status = dict(line.split(":", 1) for line in f if ":" in line)
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return {
        "rss_mb": int(status["VmRSS"].split()[0]) / 1024,
        "threads": int(status["Threads"]),
        "fds": len(os.listdir(f"/proc/{pid}/fd")),
        "cpu_s": (int(fields[11]) + int(fields[12])) / ticks,
    }


def answers():
    try:
        c = Client(timeout=5)
        c.greeting()
        c.close()
        return True
    except (OSError, ConnectionError, AssertionError):
        return False


def main():
    base = tempfile.mkdtemp(prefix="quelm-soak-")
    shutil.copytree(f"{DEMO}/DB", f"{base}/DB")
    shutil.copytree(f"{DEMO}/Transponders", f"{base}/Transponders")
    os.symlink(os.path.abspath(f"{DEMO}/sf2.ts"), f"{base}/sf2.ts")
    # The soak user, as command 28 would store it.
    with open(f"{base}/DB/simple_auth.cfg", "a") as f:
        f.write(f"[{USER}]\r\n{hashlib.sha1(PASSWORD.encode()).hexdigest()}=1\r\n")
    server = subprocess.Popen([f"{BUILD}/quelm_server", f"force-file,port={PORT},basepath={base},log"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    failures = []
    samples = []
    try:
        for _ in range(100):
            if answers():
                break
            time.sleep(0.1)
        start = sample(server.pid)
        threads = [threading.Thread(target=holder), threading.Thread(target=silent_holder)]
        threads += [threading.Thread(target=crowd, args=(i,)) for i in range(4)]
        for t in threads:
            t.daemon = True
            t.start()
        unanswered = 0
        for second in range(SECONDS):
            time.sleep(1)
            if server.poll() is not None:
                failures.append(f"the server ended (status {server.returncode})")
                break
            samples.append(sample(server.pid))
            if time.time() - progress[0] > HOLDER_GAP and not any("holder" in f for f in failures):
                failures.append(f"the holder got no reply for {HOLDER_GAP} s (at {second + 1} s)")
            if second % 10 == 9:
                unanswered = 0 if answers() else unanswered + 1
                if unanswered >= 3:
                    failures.append(f"no greeting for 30 s at {second + 1} s")
        stop.set()
        for t in threads:
            t.join(timeout=60)
        left = sum(t.is_alive() for t in threads)
        if left:
            failures.append(f"{left} client threads still waiting for the server after the load")
        time.sleep(SETTLE_SECONDS)
        settled = sample(server.pid) if server.poll() is None else None
        if not answers():
            failures.append("no greeting after the load")
    finally:
        stop.set()
        server.terminate()
        try:
            server.wait(timeout=20)
        except subprocess.TimeoutExpired:
            failures.append("SIGTERM did not end the server within 20 s")
            server.kill()
            server.wait()
        log = open(f"{base}/quelm.log", encoding="latin-1").read() if os.path.exists(f"{base}/quelm.log") else ""
        shutil.rmtree(base, ignore_errors=True)

    if not samples:
        print("no samples", file=sys.stderr)
        return 1
    quarter = max(1, len(samples) // 4)
    second_q, last_q = samples[quarter:2 * quarter], samples[-quarter:]

    def mean(rows, key):
        return sum(r[key] for r in rows) / len(rows)

    cpu = samples[-1]["cpu_s"] - start["cpu_s"]
    print(f"soak: {len(samples)} s of load, then {SETTLE_SECONDS} s settling")
    print(f"  {'':10} {'start':>8} {'peak':>8} {'final':>8} {'settled':>8}")
    for key, unit in (("rss_mb", "MB"), ("threads", ""), ("fds", "")):
        print(f"  {key:10} {start[key]:8.1f} {max(s[key] for s in samples):8.1f} {samples[-1][key]:8.1f} "
              f"{settled[key] if settled else float('nan'):8.1f} {unit}")
    print(f"  cpu        {cpu:.1f} s over the load ({100 * cpu / len(samples):.0f} % of a core)", end="")
    if settled:
        idle = settled["cpu_s"] - samples[-1]["cpu_s"]
        print(f", {100 * idle / SETTLE_SECONDS:.1f} % while settling")
        if idle / SETTLE_SECONDS > 0.5:
            failures.append(f"{100 * idle / SETTLE_SECONDS:.0f} % CPU without load")
    else:
        print()
    for key, slack in (("rss_mb", 16), ("threads", 8), ("fds", 16)):
        if mean(last_q, key) > mean(second_q, key) * 1.25 + slack:
            failures.append(f"{key} grows: {mean(second_q, key):.1f} in the second quarter, "
                            f"{mean(last_q, key):.1f} in the last")
        if settled and settled[key] > start[key] * 1.5 + slack:
            failures.append(f"{key} stays up: {start[key]:.1f} at the start, {settled[key]:.1f} settled")
    print("  silent holders: " + (", ".join(silent_phases) or "none"))
    if "dropped" not in silent_phases:
        failures.append("no silent holder was dropped: the slow-reader path did not run")
    if "never dropped" in silent_phases:
        failures.append(f"a holder that did not read was still served after {SILENT_LIMIT} s")
    if log.count("does not read") == 0:
        failures.append("the log names no holder dropped for not reading")
    print("  events: " + ", ".join(f"{k} {v}" for k, v in sorted(counts.items())))
    print(f"  log: {log.count('Login failed')} failed logins, {log.count('Connection refused')} refusal lines, "
          f"{log.count('does not read')} slow readers dropped")
    for failure in failures:
        print("FAIL: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
