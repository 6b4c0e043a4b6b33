#!/usr/bin/env python3
"""Viewer speed in headless Chromium: a 4148 x 4362 bitshuffle/LZ4 NeXus
series served by quorbin-view, timed with the page's performance marks.

    python3 bench/view_speed.py --view build/view/quorbin-view [--frames 8] [--runs 3]
                                [--series FILE]

Prints the time from opening the page to the first frame on screen, the time
from asking for the next frame to its being drawn (each step of the series),
and whether a contrast change sent any request, with where the time went:
the server's parts (Server-Timing: frame read and decode, binning with the
statistics, encoding, compression) and the page's (response, body, parse,
colouring, drawing). The series is written with h5py and Debian's bitshuffle
filter unless --series names one written before (kept with --keep)."""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

WIDTH, HEIGHT = 4148, 4362


def write_series(path, frames):
    import h5py
    import numpy
    from bitshuffle import h5 as bshuf_h5
    rng = numpy.random.default_rng(7)
    with h5py.File(path, "w") as f:
        data = f.create_dataset("/entry/data/data", (frames, HEIGHT, WIDTH), dtype="uint32",
                                chunks=(1, HEIGHT, WIDTH), compression=bshuf_h5.H5FILTER,
                                compression_opts=(0, bshuf_h5.H5_COMPRESS_LZ4))
        yy, xx = numpy.mgrid[0:HEIGHT, 0:WIDTH]
        radius = numpy.hypot(xx - WIDTH / 2, yy - HEIGHT / 2)
        background = (40 * numpy.exp(-radius / 900)).astype(numpy.uint32)
        for k in range(frames):
            frame = background + rng.poisson(2, size=(HEIGHT, WIDTH)).astype(numpy.uint32)
            spots = rng.integers(0, [WIDTH, HEIGHT], size=(3000, 2))
            frame[spots[:, 1], spots[:, 0]] = rng.integers(100, 60000, size=3000)
            # Module gaps as the detectors mark them.
            frame[:, 1028:1040] = 0xFFFFFFFF
            frame[512:550, :] = 0xFFFFFFFF
            data[k] = frame
        det = f.create_group("/entry/instrument/detector")
        det["x_pixel_size"] = 75e-6
        det["y_pixel_size"] = 75e-6
        det["distance"] = 0.2
        det["beam_center_x"] = WIDTH / 2
        det["beam_center_y"] = HEIGHT / 2
        f["/entry/instrument/beam/incident_wavelength"] = 0.98


def uptime():
    with open("/proc/loadavg") as f:
        return "load average %s" % " ".join(f.read().split()[:3])


# The frame request's resource timing and the page's steps for one shown frame,
# as milliseconds from the request.
BREAKDOWN = """
const s = window.quorbinView.state.shown[arguments[0]];
const frames = performance.getEntriesByType('resource').filter(e => e.name.includes('/api/frame'));
const e = frames.filter(e => e.startTime >= s.requested - 1)[0];
const out = {steps: s.steps, requested: s.requested, shown: s.shown};
if (e) out.resource = {start: e.startTime, requestStart: e.requestStart, responseStart: e.responseStart,
                       responseEnd: e.responseEnd, encoded: e.encodedBodySize, decoded: e.decodedBodySize,
                       server: e.serverTiming.map(t => [t.name, t.duration])};
return out;
"""


# Before the frame is asked for: the page, its script and the list of images.
PAGE_LOAD = """
const n = performance.getEntriesByType('navigation')[0];
const out = [['page received', n.responseEnd]];
for (const e of performance.getEntriesByType('resource')) {
  const name = e.name.split('?')[0].split('/').pop();
  if (name === 'viewer.js' || name === 'list') out.push([name + ' received', e.responseEnd]);
}
out.push(['script ran', n.domContentLoadedEventStart]);
return out;
"""


def describe(b):
    r = b.get("resource")
    parts = []
    if r:
        parts.append("server " + " ".join("%s %.0f" % (n, d) for n, d in r["server"]))
        parts.append("response %.0f, body %.0f (%.1f MB sent, %.1f MB cells)" % (
            r["responseStart"] - b["requested"], r["responseEnd"] - b["requested"],
            r["encoded"] / 1e6, r["decoded"] / 1e6))
    st = b["steps"]
    if "body" in st:
        parts.append("page: body %.0f, parsed %.0f, coloured %.0f, drawn %.0f" % (
            st["body"] - b["requested"], st["parsed"] - b["requested"], st["coloured"] - b["requested"],
            b["shown"] - b["requested"]))
    return "; ".join(parts)


