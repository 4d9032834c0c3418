#!/usr/bin/env python3
"""The README's demo and client commands, run as a reader runs them.

Prepares the demo folder as `make run` does (scripts/prepare-demo.sh) in a
temporary folder whose `build` points at the build folder, then runs every
line of the ```sh blocks of the README sections "The demo of `make run`" and
"The client: `quelm_client`" with bash in that folder, in the README's order:
the server line starts the demo server, the others talk to it. A line that
pipes into a player (`| ffplay -`, `| mpv -`) writes three seconds to a file
instead; a `make run` line is checked through the server command its comment
names. Prompts for passwords and PINs are answered on a terminal.

Each line has its expectation in CHECKS below, found by the line's text
without its comment: a README line without one, or an expectation whose line
left the README, fails the test, so a changed command changes the check.

The server runs in a private network namespace (only 127.0.0.1 there) when
one can be made; else beside the other tests that hold the demo port.

Usage: readme_commands_test.py BUILD_DIR SOURCE_DIR
"""

import os
import pty
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SECTIONS = ["### The demo of `make run`", "### The client: `quelm_client`"]
PORT = 15536
PLAYER = re.compile(r"\|\s*(ffplay|mpv)\s+-\s*$")
CAPTURE_SECONDS = 3

# The line (without its comment) -> what it must do: exit status, texts its
# output must hold, answers to its terminal prompts, and for a line that
# starts a server, the log line that says it is ready.
CHECKS = {
    "build/quelm_server force-dorsk,simcard=$PWD/demo/sky.cfg,log,port=15536,httpport=8080,basepath=$PWD/demo": {
        "server": True,
    },
    "CARD=file make run": {
        "server": True,
    },
    "build/quelm_client channels": {
        "output": ["Quelm One", "Quelm Two", "Quelm Radio", "Tredici TV", "Tredici Cinema", "Tredici Musica"],
    },
    'build/quelm_client watch "Quelm One" | ffplay -': {
        "output": ["Watching Quelm One (PIDs 256,257)"],
        "capture": True,
    },
    'build/quelm_client watch "radio" --signal | mpv -': {
        "output": ["Watching Quelm Radio (PIDs 769)", "signal: locked"],
        "capture": True,
    },
    'build/quelm_client epg "Quelm Two"': {
        "output": ["Test Card Classics", "Late Film"],
    },
    # The demo's channel lists are what the scans find.
    "build/quelm_client scan-transponder 19.2E 11954 H 27500 34": {
        "output": ["3 channels found", "New channels: 0", "Lost channels: 0"],
    },
    "build/quelm_client scan-satellite 19.2E": {
        "output": ["3 channels found", "New channels: 0", "Lost channels: 0"],
    },
    "build/quelm_client scan-satellite 13.0E": {
        "output": ["3 channels found", "New channels: 0", "Lost channels: 0"],
    },
    "build/quelm_client user-add alice --rights 1": {
        "answers": ["secret", "secret"],
        "output": ["User alice stored with rights 1."],
    },
    "build/quelm_client --user alice channels": {
        "answers": ["secret"],
        "output": ["Tredici Musica"],
    },
    'build/quelm_client set-pin "Quelm One"': {
        "answers": ["1234", "1234"],
        "output": ["Quelm One is protected now."],
    },
    "build/quelm_client users --json": {
        "output": ['"alice"'],
    },
}


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def readme_lines(readme):
    """The command lines of the sections' sh blocks, in order."""
    lines, section, block = [], None, False
    for line in open(readme, encoding="utf-8").read().splitlines():
        if line.startswith("#") and not block:
            section = line if line in SECTIONS else None
        elif line.startswith("```"):
            block = not block and line == "```sh" and section is not None
            if not block:
                continue
        elif block and line.strip():
            lines.append(line.strip())
    return lines


def without_comment(line):
    """The line without a trailing `# ...` outside quotes."""
    quoted = None
    for index, char in enumerate(line):
        if quoted:
            quoted = None if char == quoted else quoted
        elif char in "\"'":
            quoted = char
        elif char == "#" and (index == 0 or line[index - 1].isspace()):
            return line[:index].rstrip(), line[index + 1:].strip()
    return line.rstrip(), ""


def run_on_terminal(command, cwd, answers, timeout=120):
    """Runs `bash -c command` on a new terminal, typing each answer after a
    prompt; returns (exit status, everything it wrote)."""
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(cwd)
        os.execvp("bash", ["bash", "-c", command])
    output, pending, deadline, answered = b"", list(answers), time.monotonic() + timeout, 0
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            output += chunk
            # A prompt is new text since the last answer that ends in ":".
            if pending and output[answered:].strip().endswith(b":"):
                os.write(fd, (pending.pop(0) + "\n").encode())
                answered = len(output)
    else:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        fail("%s did not end within %d s:\n%s" % (command, timeout, output.decode(errors="replace")))
    os.close(fd)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), output.decode(errors="replace")


def port_open():
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", PORT)) == 0


