#!/usr/bin/env python3
"""corvafit-grid --html in headless Chromium, driven over the DevTools pipe: the page loads with
no console error and fetches nothing, its table holds the --out table's rows one per point and
sorts by any column, its best point is the table's, hovering a cell shows that cell's point, the
commands it gives reproduce the best figure, and a screenshot shows the heat map with the best
cell's colour (the bright end of the scale) inside the red frame. Exit code 77: Chromium is
missing outside CI."""

import base64
import fcntl
import json
import math
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from grid_heat_map import read_png  # noqa: E402


class Browser:
    """Chromium with the DevTools protocol on file descriptors 3 and 4."""

    def __init__(self, profile):
        to_browser, ours_write = os.pipe()
        ours_read, from_browser = os.pipe()
        # Copies above the numbers the child takes, so that moving them to 3 and 4 never
        # overwrites one before it is moved.
        child_in = fcntl.fcntl(to_browser, fcntl.F_DUPFD_CLOEXEC, 10)
        child_out = fcntl.fcntl(from_browser, fcntl.F_DUPFD_CLOEXEC, 10)

        def descriptors():
            os.dup2(child_in, 3)
            os.dup2(child_out, 4)

        flags = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--hide-scrollbars",
                 "--user-data-dir=" + profile, "--remote-debugging-pipe"]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")
        self.process = subprocess.Popen([shutil.which("chromium")] + flags + ["about:blank"],
                                        preexec_fn=descriptors, pass_fds=(3, 4),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        for fd in (to_browser, from_browser, child_in, child_out):
            os.close(fd)
        self._write = os.fdopen(ours_write, "wb")
        self._read = os.fdopen(ours_read, "rb")
        self._buffer = b""
        self._next_id = 0
        self.events = []
        self.session = None

    def close(self):
        try:
            self.call("Browser.close", session=False)
        except Exception:  # the browser may be gone already
            pass
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self._write.close()
        self._read.close()

    def _receive(self):
        while b"\0" not in self._buffer:
            data = self._read.read1(1 << 16)
            if not data:
                raise RuntimeError("Chromium closed the DevTools pipe")
            self._buffer += data
        message, _, self._buffer = self._buffer.partition(b"\0")
        return json.loads(message)

    def call(self, method, params=None, session=True):
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        self._write.write(json.dumps(message).encode() + b"\0")
        self._write.flush()
        while True:
            reply = self._receive()
            if reply.get("id") == self._next_id:
                if "error" in reply:
                    raise RuntimeError("%s: %s" % (method, reply["error"]))
                return reply["result"]
            self.events.append(reply)

    def wait_for(self, method):
        for event in self.events:
            if event.get("method") == method:
                return event
        while True:
            event = self._receive()
            self.events.append(event)
            if event.get("method") == method:
                return event

    def open(self, url, width, height):
        target = self.call("Target.createTarget", {"url": "about:blank"}, session=False)
        self.session = self.call("Target.attachToTarget",
                                 {"targetId": target["targetId"], "flatten": True},
                                 session=False)["sessionId"]
        for domain in ("Page", "Runtime", "Log", "Network"):
            self.call(domain + ".enable")
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
        self.events = []
        self.call("Page.navigate", {"url": url})
        self.wait_for("Page.loadEventFired")

    def value(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in result:
            raise RuntimeError("%s: %s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    def problems(self):
        """Console errors, uncaught exceptions and requests beyond the page itself."""
        found = []
        for event in self.events:
            method, params = event.get("method"), event.get("params", {})
            if method == "Runtime.exceptionThrown":
                found.append("exception: %s" % params["exceptionDetails"].get("text"))
            elif method == "Runtime.consoleAPICalled" and params.get("type") in ("error",
                                                                                 "warning"):
                found.append("console %s: %s" % (params["type"], params.get("args")))
            elif method == "Log.entryAdded" and params["entry"].get("level") in ("error",
                                                                                 "warning"):
                found.append("log: %s" % params["entry"].get("text"))
            elif method == "Network.requestWillBeSent":
                url = params["request"]["url"]
                if not url.startswith("file://") or params.get("type") != "Document":
                    found.append("request: %s" % url)
        return found


def table_of(path):
    with open(path) as f:
        lines = f.read().splitlines()
    assert lines[0].startswith("# corvafit-grid table"), lines[0]
    return lines[1].split("\t"), [line.split("\t") for line in lines[2:]]


def number(text):
    try:
        v = float(text)
    except ValueError:
        return None
    return None if math.isnan(v) else v


def best_row(header, rows, higher_is_better):
    """The earliest point with the best figure; a figure that is not a number never wins."""
    k = header.index("accuracy") if higher_is_better else header.index("mean_squared_error")
    best = None
    for i, row in enumerate(rows):
        v = number(row[k])
        if v is None:
            continue
        if best is None or (v > best[1] if higher_is_better else v < best[1]):
            best = (i, v)
    return best[0]


def sorted_points(rows, k, ascending):
    """The page's order: numbers by value, equal values and the rest in grid order."""
    def key(i):
        v = number(rows[i][k])
        return (1, 0, rows[i][k], i) if v is None else (0, v if ascending else -v, "", i)
    return sorted(range(len(rows)), key=key)


def close(a, b, tolerance):
    return all(abs(x - y) <= tolerance for x, y in zip(a, b))


def check_picture(browser, best):
    """The red frame around the best cell, that cell in the bright end of the legend, and a map
    that is not blank."""
    box = browser.value("""(function () {
      var r = document.querySelector('#maps svg').getBoundingClientRect();
      window.scrollTo(0, r.top + window.scrollY - 10);
      function box(e) { var b = e.getBoundingClientRect();
        return [b.left, b.top, b.width, b.height]; }
      var stripes = document.querySelectorAll('#legend rect');
      return {map: box(document.querySelector('#maps svg')),
              frame: box(document.getElementById('best')),
              cell: box(document.querySelector('#maps rect[data-point="%d"]')),
              fill: document.querySelector('#maps rect[data-point="%d"]').getAttribute('fill'),
              top: box(stripes[0]), bottom: box(stripes[stripes.length - 1])};
    })()""" % (best, best))
    shot = base64.b64decode(browser.call("Page.captureScreenshot", {"format": "png"})["data"])
    with tempfile.NamedTemporaryFile(suffix=".png") as f:
        f.write(shot)
        f.flush()
        pixels = read_png(f.name)

    def at(x, y):
        return pixels[int(y)][int(x)]

    mx, my, mw, mh = box["map"]
    colours = {at(x, y) for x in range(int(mx), int(mx + mw), 3)
               for y in range(int(my), int(min(my + mh, len(pixels))), 3)}
    assert len(colours) > 20, "the heat map looks blank: %d colours" % len(colours)
    fx, fy, fw, fh = box["frame"]
    assert close(box["cell"][:2], [fx - 1.5, fy - 1.5], 0.5), "the frame is not on the best cell: %s" % box
    red = at(fx + 0.5, fy + fh / 2)
    assert red[0] > 200 and red[1] < 60 and red[2] < 60, "no red frame at the best cell: %s" % (
        red,)
    cx, cy, cw, ch = box["cell"]
    # Just inside the frame, away from the figure printed in the cell's middle.
    inside = at(cx + 6, cy + 6)
    fill = tuple(int(box["fill"][i:i + 2], 16) for i in (1, 3, 5))
    assert close(inside, fill, 3), "best cell shows %s, its fill is %s" % (inside, fill)
    tx, ty, tw, th = box["top"]
    top = at(tx + tw / 2, ty + th / 2)
    bx, by, bw, bh = box["bottom"]
    bottom = at(bx + bw / 2, by + bh / 2)
    assert sum(top) > sum(bottom) + 200, "legend not bright at the top: %s %s" % (top, bottom)
    assert close(inside, top, 12), "best cell %s, top of the legend %s" % (inside, top)


def check_sorting(browser, header, rows):
    for name in (header[-1], "log2g"):
        k = header.index(name)
        for ascending in (True, False):
            browser.value("document.querySelectorAll('#points th')[%d].click()" % k)
            shown = browser.value("Array.prototype.map.call(document.querySelectorAll("
                                  "'#points tbody tr'), function (r) {"
                                  "return Number(r.getAttribute('data-point')); })")
            assert shown == sorted_points(rows, k, ascending), "sorted by %s %s: %s" % (
                name, "up" if ascending else "down", shown)
            sort = browser.value("document.querySelectorAll('#points th')[%d]"
                                 ".getAttribute('aria-sort')" % k)
            assert sort == ("ascending" if ascending else "descending"), sort


def check_hover(browser, header, rows, point):
    box = browser.value("""(function () {
      var cell = document.querySelector('#maps rect[data-point="%d"]');
      cell.scrollIntoView({block: 'center'});
      var b = cell.getBoundingClientRect();
      return [b.left + b.width / 2, b.top + b.height / 2];
    })()""" % point)
    browser.call("Input.dispatchMouseEvent", {"type": "mouseMoved", "x": box[0], "y": box[1]})
    detail = browser.value("document.getElementById('detail').textContent")
    expected = ", ".join("%s %s" % pair for pair in zip(header, rows[point]))
    assert detail == expected, "hover shows %r, expected %r" % (detail, expected)
    lit = browser.value("document.querySelector('#points tr.lit').getAttribute('data-point')")
    assert lit == str(point), "row %s lit on hovering point %d" % (lit, point)
    title = browser.value("document.querySelector('#maps rect[data-point=\"%d\"] title')"
                          ".textContent" % point)
    assert title == "\n".join("%s %s" % pair for pair in zip(header, rows[point])), title


def check_report(bins, work, case):
    out, page = os.path.join(work, "t.tsv"), os.path.join(work, "r.html")
    for f in (out, page):
        if os.path.exists(f):
            os.remove(f)
    args = case["args"] + ["--out=" + out, "--html=" + page, case["data"]]
    run = subprocess.run([bins["grid"]] + args, capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    header, rows = table_of(out)
    best = best_row(header, rows, case["higher_is_better"])

    browser = Browser(os.path.join(work, "profile-" + case["name"]))
    try:
        browser.open("file://" + page, 1280, 1000)
        shown = browser.value("Array.prototype.map.call(document.querySelectorAll("
                              "'#points tbody tr'), function (r) { return [r.getAttribute("
                              "'data-point')].concat(Array.prototype.map.call(r.cells, "
                              "function (c) { return c.textContent; })); })")
        assert [row[1:] for row in shown] == rows, "the page's rows differ from --out"
        assert [row[0] for row in shown] == [str(i) for i in range(len(rows))]
        heads = browser.value("Array.prototype.map.call(document.querySelectorAll('#points th'),"
                              " function (h) { return h.textContent; })")
        assert heads == header, heads
        cells = browser.value("document.querySelectorAll('#maps rect[data-point]').length")
        assert cells == len(rows), "%d cells for %d points" % (cells, len(rows))

        best_shown = browser.value("document.getElementById('best-point')"
                                   ".getAttribute('data-point')")
        assert best_shown == str(best), "page's best %s, table's %d" % (best_shown, best)
        best_line = [line for line in run.stdout.splitlines() if line.startswith("best:")][0]
        assert browser.value("document.getElementById('best-line').textContent") == best_line
        estimate = browser.value("document.getElementById('estimate').textContent")
        for words in case["estimate"]:
            assert words in estimate, "%r not in the estimate: %r" % (words, estimate)

        check_picture(browser, best)
        check_hover(browser, header, rows, (best + 1) % len(rows))
        check_sorting(browser, header, rows)
        problems = browser.problems()
        assert not problems, "the page: %s" % problems

        # The commands on the page give what the run gave.
        command = shlex.split(browser.value(
            "document.getElementById('best-command').textContent"))
        assert command[0] == "corvafit", command
        alone = subprocess.run([bins["train"]] + command[1:], capture_output=True, text=True,
                               timeout=600)
        assert alone.returncode == 0, alone.stderr
        k = len(header) - len(alone.stdout.split())
        assert alone.stdout.split() == rows[best][k:], "%s gives %r, the table %r" % (
            command, alone.stdout, rows[best])
        again = shlex.split(browser.value("document.getElementById('grid-command').textContent"))
        assert again[0] == "corvafit-grid" and again[1:] == args, again
    finally:
        browser.close()


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: grid_html_report.py corvafit-grid corvafit examples_dir")
    if shutil.which("chromium") is None:
        if os.environ.get("CI"):
            sys.exit("chromium is not installed (scripts/install-deps.sh installs it)")
        print("skipped: chromium is not installed")
        sys.exit(77)
    bins = {"grid": sys.argv[1], "train": sys.argv[2]}
    examples = sys.argv[3]
    cases = [
        {"name": "classification", "higher_is_better": True,
         "data": os.path.join(examples, "demo.txt"),
         "args": ["--log2c=-1,5,2", "--log2g=-5,-1,1", "-v", "3"],
         "estimate": ["global", "3, drawn at random", "seed1"]},
        {"name": "local", "higher_is_better": True,
         "data": os.path.join(examples, "demo.txt"),
         "args": ["--cv=local", "--ratios=0.1,0.3", "--log2c=0,2,2", "--log2g=-4,-2,2",
                  "--seed=7", "--stratified", "-v", "4"],
         "estimate": ["local", "4, stratified", "ratios0.1, 0.3", "seed7"]},
        {"name": "regression", "higher_is_better": False,
         "data": os.path.join(examples, "demo_regression.txt"),
         "args": ["-s", "3", "--log2p=-4,-2,2", "--log2c=-1,1,2", "--log2g=-3,-1,1"],
         "estimate": ["global", "5, drawn at random"]},
    ]
    with tempfile.TemporaryDirectory(prefix="corvafit-grid-html-") as work:
        # A name that HTML and the shell must both quote: the page shows it as it is and its
        # commands still name the file.
        odd = os.path.join(work, "it's <b>&amp; $HOME.txt")
        shutil.copyfile(os.path.join(examples, "demo.txt"), odd)
        cases.append({"name": "odd name", "higher_is_better": True, "data": odd,
                      "args": ["--log2c=0,2,2", "--log2g=-3,-2,1", "-v", "3"],
                      "estimate": ["it's <b>&amp; $HOME.txt"]})
        for case in cases:
            try:
                check_report(bins, work, case)
            except AssertionError as e:
                sys.exit("%s: %s" % (case["name"], e))
    print("reports ok")


if __name__ == "__main__":
    main()
