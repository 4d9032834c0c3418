#!/usr/bin/env python3
"""The desktop host's tray icon as a person sees it.

On a virtual X display with an XEmbed tray (trayer) and a session bus: the
server shows its icon, a right click on it opens the menu, and a click on the
menu's one item ends the server, which logs "QUELM server stopped.". A
server that cannot start ends without ever showing the icon.

Usage: tray_icon_test.py QUELM_SERVER
Exits 77 (skipped) only when the virtual display's tools are not installed.
"""

import contextlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

SKIPPED = 77
TOOLS = ["Xvfb", "trayer", "xdotool", "xwd", "dbus-run-session"]
# The icon's disc colour (quelm_server.png).
ICON_RGB = (255, 120, 0)


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def read_xwd(data):
    """(width, height, pixel(x, y) -> (r, g, b)) of a true-colour ZPixmap XWD dump."""
    fields = struct.unpack(">25I", data[:100])
    header_size, width, height = fields[0], fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    ncolors = fields[19]
    if bits_per_pixel not in (24, 32):
        fail("screenshot with %d bits per pixel" % bits_per_pixel)
    size = bits_per_pixel // 8
    offset = header_size + 12 * ncolors
    pixels = data[offset:]
    order = "little" if byte_order == 0 else "big"
    masks = fields[14:17]

    def channel(value, mask):
        shift = (mask & -mask).bit_length() - 1
        return (value & mask) >> shift

    def pixel(x, y):
        start = y * bytes_per_line + x * size
        value = int.from_bytes(pixels[start:start + size], order)
        return tuple(channel(value, m) for m in masks)

    return width, height, pixel


def screenshot(display):
    data = subprocess.run(["xwd", "-root", "-silent", "-display", display], check=True,
                          stdout=subprocess.PIPE).stdout
    return read_xwd(data)


def find_colour(shot, rgb, tolerance=12):
    """Bounding box (x0, y0, x1, y1) of the pixels near `rgb`, or None."""
    width, height, pixel = shot
    box = None
    for y in range(height):
        for x in range(width):
            p = pixel(x, y)
            if all(abs(a - b) <= tolerance for a, b in zip(p, rgb)):
                box = (x, y, x, y) if box is None else (min(box[0], x), min(box[1], y), max(box[2], x), max(box[3], y))
    return box


def changed_box(before, after, outside):
    """Bounding box of the pixels that differ between two shots, ignoring `outside`."""
    width, height, old = before
    _, _, new = after
    box = None
    for y in range(0, height, 2):
        for x in range(0, width, 2):
            if outside[0] <= x <= outside[2] and outside[1] <= y <= outside[3]:
                continue
            if old(x, y) != new(x, y):
                box = (x, y, x, y) if box is None else (min(box[0], x), min(box[1], y), max(box[2], x), max(box[3], y))
    return box


def wait_for(predicate, seconds, step=0.2):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return None


def click(display, x, y, button):
    subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", str(button)], check=True,
                   env=dict(os.environ, DISPLAY=display))


