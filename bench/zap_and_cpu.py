#!/usr/bin/env python3
"""Zap time and CPU cost of the running server, measured from outside.

Starts build/quelm_server on the demo folder, first with the file card, then
with the simulated FlexCop card (direct kind, demo sky), logs in from this
machine and
  - switches 20 times between two TV channels of one transponder, timing each
    switch from command 2 to the first UDP datagram of the new channel
    (median, max); on the simulated card (its transponders at 38 Mbit/s) also
    20 times between channels of the two satellites behind the DiSEqC switch;
  - watches one channel (video and audio added, 64-packet datagrams) for a
    while and divides the server's CPU time, and that of its busiest thread
    (the card thread), by the bytes the card delivered.
The simulated card runs inside the server, in the card thread's driver calls:
filling its DMA ring from the TS file and copying blocks out of it is the
simulation's work, which a real card does by DMA. Its cost per block is
measured alone first (flexcop_sim_bench's BM_SimBlockAtRate: a status poll
every millisecond and one CopyBlock per block, CPU time) and taken off the
server's and the card thread's figures on that card; both are shown.
The control connection is read all the time, as a client does: the server
drops a holder that leaves its signal reports and status lines unread. EMM
lists are counted per phase: one is due after each switch to a scrambled
channel, none while a channel plays on (its file looping included).
With `metrics` as the fourth argument the status page is on and a monitor
polls /metrics once a second meanwhile: its cost shows in the per-GB figure.
Usage: bench/zap_and_cpu.py BUILD_DIR DEMO_DIR [ROUNDS] [metrics]
"""
import json
import os
import queue
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time
import urllib.request

BUILD, DEMO = sys.argv[1], sys.argv[2]
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 5
WATCH_SECONDS = 15
PORT = 15599
HTTP_PORT = 15598
POLL_METRICS = len(sys.argv) > 4 and sys.argv[4] == "metrics"
CHANNELS = {
    "one": ("192,11954,H,27500,101,4096,256,256,257", (256, 257), 0x100),
    "two": ("192,11954,H,27500,102,4097,512,512,513", (512, 513), 0x200),
    "hotbird": ("130,11766,V,27500,201,4352,288,288,289", (288, 289), 0x120),
}
# The demo sky plays its stream at the stream's own rate; a full transponder
# (38 Mbit/s) is what a card receives and what the per-GB figure is about.
BENCH_SKY = f"{DEMO}/bench-sky.cfg"
CARDS = {
    "file card": "force-file",
    "simulated FlexCop card": f"force-dorsk,simcard={BENCH_SKY}",
}


BLOCK_BYTES = 512 * 188


