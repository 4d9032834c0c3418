#!/usr/bin/env python3
"""Puts realistic faults into the driver layers one at a time and runs the
tests that should notice: a fault that no test notices is a survivor.

The faults are listed in scripts/mutations.txt. Each is applied alone, in
place, to the source tree (a backup beside the file restores it afterwards,
also after an interruption: a later run restores a backup left behind
first); then only the test programs of that layer are rebuilt and the
matching tests run with a time limit. A mutant that does not compile is
reported apart, as a fault in the list.

Usage: scripts/mutate.py BUILD_DIR [--only REGEX] [--timeout SECONDS] [--list]
--list checks that every fault still applies to the tree, without building.
BUILD_DIR is a configured test build (the one of `make test`).
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIST = os.path.join(ROOT, "scripts", "mutations.txt")
BACKUP_SUFFIX = ".mutate-original"

# Where a fault shows, by the file it is in: the test programs to rebuild
# and the tests (a ctest regex) to run. An entry's own "tests" line wins.
LAYERS = [
    ("src/capture/linuxdvb/", ["quelm_capture_tests"], "^LinuxDvbCard\\."),
    ("src/capture/skydll/", ["quelm_server_tests", "skydll_standin", "skydll_standin_incomplete"],
     "SkyDll"),
    ("src/capture/tuning.cpp", ["quelm_capture_tests", "quelm_server_tests", "skydll_standin"],
     "^(Tuning|LinuxDvbCard|SkyDll|FlexCop|Dorsk)"),
    ("src/capture/flexcop/", ["quelm_capture_tests", "quelm_server_tests"],
     "^(FlexCop|Demodulator|StreamBuffering|Dorsk)"),
]


class Mutation:
    def __init__(self, line):
        self.line = line
        self.description = ""
        self.file = ""
        self.tests = None
        self.original = []
        self.replacement = []

    def layer(self):
        for prefix, targets, tests in LAYERS:
            if self.file.startswith(prefix):
                return targets, self.tests or tests
        raise SystemExit(f"mutations.txt:{self.line}: no layer for {self.file}")


def read_list():
    """Blocks: "[description]", "file PATH", optional "tests REGEX", then
    "-" lines (the exact original text) and "+" lines (its replacement)."""
    mutations = []
    current = None
    with open(LIST) as f:
        for number, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            if line.startswith("#") or not line.strip():
                continue
            if line.startswith("["):
                current = Mutation(number)
                current.description = line.strip("[]")
                mutations.append(current)
            elif current is None:
                raise SystemExit(f"mutations.txt:{number}: a line before the first [description]")
            elif line.startswith("file "):
                current.file = line[5:].strip()
            elif line.startswith("tests "):
                current.tests = line[6:].strip()
            elif line.startswith("-"):
                current.original.append(line[1:])
            elif line.startswith("+"):
                current.replacement.append(line[1:])
            else:
                raise SystemExit(f"mutations.txt:{number}: unexpected line: {line}")
    for m in mutations:
        if not m.file or not m.original:
            raise SystemExit(f"mutations.txt:{m.line}: a fault needs a file and an original text")
    return mutations


def restore_leftovers():
    for folder, _, files in os.walk(os.path.join(ROOT, "src")):
        for name in files:
            if name.endswith(BACKUP_SUFFIX):
                backup = os.path.join(folder, name)
                os.replace(backup, backup[: -len(BACKUP_SUFFIX)])
                os.utime(backup[: -len(BACKUP_SUFFIX)], None)
                print(f"restored {backup[: -len(BACKUP_SUFFIX)]} from an earlier run", flush=True)


def end_session(session):
    """Kills every process of the session. A killed group is not enough:
    ninja starts each command in a group of its own, and those commands
    would go on compiling or testing a mutant after the run is over."""
    for _ in range(50):
        members = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if fields[0] != "Z" and int(fields[3]) == session:
                members.append(int(entry))
        if not members:
            return
        for pid in members:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.1)


def run(command, timeout, cwd, environment=None):
    """(exit code or None on timeout, output tail). All it started ends on a
    timeout and on an interrupt, test programs included: nothing of a
    mutant's run outlives it."""
    process = subprocess.Popen(command, cwd=cwd, env=environment, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, start_new_session=True)
    try:
        output, _ = process.communicate(timeout=timeout)
        return process.returncode, output
    except subprocess.TimeoutExpired:
        end_session(process.pid)
        output, _ = process.communicate()
        return None, output
    except BaseException:
        end_session(process.pid)
        process.wait()
        raise


def build(build_dir, targets, timeout):
    return run(["nice", "-n", "10", "ninja", "-C", build_dir, "-j2"] + targets, timeout, ROOT)


