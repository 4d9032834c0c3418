#!/usr/bin/env python3
"""Zap time and CPU cost of the running server, measured from outside.

Starts build/quelm_server with the file card on the demo stream, logs in from
this machine and
  - switches 20 times between two TV channels, timing each switch from
    command 2 to the first UDP datagram of the new channel (median, max);
  - watches one channel (video and audio added, 64-packet datagrams) for a
    while and divides the server's CPU time by the bytes the file card read.
Usage: bench/zap_and_cpu.py BUILD_DIR DEMO_DIR [ROUNDS]
"""
import os
import socket
import statistics
import struct
import subprocess
import sys
import time

BUILD, DEMO = sys.argv[1], sys.argv[2]
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 5
WATCH_SECONDS = 15
PORT = 15599
CHANNELS = {
    "one": ("192,11954,H,27500,101,4096,256,256,257", (256, 257), 0x100),
    "two": ("192,11954,H,27500,102,4097,512,512,513", (512, 513), 0x200),
}


def cpu_seconds(pid):
    """Run time of all the process's threads, in ns precision (schedstat)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that ended meanwhile
    return total / 1e9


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


def main():
    server = subprocess.Popen([f"{BUILD}/quelm_server", f"force-file,port={PORT},basepath={DEMO}"],
                              stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                tcp = socket.create_connection(("127.0.0.1", PORT))
                break
            except OSError:
                time.sleep(0.05)
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(("127.0.0.1", 12345))

        def send(kind, payload=b""):
            tcp.sendall(struct.pack(">iii", kind, 0, len(payload)) + payload)

        def wait_for(kind):
            while True:
                k, _, length = struct.unpack(">iii", tcp.recv(12, socket.MSG_WAITALL))
                data = tcp.recv(length, socket.MSG_WAITALL) if length else b""
                if k == kind:
                    return data

        tcp.recv(12 + 262, socket.MSG_WAITALL)
        send(14)
        wait_for(2)
        send(31, struct.pack("<d", 38732.0))

        zaps = []
        for i in range(20):
            key, pids, video = CHANNELS["one" if i % 2 == 0 else "two"]
            udp.settimeout(0)
            try:
                while True:
                    udp.recv(65536)
            except BlockingIOError:
                pass
            udp.settimeout(5)
            started = time.perf_counter()
            send(2, key.encode())
            for pid in pids:
                send(9, struct.pack("<H", pid))
            while True:
                datagram = udp.recv(65536)
                packet_pids = {((datagram[i + 1] & 0x1F) << 8) | datagram[i + 2] for i in range(0, len(datagram), 188)}
                if video in packet_pids:
                    break
            zaps.append((time.perf_counter() - started) * 1000)

        # Watch one channel and count what the server costs per GB played.
        print(f"zap time: median {statistics.median(zaps):.1f} ms, max {max(zaps):.1f} ms over {len(zaps)} switches")
        share = share_of_file(CHANNELS["two"][1])
        pids = [str(p) for p in CHANNELS["two"][1] + (0, 1, 4097)]
        server_costs, floor_costs = [], []
        for _ in range(ROUNDS):
            cpu0 = cpu_seconds(server.pid)
            received = drain(udp, WATCH_SECONDS)
            cpu = cpu_seconds(server.pid) - cpu0
            gigabytes = received / share / 1e9
            server_costs.append(cpu / gigabytes)
            print(f"watching: {gigabytes * 1000:.0f} MB played, {received / 1e6:.0f} MB sent, "
                  f"{cpu:.2f} CPU s -> {cpu / gigabytes:.2f} CPU s per GB")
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
        print(f"median CPU s per GB: server {statistics.median(server_costs):.2f}, "
              f"floor {statistics.median(floor_costs):.2f}")
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