def inner(server, work):
    display = os.environ["DISPLAY"]
    base = os.path.join(work, "base")
    os.makedirs(os.path.join(base, "DB"), exist_ok=True)
    trayer = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                               "--height", "32", "--transparent", "false", "--tint", "0xffffff"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    process = None
    try:
        time.sleep(0.5)
        before = screenshot(display)
        output = open(os.path.join(work, "server.out"), "w+")
        # A sanitizer build keeps checking the server's own leaks, not the toolkit's.
        suppressions = os.path.join(os.path.dirname(os.path.abspath(__file__)), "desktop_leaks.supp")
        env = dict(os.environ)
        env["LSAN_OPTIONS"] = ":".join(filter(None, [env.get("LSAN_OPTIONS"), "suppressions=" + suppressions]))

        # No card: the start fails and no icon ever shows.
        failed = subprocess.run([server, "basepath=%s,log,port=0" % base], stdout=output,
                                stderr=subprocess.STDOUT, env=env, timeout=30)
        if failed.returncode == 0:
            fail("a server without a card ended with status 0")
        if find_colour(screenshot(display), ICON_RGB) is not None:
            fail("a server that failed to start left an icon")

        process = subprocess.Popen([server, "basepath=%s,force-null,log,port=0" % base],
                                   stdout=output, stderr=subprocess.STDOUT, env=env)
        icon = wait_for(lambda: find_colour(screenshot(display), ICON_RGB), 15)
        if icon is None:
            fail("no icon in the tray within 15 s")
        if find_colour(before, ICON_RGB) is not None:
            fail("the icon's colour was on the screen before the server started")
        hint = subprocess.run(["xdotool", "search", "--name", "^QUELM server$"], stdout=subprocess.PIPE,
                              text=True).stdout.split()
        if not hint:
            fail("no icon window named \"QUELM server\"")

        menu = open_menu(display, icon, 5)
        if process.poll() is not None:
            fail("the server ended before its menu item was chosen")

        # The menu has one item: its middle is "Exit".
        click(display, (menu[0] + menu[2]) // 2, (menu[1] + menu[3]) // 2, 1)
        try:
            status = process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            fail("\"Exit\" did not end the server within 15 s")
        if status != 0:
            output.seek(0)
            fail("the server ended with status %d:\n%s" % (status, output.read()[-3000:]))
        with open(os.path.join(base, "quelm.log"), encoding="latin-1") as log:
            if "QUELM server stopped." not in log.read():
                fail("no \"QUELM server stopped.\" in the log")
        gone = wait_for(lambda: find_colour(screenshot(display), ICON_RGB) is None, 5)
        if not gone:
            fail("the icon stayed in the tray after the server ended")
    finally:
        if process is not None and process.poll() is None:
            process.kill()
            process.wait()
        trayer.kill()
        trayer.wait()
    print("PASS: icon shown, menu opened, \"Exit\" ended the server")


def open_menu(display, icon, seconds):
    """Right-clicks the middle of the icon's box; the box of what changed
    around it (the menu), or a failure when nothing did within `seconds`."""
    x, y = (icon[0] + icon[2]) // 2, (icon[1] + icon[3]) // 2
    shown = screenshot(display)
    click(display, x, y, 3)
    menu = wait_for(lambda: changed_box(shown, screenshot(display), (icon[0] - 4, icon[1] - 4, icon[2] + 4,
                                                                        icon[3] + 4)), seconds)
    if menu is None:
        fail("a right click on the icon opened no menu")
    return menu


@contextlib.contextmanager
def virtual_display(size, work_prefix):
    """An Xvfb display of `size` ("WxH") and a scratch folder, both gone
    afterwards; yields the display's name and the folder."""
    work = tempfile.mkdtemp(prefix=work_prefix)
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", size + "x24", "-nolisten",
                             "tcp"], pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    try:
        # The read end stays open: Xvfb writes to it again when it resets.
        number = os.read(read_end, 64).decode().strip()
        if not number:
            fail("Xvfb did not start")
        yield ":" + number, work
    finally:
        xvfb.terminate()
        xvfb.wait()
        os.close(read_end)
        shutil.rmtree(work, ignore_errors=True)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--inner":
        inner(sys.argv[2], sys.argv[3])
        return
    server = os.path.abspath(sys.argv[1])
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if missing:
        print("SKIP: the virtual desktop's tools are not installed (%s); scripts/install-deps.sh installs them"
              % ", ".join(missing))
        sys.exit(SKIPPED)
    with virtual_display("640x480", "quelm-tray-") as (display, work):
        # No accessibility bus: it would only talk on the output.
        env = dict(os.environ, DISPLAY=display, NO_AT_BRIDGE="1")
        env.pop("WAYLAND_DISPLAY", None)
        result = subprocess.run(["dbus-run-session", "--", sys.executable, os.path.abspath(__file__), "--inner",
                                 server, work], env=env, stderr=subprocess.DEVNULL)
    sys.exit(result.returncode)


if __name__ == "__main__":
    main()