def test(build_dir, regex, timeout):
    environment = dict(os.environ, ASAN_OPTIONS="abort_on_error=1:detect_leaks=1",
                       UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1")
    command = ["ctest", "-R", regex, "--timeout", str(timeout), "-j2", "--output-on-failure"]
    return run(command, timeout + 30, build_dir, environment)


def failed_tests(output):
    return re.findall(r"\d+ - (\S+) \((?:Failed|Timeout|Subprocess aborted|SEGFAULT|Exception)", output)


# A stop by signal waits while a file is being swapped, so that the tree is
# at every moment either as committed or the mutant with its backup beside it.
STOP_SIGNALS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}


def apply(mutation):
    """The backup's path, or None and why the fault does not apply."""
    path = os.path.join(ROOT, mutation.file)
    with open(path) as f:
        text = f.read()
    original = "\n".join(mutation.original)
    count = text.count(original)
    if count != 1:
        return None, f"the original text occurs {count} times in {mutation.file}"
    backup = path + BACKUP_SUFFIX
    signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    try:
        shutil.copy2(path, backup)
        with open(path, "w") as f:
            f.write(text.replace(original, "\n".join(mutation.replacement)))
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
    return backup, None


def restore(path):
    """Puts the file's backup back, if a mutant of it is in place."""
    backup = path + BACKUP_SUFFIX
    if not os.path.exists(backup):
        return
    signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    try:
        os.replace(backup, path)
        # Newer than the mutant's objects, so that they are built again.
        os.utime(path, None)
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--only", help="regex on the description and the file")
    parser.add_argument("--timeout", type=int, default=300, help="seconds per test run")
    parser.add_argument("--list", action="store_true", help="only list the faults, checking each applies")
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build_dir)

    # A stop by signal restores the file on the way out, as an interrupt does.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    signal.signal(signal.SIGHUP, lambda *_: sys.exit(1))
    restore_leftovers()
    mutations = read_list()
    if args.only:
        mutations = [m for m in mutations if re.search(args.only, m.description + " " + m.file)]
    if args.list:
        stale = 0
        for m in mutations:
            with open(os.path.join(ROOT, m.file)) as f:
                count = f.read().count("\n".join(m.original))
            stale += count != 1
            print(f"{m.file}: {m.description}" + ("" if count == 1 else f"  [original found {count} times]"))
        return 1 if stale else 0

    # The unchanged tree must pass, or every fault would look caught.
    all_targets = sorted({t for m in mutations for t in m.layer()[0]})
    code, output = build(build_dir, all_targets, 3600)
    if code != 0:
        print(output[-3000:])
        raise SystemExit("the unchanged tree does not build")
    for regex in sorted({m.layer()[1] for m in mutations}):
        code, output = test(build_dir, regex, args.timeout)
        if code != 0:
            print(output[-3000:])
            raise SystemExit(f"the unchanged tree fails its tests ({regex})")

    results = {"caught": [], "survived": [], "broken": []}
    for index, m in enumerate(mutations, 1):
        targets, regex = m.layer()
        started = time.time()
        try:
            _, problem = apply(m)
            if problem:
                results["broken"].append((m, problem))
                print(f"[{index}/{len(mutations)}] {m.description}: NOT APPLIED ({problem})", flush=True)
                continue
            code, output = build(build_dir, targets, 1800)
            if code != 0:
                results["broken"].append((m, "does not compile"))
                verdict = "does not compile"
            else:
                code, output = test(build_dir, regex, args.timeout)
                if code == 0:
                    results["survived"].append((m, ""))
                    verdict = "SURVIVED"
                else:
                    failed = failed_tests(output) or (["time limit"] if code is None else ["?"])
                    results["caught"].append((m, ", ".join(failed[:3])))
                    verdict = f"caught by {', '.join(failed[:3])}" + (" ..." if len(failed) > 3 else "")
        finally:
            # Also when the stop came while the mutant was being written.
            restore(os.path.join(ROOT, m.file))
        print(f"[{index}/{len(mutations)}] {m.description}: {verdict} ({time.time() - started:.0f} s)", flush=True)

    # Leave the build as the tree is.
    build(build_dir, all_targets, 3600)
    print()
    print(f"{len(results['caught'])} caught, {len(results['survived'])} survived, "
          f"{len(results['broken'])} not applicable")
    for m, _ in results["survived"]:
        print(f"survivor: {m.file}: {m.description}")
    for m, why in results["broken"]:
        print(f"not applicable: {m.file}: {m.description} ({why})")
    return 1 if results["survived"] or results["broken"] else 0


if __name__ == "__main__":
    sys.exit(main())