def run_once(args, series, work, k):
    from conftest import chromium_options
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    server = subprocess.Popen([args.view, series], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = server.stdout.readline().strip()
    url = re.fullmatch(r"quorbin-view: (\S+)", line).group(1)
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")),
                              options=chromium_options(os.path.join(work, "profile%d" % k)))
    try:
        print("run %d (%s)" % (k + 1, uptime()))
        # A first visit warms the browser itself (its start-up is not the viewer's).
        driver.get(url.split("?")[0] + "viewer.css?" + url.split("?")[1])
        driver.get(url)
        wait = "return window.quorbinView && window.quorbinView.state.shown.length >= %d"
        while not driver.execute_script(wait % 1):
            time.sleep(0.01)
        first = driver.execute_script(
            "return performance.getEntriesByName('quorbin-frame-shown')[0].startTime")
        print("  first frame on screen: %.0f ms after navigation start" % first)
        b = driver.execute_script(BREAKDOWN, 0)
        page = driver.execute_script(PAGE_LOAD)
        print("    page: " + ", ".join("%s %.0f" % tuple(kv) for kv in page) + " ms")
        print("    frame request at %.0f ms; %s" % (b["requested"], describe(b)))

        # Steps through all but the last two frames, then a jump to the last
        # one, which nothing has read yet.
        steps = []
        for i in range(1, args.frames - 1):
            if i == args.frames - 2:
                position = args.frames - 1
            else:
                time.sleep(args.pause)  # a person's pause: the read-ahead has its chance
                position = i
            driver.execute_script("window.quorbinView.show(%d)" % position)
            while not driver.execute_script(wait % (i + 1)):
                time.sleep(0.005)
            b = driver.execute_script(BREAKDOWN, i)
            took = b["shown"] - b["requested"]
            if position == i:
                steps.append(took)
            if args.detail or position != i:
                print("    %s: %.0f ms; %s" % ("step %d" % i if position == i else "jump to an unread frame",
                                              took, describe(b)))
        print("  next frame (request to drawn, %.1f s apart): " % args.pause + ", ".join("%.0f" % s for s in steps) +
              " ms; median %.0f ms" % statistics.median(steps))

        count = "return performance.getEntriesByType('resource').filter(e => e.name.includes('/api/')).length"
        before = driver.execute_script(count)
        took = driver.execute_script(
            "const t = performance.now();"
            "for (const [id, v] of [['cmap', 'viridis'], ['scale', 'sqrt']]) {"
            "  const e = document.getElementById(id); e.value = v; e.dispatchEvent(new Event('change')); }"
            "return performance.now() - t;")
        time.sleep(0.3)
        print("  contrast and colour map change: %.0f ms, %d requests" % (
            took, driver.execute_script(count) - before))
        cells = driver.execute_script(
            "const m = window.quorbinView.state.region.meta; return [m.width, m.height, m.factor]")
        print("  region on screen: %d x %d cells, factor %d" % tuple(cells))
        return first, statistics.median(steps)
    finally:
        driver.quit()
        server.terminate()
        server.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--view", required=True, help="the built quorbin-view")
    ap.add_argument("--frames", type=int, default=8, help="at least 4")
    ap.add_argument("--pause", type=float, default=0.3, help="seconds between steps")
    ap.add_argument("--runs", type=int, default=3, help="server and browser started afresh each time")
    ap.add_argument("--series", help="a series written by an earlier run (--keep)")
    ap.add_argument("--keep", help="write the series to this file and keep it")
    ap.add_argument("--detail", action="store_true", help="the breakdown of every step")
    args = ap.parse_args()
    if args.frames < 4:
        ap.error("--frames must be at least 4")
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "view"))

    work = tempfile.mkdtemp(prefix="view-bench-")
    try:
        if args.series:
            series = args.series
        else:
            series = args.keep or os.path.join(work, "big_master.h5")
            t = time.time()
            write_series(series, args.frames)
            print("series: %d frames of %d x %d, %.1f MB, written in %.1f s" % (
                args.frames, WIDTH, HEIGHT, os.path.getsize(series) / 1e6, time.time() - t))
        results = [run_once(args, series, work, k) for k in range(args.runs)]
        print("over %d runs: first frame median %.0f ms, next frame median of medians %.0f ms (%s)" % (
            len(results), statistics.median(r[0] for r in results), statistics.median(r[1] for r in results),
            uptime()))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