def sim_seconds_per_gb():
    """CPU seconds the simulated card alone spends per GB it delivers."""
    out = subprocess.run([f"{BUILD}/flexcop_sim_bench", "--benchmark_filter=BM_SimBlockAtRate",
                          "--benchmark_min_time=2", "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    bench = json.loads(out)["benchmarks"][0]
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[bench["time_unit"]]
    per_block = bench["cpu_time"] * scale
    return per_block / BLOCK_BYTES * 1e9


def write_bench_sky():
    with open(f"{DEMO}/sky.cfg") as f:
        lines = f.read().splitlines()
    with open(BENCH_SKY, "w") as f:
        for line in lines:
            f.write(line + (" rate=38000" if line.startswith("transponder") else "") + "\n")


def thread_seconds(pid):
    """Run time of each of the process's threads, in ns precision (schedstat)."""
    times = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                times[task] = int(f.read().split()[0]) / 1e9
        except OSError:
            pass  # a thread that ended meanwhile
    return times


def cpu_seconds(pid):
    return sum(thread_seconds(pid).values())


def share_of_file(pids):
    """Fraction of the stream file's packets that carry one of `pids`."""
    with open(f"{DEMO}/sf2.ts", "rb") as f:
        data = f.read()
    count = len(data) // 188
    wanted = sum(1 for i in range(0, count * 188, 188)
                 if ((data[i + 1] & 0x1F) << 8 | data[i + 2]) in pids)
    return wanted / count


def drain(udp, seconds):
    """Bytes received on the stream port for `seconds`."""
    deadline = time.time() + seconds
    received = 0
    udp.settimeout(0.5)
    while time.time() < deadline:
        try:
            received += len(udp.recv(65536))
        except socket.timeout:
            pass
    return received


def zap(control, udp, rounds, first, second, locks=None):
    """Milliseconds from command 2 to the first datagram of the new channel's
    video; `locks` gets those from command 2 to the "Signal locked" line of
    the switches that tuned."""
    send = control.send
    times = []
    for i in range(rounds):
        key, pids, video = CHANNELS[first if i % 2 == 0 else second]
        udp.settimeout(0)
        try:
            while True:
                udp.recv(65536)
        except BlockingIOError:
            pass
        udp.settimeout(10)
        control.locked_at = None
        started = time.perf_counter()
        send(2, key.encode())
        for pid in pids:
            send(9, struct.pack("<H", pid))
        while True:
            datagram = udp.recv(65536)
            packet_pids = {((datagram[i + 1] & 0x1F) << 8) | datagram[i + 2] for i in range(0, len(datagram), 188)}
            if video in packet_pids:
                break
        times.append((time.perf_counter() - started) * 1000)
        if locks is not None and control.locked_at is not None:
            locks.append((control.locked_at - started) * 1000)
    return times


class Control:
    """The control connection, read on its own thread like a client's."""

    EMM_LIST = 15
    STATUS_LINE = 6

    def __init__(self, tcp):
        self.tcp = tcp
        self.replies = queue.Queue()
        self.emm_lists = 0
        self.locked_at = None  # when the last "Signal locked" status line came
        self.closed = None
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        try:
            while True:
                header = self.tcp.recv(12, socket.MSG_WAITALL)
                if len(header) < 12:
                    raise ConnectionError("the server closed the control connection")
                kind, _, length = struct.unpack(">iii", header)
                data = self.tcp.recv(length, socket.MSG_WAITALL) if length else b""
                if kind == self.EMM_LIST:
                    self.emm_lists += 1
                elif kind == self.STATUS_LINE and b"Signal locked" in data:
                    self.locked_at = time.perf_counter()
                elif kind in (0, 2):  # greeting, login reply: the only ones waited for
                    self.replies.put((kind, data))
        except OSError as e:
            self.closed = e
            self.replies.put((None, b""))

    def send(self, kind, payload=b""):
        if self.closed:
            raise ConnectionError(f"control connection lost: {self.closed}")
        self.tcp.sendall(struct.pack(">iii", kind, 0, len(payload)) + payload)

    def wait_for(self, kind, timeout=10):
        while True:
            k, data = self.replies.get(timeout=timeout)
            if k is None:
                raise ConnectionError(f"control connection lost: {self.closed}")
            if k == kind:
                return data

    def emm_since(self, mark):
        return self.emm_lists - mark


def report_zaps(what, zaps):
    print(f"zap time, {what}: median {statistics.median(zaps):.1f} ms, max {max(zaps):.1f} ms "
          f"over {len(zaps)} switches")


def main():
    write_bench_sky()
    sim_cost = sim_seconds_per_gb()
    print(f"the simulated card alone: {sim_cost:.3f} CPU s per GB delivered (BM_SimBlockAtRate)")
    for name, card in CARDS.items():
        print(f"--- {name}" + (", metrics polled once a second" if POLL_METRICS else ""))
        run(card, sim_cost if "simcard" in card else 0.0)


def poll_metrics(stop):
    """A monitor scraping /metrics once a second."""
    while not stop.wait(1.0):
        try:
            urllib.request.urlopen(f"http://127.0.0.1:{HTTP_PORT}/metrics", timeout=5).read()
        except OSError as e:
            print(f"metrics: {e}")


def run(card, sim_cost):
    tcp = udp = None
    http = f",httpport={HTTP_PORT}" if POLL_METRICS else ""
    server = subprocess.Popen([f"{BUILD}/quelm_server", f"{card},port={PORT},basepath={DEMO}{http}"],
                              stderr=subprocess.DEVNULL)
    stop = threading.Event()
    if POLL_METRICS:
        threading.Thread(target=poll_metrics, args=(stop,), daemon=True).start()
    try:
        for _ in range(100):
            try:
                tcp = socket.create_connection(("127.0.0.1", PORT))
                break
            except OSError:
                time.sleep(0.05)
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(("127.0.0.1", 12345))

        control = Control(tcp)
        send = control.send
        control.wait_for(0)
        send(14)
        control.wait_for(2)
        send(31, struct.pack("<d", 38732.0))

        # The first switch tunes the card: not a zap within the transponder.
        zap(control, udp, 1, "two", "two")
        mark = control.emm_lists
        report_zaps("same transponder", zap(control, udp, 20, "one", "two"))
        if "dorsk" in card:
            locks = []
            report_zaps("across the DiSEqC switch", zap(control, udp, 20, "hotbird", "one", locks))
            if locks:
                report_zaps("across the DiSEqC switch, until \"Signal locked\"", locks)
        print(f"EMM lists while zapping: {control.emm_since(mark)} (one due per switch to a scrambled channel)")
        # Watch one channel and count what the server and its card thread cost per GB played.
        zap(control, udp, 1, "two", "two")
        share = share_of_file(CHANNELS["two"][1])
        pids = [str(p) for p in CHANNELS["two"][1] + (0, 1, 4097)]
        server_costs, thread_costs, floor_costs = [], [], []
        watch_emm = 0
        for _ in range(ROUNDS):
            threads0 = thread_seconds(server.pid)
            mark = control.emm_lists
            received = drain(udp, WATCH_SECONDS)
            watch_emm += control.emm_since(mark)
            threads1 = thread_seconds(server.pid)
            cpu = sum(threads1.values()) - sum(threads0.values())
            busiest = max(threads1[t] - threads0.get(t, 0) for t in threads1)
            gigabytes = received / share / 1e9
            server_costs.append(cpu / gigabytes - sim_cost)
            thread_costs.append(busiest / gigabytes - sim_cost)
            print(f"watching: {gigabytes * 1000:.0f} MB played, {received / 1e6:.0f} MB sent, "
                  f"{cpu:.2f} CPU s -> {cpu / gigabytes:.2f} CPU s per GB "
                  f"(card thread {busiest / gigabytes:.2f})"
                  + (f", without the simulation {cpu / gigabytes - sim_cost:.2f} "
                     f"(card thread {busiest / gigabytes - sim_cost:.2f})" if sim_cost else ""))
            # The server streams on meanwhile; the floor needs the port.
            send(2, b"192,11954,H,27500,103,4098,769,0,769")
            floor = subprocess.Popen([f"{BUILD}/watch_floor", f"{DEMO}/sf2.ts", str(WATCH_SECONDS)] + pids,
                                     stdout=subprocess.PIPE, text=True)
            drain(udp, WATCH_SECONDS + 1)
            played, floor_cpu = (float(x) for x in floor.communicate()[0].split())
            floor_costs.append(floor_cpu / (played / 1e9))
            print(f"floor:    {played / 1e6:.0f} MB played, {floor_cpu:.2f} CPU s -> "
                  f"{floor_cpu / (played / 1e9):.2f} CPU s per GB")
            send(2, CHANNELS["two"][0].encode())
            for pid in CHANNELS["two"][1]:
                send(9, struct.pack("<H", pid))
        if control.closed:
            raise ConnectionError(f"control connection lost: {control.closed}")
        print(f"EMM lists while watching a scrambled channel: {watch_emm}")
        if watch_emm > ROUNDS:
            raise SystemExit(f"{watch_emm} EMM lists while watching: sent again though the list did not change")
        print(f"median CPU s per GB{' without the simulation' if sim_cost else ''}: "
              f"server {statistics.median(server_costs):.2f}, "
              f"card thread {statistics.median(thread_costs):.2f}, floor {statistics.median(floor_costs):.2f}")
    finally:
        stop.set()
        for sock in (tcp, udp):
            if sock:
                sock.close()
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
