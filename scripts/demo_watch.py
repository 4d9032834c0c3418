#!/usr/bin/env python3
"""Watches a channel of a Quelm server on this machine and writes its
transport stream to standard output, for a player:

    python3 scripts/demo_watch.py "Quelm One" | ffplay -
    python3 scripts/demo_watch.py --list

Logs in from the local machine (no password), switches to the channel with
the given name, adds its video and audio PIDs and relays the UDP stream
(port 12345) to standard output. Status lines and the EPG go to standard
error. Standard library only.
"""
import argparse
import socket
import struct
import sys
import threading

BUILD_DATE = 38732.0  # the client version the server expects at least


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("channel", nargs="?", help="channel name as listed")
    parser.add_argument("--port", type=int, default=15536)
    parser.add_argument("--list", action="store_true", help="list the channels and exit")
    args = parser.parse_args()

    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 12345))
    tcp = socket.create_connection(("127.0.0.1", args.port))

    def send(kind, payload=b"", param=0):
        tcp.sendall(struct.pack(">iii", kind, param, len(payload)) + payload)

    def read():
        header = tcp.recv(12, socket.MSG_WAITALL)
        if len(header) < 12:
            sys.exit("quelm: the server closed the connection")
        kind, param, length = struct.unpack(">iii", header)
        return kind, param, tcp.recv(length, socket.MSG_WAITALL) if length else b""

    def wait_for(kind):
        while True:
            k, p, data = read()
            if k == kind:
                return data
            if k == 1:
                sys.exit("quelm: " + data.decode("latin-1"))
            if k == 6:
                print(data.decode("latin-1"), file=sys.stderr)

    greeting = read()[2]
    if greeting[5]:
        sys.exit("quelm: " + greeting[7:7 + greeting[6]].decode("latin-1"))
    send(14)
    wait_for(2)
    send(31, struct.pack("<d", BUILD_DATE))
    send(7)
    lines = wait_for(4).decode("latin-1").split("\r\n")
    channels = {line.split(":", 16)[16]: line for line in lines if line.count(":") >= 16}
    if args.list or not args.channel:
        for name in channels:
            print(name)
        return
    line = channels.get(args.channel)
    if line is None:
        sys.exit("quelm: no channel named %r" % args.channel)
    fields = line.split(":")
    key = ",".join([fields[0], fields[1], fields[2], fields[3], fields[5], fields[6], fields[7],
                    fields[8].split(",")[0], fields[9].split(",")[0]])
    send(2, key.encode("latin-1"))
    wait_for(8)
    for pid_list in (fields[8], fields[9]):
        for pid in pid_list.split(","):
            if pid and pid != "0":
                send(9, struct.pack("<H", int(pid)))

    def messages():
        while True:
            kind, param, data = read()
            if kind == 6:
                print(data.decode("latin-1"), file=sys.stderr)
            elif kind == 13:
                print(data.decode("utf-16-le"), file=sys.stderr)

    threading.Thread(target=messages, daemon=True).start()
    out = sys.stdout.buffer
    try:
        while True:
            out.write(udp.recv(65536))
    except (BrokenPipeError, KeyboardInterrupt):
        pass


if __name__ == "__main__":
    main()
