#!/usr/bin/env python3
"""The tray host's icon under Wine, as a person sees it.

On a virtual X display with Wine's virtual desktop and its taskbar
(explorer /desktop=shell): the server shows its icon in the notification
area, a right click on it opens the menu, and a click on the menu's one item
ends the server, which logs "QUELM server stopped.".

Usage: tray_icon_wine_test.py WINE64 QUELM_SERVER_EXE
Runs in the Wine prefix of WINEPREFIX, with its wineserver already up
(scripts/wine-run.sh). Exits 77 (skipped) when the display tools are missing.
"""

import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tray_icon_test import (ICON_RGB, click, fail, find_colour, open_menu, screenshot,  # noqa: E402
                            virtual_display, wait_for)

SKIPPED = 77
TOOLS = ["Xvfb", "xdotool", "xwd"]


def windows_path(path):
    """The build machine's path as Wine shows it: its root is drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def server_pids(exe_name):
    """Process ids of the Windows program `exe_name` running in this test's
    Wine prefix (other builds' runs have prefixes of their own)."""
    prefix = ("WINEPREFIX=" + os.environ["WINEPREFIX"]).encode()
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                first = f.read().split(b"\0")[0].decode(errors="replace")
            with open("/proc/%s/environ" % entry, "rb") as f:
                environment = f.read().split(b"\0")
        except OSError:
            continue
        if first.replace("\\", "/").lower().endswith("/" + exe_name.lower()) and prefix in environment:
            pids.append(int(entry))
    return pids


def run(wine, server, display, work):
    base = os.path.join(work, "base")
    os.makedirs(os.path.join(base, "DB"), exist_ok=True)
    env = dict(os.environ, DISPLAY=display)
    exe_name = os.path.basename(server)
    output = open(os.path.join(work, "server.out"), "w+")
    # The desktop starts the server inside itself.
    desktop = subprocess.Popen([wine, "explorer", "/desktop=shell,800x600", windows_path(server),
                                "basepath=%s,force-null,log,port=0" % windows_path(base)],
                               stdout=output, stderr=subprocess.STDOUT, env=env)
    try:
        icon = wait_for(lambda: find_colour(screenshot(display), ICON_RGB), 60, step=0.5)
        if icon is None:
            fail("no icon in the notification area within 60 s")
        pids = server_pids(exe_name)
        if not pids:
            fail("the icon is there but no %s runs" % exe_name)

        menu = open_menu(display, icon, 10)
        if not server_pids(exe_name):
            fail("the server ended before its menu item was chosen")

        # The menu has one item: its middle is "Exit".
        click(display, (menu[0] + menu[2]) // 2, (menu[1] + menu[3]) // 2, 1)
        if wait_for(lambda: not server_pids(exe_name), 20) is None:
            fail("\"Exit\" did not end the server within 20 s")
        with open(os.path.join(base, "quelm.log"), encoding="latin-1") as log:
            text = log.read()
        if "QUELM server stopped." not in text:
            fail("no \"QUELM server stopped.\" in the log:\n" + text[-2000:])
        if not wait_for(lambda: find_colour(screenshot(display), ICON_RGB) is None, 10):
            fail("the icon stayed in the notification area after the server ended")
    finally:
        for pid in server_pids(exe_name):
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        if desktop.poll() is None:
            desktop.terminate()
            try:
                desktop.wait(timeout=10)
            except subprocess.TimeoutExpired:
                desktop.kill()
                desktop.wait()
    print("PASS: icon shown, menu opened, \"Exit\" ended the server")


def main():
    wine, server = sys.argv[1], os.path.abspath(sys.argv[2])
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if missing:
        print("SKIP: the virtual display's tools are not installed (%s)" % ", ".join(missing))
        sys.exit(SKIPPED)
    if not os.environ.get("WINEPREFIX"):
        fail("no WINEPREFIX: run under scripts/wine-run.sh")
    with virtual_display("800x600", "quelm-wine-tray-") as (display, work):
        run(wine, server, display, work)


if __name__ == "__main__":
    main()
