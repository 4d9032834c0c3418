#!/usr/bin/env python3
"""The status page in a real browser.

A server on the simulated card (the demo's sky and band lines) with its
status page on; a client scans the demo transponder so that the card is
tuned and locked; headless Chromium loads "/" and the rendered page must name
the transponder, show the lock and plot the signal with points. The
screenshot is kept beside the test (status-page.png).

Usage: status_page_browser_test.py BUILD_DIR SCRIPTS_DIR SCREENSHOT
Exits 77 (skipped) only when Chromium is not installed.
"""

import html.parser
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

SKIPPED = 77


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def plain_stream(path):
    """Payload packets on the demo's video PID: the demo generator adds the tables."""
    with open(path, "wb") as out:
        for i in range(5000):
            out.write(bytes([0x47, 0x01, 0x00, 0x10 | (i & 0x0F)]) + bytes(184))


class Page(html.parser.HTMLParser):
    """The texts of the elements with an id, and the points of each polyline."""

    def __init__(self):
        super().__init__()
        self.texts, self.lines, self.open = {}, {}, []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "polyline":
            self.lines[attrs.get("class", "")] = attrs.get("points", "").split()
        self.open.append(attrs.get("id"))

    def handle_endtag(self, tag):
        if self.open:
            self.open.pop()

    def handle_data(self, data):
        for ident in self.open:
            if ident:
                self.texts[ident] = self.texts.get(ident, "") + data


def main():
    build, scripts, screenshot = sys.argv[1:4]
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    if not browser:
        print("SKIP: chromium is not installed")
        return SKIPPED
    with tempfile.TemporaryDirectory() as demo:
        plain_stream(os.path.join(demo, "av.ts"))
        subprocess.run(["bash", os.path.join(scripts, "prepare-demo.sh"), build, demo], check=True,
                       stdout=subprocess.DEVNULL)
        port, http_port = free_port(), free_port()
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        server = subprocess.Popen(
            [os.path.join(build, "quelm_server"),
             "force-dorsk,simcard=%s/sky.cfg,port=%d,httpport=%d,basepath=%s" % (demo, port, http_port, demo)],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            url = "http://127.0.0.1:%d/" % http_port
            for _ in range(200):
                try:
                    urllib.request.urlopen(url, timeout=2).read()
                    break
                except OSError:
                    time.sleep(0.05)
            else:
                fail("the status page never answered")
            subprocess.run([os.path.join(build, "quelm_client"), "--port", str(port), "scan-transponder", "19.2E",
                            "11954", "H", "27500", "34"], check=True, stdout=subprocess.DEVNULL, timeout=120)
            # Two samples of the plot after the tuning, 5 s apart.
            time.sleep(11)
            common = [browser, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                      "--user-data-dir=" + os.path.join(demo, "chromium")]
            dom = subprocess.run(common + ["--dump-dom", url], check=True, capture_output=True, text=True,
                                 timeout=120).stdout
            subprocess.run(common + ["--window-size=900,1100", "--screenshot=" + screenshot, url], check=True,
                           capture_output=True, timeout=120)
        finally:
            server.terminate()
            output = server.communicate(timeout=60)[0].decode(errors="replace")
        if server.returncode != 0:
            fail("the server ended with %d:\n%s" % (server.returncode, output))
    page = Page()
    page.feed(dom)
    transponder = page.texts.get("transponder", "")
    if "11954" not in transponder or "19.2E" not in transponder:
        fail("transponder shown as %r" % transponder)
    if page.texts.get("lock", "").strip() != "locked":
        fail("lock shown as %r" % page.texts.get("lock"))
    points = page.lines.get("strength", [])
    if len(points) < 2:
        fail("the strength line has %d points" % len(points))
    tops = [float(p.split(",")[1]) for p in points]
    if min(tops) >= 190:
        fail("the strength line lies on the floor: %r" % points)
    if not os.path.getsize(screenshot):
        fail("empty screenshot")
    print("page: %s, %s, %d points; screenshot %s" % (transponder, page.texts["lock"], len(points), screenshot))
    return 0


if __name__ == "__main__":
    sys.exit(main())
