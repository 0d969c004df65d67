#!/usr/bin/env python3
"""The heat map of corvafit-grid through a real SVG renderer: the document is well-formed and
self-contained, and the rendered picture shows the best cell marked, in the brightest colour of
the scale, with the legend to the right of every panel and every text inside the canvas, for
several panels wrapped into rows and for a linear kernel's single row. Exit code 77: a tool is
missing."""

import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
import zlib

SVG = "{http://www.w3.org/2000/svg}"


def read_png(path):
    """Pixels of an 8-bit RGB or RGBA PNG as rows of (r, g, b) tuples."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and colour in (2, 6) and interlace == 0, "unexpected PNG format"
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    channels = 4 if colour == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = previous[i]
            c = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else b if pb <= pc else c
                line[i] = (line[i] + pred) & 255
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        previous = line
    return rows


def make_set(path, regression):
    rng = random.Random(17)
    with open(path, "w") as f:
        for i in range(90):
            x = [rng.uniform(-1, 1) for _ in range(3)]
            y = x[0] * 2 - x[1] if regression else (1 if x[0] + x[1] > 0.2 else 2)
            f.write("%.6g %s\n" % (y, " ".join("%d:%.6g" % (k + 1, v) for k, v in enumerate(x))))


def close(a, b, tolerance):
    return all(abs(p - q) <= tolerance for p, q in zip(a, b))


def text_boxes(root):
    """Each text's box as (left, top, right, bottom, text), from its anchor, font size and a
    generous average glyph width; rotated texts turn their box by the quarter turn."""
    boxes = []
    for t in root.iter(SVG + "text"):
        content = "".join(t.itertext())
        if not content:
            continue
        x, y, size = float(t.get("x")), float(t.get("y")), float(t.get("font-size"))
        width = 0.55 * size * len(content)
        anchor = t.get("text-anchor", "start")
        left = x - width / 2 if anchor == "middle" else x - width if anchor == "end" else x
        box = (left, y - 0.8 * size, left + width, y + 0.25 * size)
        if "rotate(-90" in t.get("transform", ""):
            # About (x, y): the text runs upwards.
            box = (x - 0.8 * size, y - (box[2] - x), x + 0.25 * size, y - (box[0] - x))
        boxes.append(box + (content,))
    return boxes


def check_canvas(root):
    width, height = float(root.get("width")), float(root.get("height"))
    for left, top, right, bottom, content in text_boxes(root):
        assert left >= 0 and top >= 0 and right <= width and bottom <= height, \
            "text %r at (%g, %g)-(%g, %g) leaves the %gx%g canvas" % (
                content, left, top, right, bottom, width, height)


def check_layout(grid, work):
    """Four ratio panels wrap into more than one row; a linear kernel's one row keeps its
    legend and labels inside the canvas."""
    data = os.path.join(work, "set")
    make_set(data, False)
    for extra, rows_wanted in ((["--cv=local", "--log2c=-3,3,1", "--log2g=-2,0,1",
                                 "--ratios=0.05,0.1,0.2,0.3"], 2),
                               (["-t", "0", "--log2c=-3,5,1"], 1)):
        svg = os.path.join(work, "layout.svg")
        subprocess.run([grid] + extra + ["--svg=" + svg, data], capture_output=True, check=True)
        subprocess.run(["rsvg-convert", "-f", "png", "-o", os.path.join(work, "l.png"), svg],
                       check=True)
        root = ET.parse(svg).getroot()
        check_canvas(root)
        tops = set()
        for g in root.iter(SVG + "g"):
            if g.get("class") == "panel":
                tops.add(min(float(r.get("y")) for r in g.iter(SVG + "rect")))
        assert len(tops) == rows_wanted, "panels in %d rows, not %d" % (len(tops), rows_wanted)
        width, height = float(root.get("width")), float(root.get("height"))
        assert width < 1400, "panels not wrapped: %g wide" % width
        for r in root.find(".//%sg[@id='legend']" % SVG).iter(SVG + "rect"):
            assert float(r.get("y")) + float(r.get("height")) <= height + 1, "legend clipped"
        title = next(root.iter(SVG + "text")).text
        assert "5-fold" in title and "cross-validation" in title, title
        assert ("local" in title) == ("--cv=local" in extra), title


def check(grid, work, regression):
    data = os.path.join(work, "set")
    make_set(data, regression)
    svg = os.path.join(work, "map.svg")
    png = os.path.join(work, "map.png")
    args = [grid, "--cv=local", "--log2c=-1,3,2", "--log2g=-2,0,1", "--ratios=0.1,0.3",
            "--svg=" + svg, data]
    if regression:
        args[1:1] = ["-s", "3"]
    run = subprocess.run(args, capture_output=True, text=True, check=True)
    best_line = run.stdout.strip().splitlines()[-1]
    # Cells show at most 4 significant digits.
    best_figure = "%.4g" % float(best_line.split()[-1])

    subprocess.run(["xmllint", "--noout", svg], check=True)
    text = open(svg).read()
    for banned in ("<script", "href", "<image", "@import", "url("):
        assert banned not in text, "not self-contained: " + banned
    subprocess.run(["rsvg-convert", "-f", "png", "-o", png, svg], check=True)
    pixels = read_png(png)

    root = ET.parse(svg).getroot()
    assert abs(float(root.get("width")) - len(pixels[0])) <= 1
    best = root.find(".//%srect[@id='best']" % SVG)
    assert best is not None, "no best mark"
    bx, by = float(best.get("x")) - 1.5, float(best.get("y")) - 1.5
    bw, bh = float(best.get("width")) + 3, float(best.get("height")) + 3
    cell = [r for r in root.iter(SVG + "rect")
            if r.get("fill", "none") != "none" and r.get("x") == "%g" % bx and
            r.get("y") == "%g" % by]
    assert len(cell) == 1, "the best mark is not on a cell"
    fill = cell[0].get("fill")
    fill = tuple(int(fill[i:i + 2], 16) for i in (1, 3, 5))
    # The cell's colour, inside the mark and clear of the printed value.
    inside = pixels[int(by + 5)][int(bx + 5)]
    assert close(inside, fill, 2), "best cell renders %s, fill %s" % (inside, fill)
    mark = pixels[int(by + bh / 2)][int(bx + 1)]
    assert close(mark, (255, 0, 0), 30), "best mark renders %s" % (mark,)
    # The printed value of the marked cell is the best figure.
    values = [t.text for t in root.iter(SVG + "text")
              if bx < float(t.get("x")) < bx + bw and by < float(t.get("y")) < by + bh]
    assert values == [best_figure], "best cell shows %s, best is %s" % (values, best_figure)
    check_canvas(root)

    legend = root.find(".//%sg[@id='legend']" % SVG)
    stripes = legend.findall(SVG + "rect")
    lx = float(stripes[0].get("x"))
    cells_right = max(float(r.get("x")) + float(r.get("width"))
                      for r in root.iter(SVG + "rect") if r.get("width") == "58")
    assert lx > cells_right, "legend overlaps the panels"
    top_y = float(stripes[0].get("y"))
    bottom_y = float(stripes[-1].get("y")) + float(stripes[-1].get("height")) - 1
    top = pixels[int(top_y + 1)][int(lx + 5)]
    bottom = pixels[int(bottom_y - 1)][int(lx + 5)]
    assert sum(top) > sum(bottom) + 200, "legend not bright at the top: %s %s" % (top, bottom)
    # The best point is the best value of the grid: the bright end of the legend.
    assert close(inside, top, 12), "best cell %s, top of the legend %s" % (inside, top)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: grid_heat_map.py corvafit-grid")
    for tool in ("xmllint", "rsvg-convert"):
        if shutil.which(tool) is None:
            print("skipped: %s is not installed" % tool)
            sys.exit(77)
    with tempfile.TemporaryDirectory(prefix="corvafit-grid-svg-") as work:
        check(sys.argv[1], work, regression=False)
        check(sys.argv[1], work, regression=True)
        check_layout(sys.argv[1], work)
    print("heat maps ok")


if __name__ == "__main__":
    main()