def start_server(command, folder):
    log = open(os.path.join(folder, "server.out"), "w")
    server = subprocess.Popen(["bash", "-c", "exec " + command], cwd=folder, stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 60
    while not port_open():
        if server.poll() is not None or time.monotonic() > deadline:
            server.kill()
            fail("the server of `%s` did not answer on port %d:\n%s" %
                 (command, PORT, open(os.path.join(folder, "server.out")).read()))
        time.sleep(0.2)
    return server


def stop_server(server):
    """Ends the server as Ctrl-C does; it must end cleanly (a sanitizer
    report at the end fails the test too)."""
    if server is None or server.poll() is not None:
        return
    server.send_signal(2)
    try:
        status = server.wait(timeout=30)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()
        fail("the server did not end within 30 s of Ctrl-C")
    if status != 0:
        fail("the server ended with %d after Ctrl-C" % status)


def check_capture(path, line):
    data = open(path, "rb").read() if os.path.exists(path) else b""
    if len(data) < 188 * 10 or data[0] != 0x47 or data[188] != 0x47:
        fail("`%s` wrote %d bytes, not a transport stream" % (line, len(data)))


def main(build, source):
    readme = os.path.join(source, "README.md")
    lines = readme_lines(readme)
    if not lines:
        fail("no commands found in the README sections " + ", ".join(SECTIONS))
    commands = [without_comment(line) for line in lines]
    unknown = [c for c, _ in commands if c not in CHECKS]
    if unknown:
        fail("README commands without a check here (add them to CHECKS):\n  " + "\n  ".join(unknown))
    stale = sorted(set(CHECKS) - {c for c, _ in commands})
    if stale:
        fail("checks whose command is no longer in the README:\n  " + "\n  ".join(stale))
    if port_open():
        fail("something already listens on 127.0.0.1:%d (a demo server?)" % PORT)

    folder = tempfile.mkdtemp(prefix="quelm-readme-")
    server, demo = None, None
    try:
        os.symlink(os.path.abspath(build), os.path.join(folder, "build"))
        prepare = subprocess.run(["bash", os.path.join(source, "scripts", "prepare-demo.sh"), "build",
                                  os.path.join(folder, "demo")], cwd=folder, capture_output=True, text=True)
        if prepare.returncode != 0:
            fail("prepare-demo.sh ended with %d:\n%s%s" % (prepare.returncode, prepare.stdout, prepare.stderr))
        for command, comment in commands:
            check = CHECKS[command]
            print("$ " + command, flush=True)
            if check.get("server"):
                if not command.endswith("make run"):
                    stop_server(server)
                    demo = command
                    server = start_server(demo, folder)
                    continue
                # A `make run` variant names in its comment the command it
                # runs: that server must answer; then the demo goes on.
                if not comment.startswith("build/quelm_server"):
                    fail("`%s`: no server command in its comment" % command)
                stop_server(server)
                server = start_server(comment, folder)
                status, output = run_on_terminal("build/quelm_client uptime", folder, [])
                if status != 0:
                    fail("the server of `%s` did not answer uptime (%d):\n%s" % (command, status, output))
                stop_server(server)
                server = start_server(demo, folder) if demo else None
                continue
            run = command
            capture = os.path.join(folder, "capture.ts")
            if check.get("capture"):
                if not PLAYER.search(command):
                    fail("`%s` pipes into no player" % command)
                run = PLAYER.sub("--duration %d --output %s" % (CAPTURE_SECONDS, capture), command)
            status, output = run_on_terminal(run, folder, check.get("answers", []))
            print(output, flush=True)
            if status != 0:
                fail("`%s` ended with %d" % (command, status))
            for text in check.get("output", []):
                if text not in output:
                    fail("`%s` did not print %r" % (command, text))
            if check.get("capture"):
                check_capture(capture, command)
                os.remove(capture)
        # The demo server still runs: the commands kept it alive.
        if server is not None and server.poll() is not None:
            fail("the demo server ended during the commands")
    finally:
        stop_server(server)
        shutil.rmtree(folder, ignore_errors=True)
    print("All %d README commands did what the README says." % len(commands))


def in_private_network():
    """Runs this script again in a private network namespace when it can
    make one; returns False when it could not."""
    if os.environ.get("QUELM_README_NETNS"):
        return False
    env = dict(os.environ, QUELM_README_NETNS="1")
    inner = "ip link set lo up && exec \"$0\" \"$@\""
    for unshare in (["unshare", "-n"], ["unshare", "-rn"]):
        probe = subprocess.run(unshare + ["ip", "link", "set", "lo", "up"], capture_output=True)
        if probe.returncode == 0:
            result = subprocess.run(unshare + ["bash", "-c", inner, sys.executable] + sys.argv, env=env)
            sys.exit(result.returncode)
    print("note: no private network namespace here; the demo server listens as the other tests' servers do")
    return False


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(__doc__)
        sys.exit(2)
    in_private_network()
    main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]))
