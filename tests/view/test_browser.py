"""The viewer page in a real headless browser, and its API on the real samples."""

import io
import math
import os
import time

import numpy
import pytest

from conftest import ARTEFACTS, SAMPLES, SPOT, SPOT_VALUE


def wait_for(driver, script, timeout=20):
    """Polls a JavaScript expression until it is truthy; returns its value."""
    end = time.time() + timeout
    while True:
        value = driver.execute_script("return " + script)
        if value:
            return value
        if time.time() > end:
            raise AssertionError("timed out waiting for: " + script)
        time.sleep(0.05)


def open_page(driver, viewer):
    driver.get(viewer.url)
    wait_for(driver, "window.quorbinView && window.quorbinView.state.shown.length > 0")


def show_image(driver, label):
    """Shows the first frame of the listed image and waits until it is drawn."""
    before = driver.execute_script("return window.quorbinView.state.shown.length")
    moved = driver.execute_script(
        "const v = window.quorbinView, s = v.state;"
        "const id = s.images.find(i => i.path.endsWith(arguments[0])).id;"
        "if (s.sequence[s.position][0] === id) return false;"
        "v.goToImage(id); return true;", label)
    if moved:
        wait_for(driver, "window.quorbinView.state.shown.length > %d" % before)
    wait_for(driver, "window.quorbinView.state.header !== null")
    time.sleep(0.2)


def screenshot(driver, name):
    from PIL import Image
    png = driver.get_screenshot_as_png()
    with open(os.path.join(ARTEFACTS, name + ".png"), "wb") as f:
        f.write(png)
    return numpy.asarray(Image.open(io.BytesIO(png)).convert("RGB")).astype(int)


def cell_on_screen(driver, x, y):
    """Page coordinates of a frame cell's centre."""
    return driver.execute_script(
        "const r = document.getElementById('canvas').getBoundingClientRect();"
        "const [sx, sy] = window.quorbinView.toScreen(arguments[0] + 0.5, arguments[1] + 0.5);"
        "return [r.left + sx, r.top + sy];", x, y)


def test_page_refuses_without_token_and_drops_it_from_the_address(browser, viewer):
    browser.delete_all_cookies()
    browser.get(viewer.base + "/")
    assert "403" in browser.find_element("tag name", "body").text
    open_page(browser, viewer)
    assert "token" not in browser.current_url
    labels = browser.execute_script("return window.quorbinView.state.images.map(i => i.path)")
    assert [l.split("/")[-1] for l in labels] == ["a_spot.img", "b_markup.img", "c_broken.img", "d_series.h5"]
    # The cookie now stands for the token, for the page's own requests only.
    assert browser.execute_script("return document.cookie") == ""
    screenshot(browser, "fixture-first")


def test_spot_shows_at_its_cell_and_the_readout_gives_value_and_d(browser, viewer):
    from selenium.webdriver.common.action_chains import ActionChains
    open_page(browser, viewer)
    show_image(browser, "a_spot.img")
    # Rings off and a linear stretch up to the spot: only the spot is bright.
    browser.execute_script(
        "document.getElementById('rings').checked = false;"
        "document.getElementById('scale').value = 'linear';"
        "document.getElementById('low').value = '0';"
        "document.getElementById('high').value = arguments[0];"
        "for (const id of ['rings', 'scale', 'high']) document.getElementById(id).dispatchEvent(new Event('change'))",
        str(SPOT_VALUE))
    image = screenshot(browser, "fixture-spot")
    sx, sy = cell_on_screen(browser, *SPOT)
    scale = browser.execute_script("return window.quorbinView.state.view.scale")
    assert scale > 3  # the 200 x 150 frame is enlarged: one cell spans several screen pixels
    rect = browser.execute_script("const r = document.getElementById('canvas').getBoundingClientRect();"
                                  "return [r.left, r.top, r.right, r.bottom - 30]")
    left, top, right, bottom = (int(v) for v in rect)
    grey = image[top:bottom, left:right].sum(axis=2)
    by, bx = numpy.unravel_index(numpy.argmax(grey), grey.shape)
    # The brightest screen pixel lies in the spot's cell.
    assert abs(left + bx - sx) <= scale / 2 + 1 and abs(top + by - sy) <= scale / 2 + 1
    assert image[int(sy), int(sx)].min() > 240
    assert image[int(sy), int(sx + 3 * scale)].max() < 200

    canvas = browser.find_element("id", "canvas")
    ActionChains(browser).move_to_element_with_offset(canvas, 0, 0).perform()
    r = browser.execute_script("return document.getElementById('canvas').getBoundingClientRect()")
    ActionChains(browser).move_to_element_with_offset(
        canvas, int(sx - r["left"] - r["width"] / 2), int(sy - r["top"] - r["height"] / 2)).perform()
    text = wait_for(browser, "(t => t.includes('x %d ') && t)(document.getElementById('readout').textContent)" % SPOT[0])
    assert "y %d " % SPOT[1] in text and " %d " % SPOT_VALUE in text + " "
    # d from the header: beam (10.0 mm, 7.5 mm from the far edge), 0.1 mm cells, 80 mm, 1 Å.
    bx_mm, by_mm = 10.0, (150 - 7.5 / 0.1) * 0.1
    radius = math.hypot((SPOT[0] + 0.5) * 0.1 - bx_mm, (SPOT[1] + 0.5) * 0.1 - by_mm)
    d = 1.0 / (2 * math.sin(math.atan(radius / 80) / 2))
    assert ("d = %.3f Å" % d) in text, text
    status, pixel = viewer.json("/api/pixel", id=0, x=SPOT[0], y=SPOT[1])
    assert pixel["value"] == SPOT_VALUE and abs(pixel["d_A"] - d) < 1e-9
    browser.execute_script("document.getElementById('scale').value = 'log';"
                           "document.getElementById('scale').dispatchEvent(new Event('change'));"
                           "document.getElementById('auto').click()")


def test_contrast_and_colour_map_change_without_a_request(browser, viewer):
    open_page(browser, viewer)
    show_image(browser, "a_spot.img")
    count = "performance.getEntriesByType('resource').filter(e => e.name.includes('/api/frame')).length"
    before = browser.execute_script("return " + count)
    browser.execute_script(
        "for (const [id, v] of [['cmap', 'viridis'], ['scale', 'linear']]) {"
        "  const e = document.getElementById(id); e.value = v; e.dispatchEvent(new Event('change')); }"
        "const h = document.getElementById('high'); h.value = '20'; h.dispatchEvent(new Event('change'));")
    time.sleep(0.3)
    assert browser.execute_script("return " + count) == before
    assert browser.execute_script("return document.getElementById('auto').checked") is False
    image = screenshot(browser, "fixture-viridis")
    sx, sy = cell_on_screen(browser, 20, 100)
    r, g, b = image[int(sy), int(sx)]
    assert max(r, g, b) - min(r, g, b) > 20  # a viridis colour, not grey
    browser.execute_script("for (const [id, v] of [['cmap', 'grey'], ['scale', 'log']]) {"
                           "  const e = document.getElementById(id); e.value = v; e.dispatchEvent(new Event('change')); }"
                           "document.getElementById('auto').click()")


def test_header_markup_is_shown_as_text(browser, viewer):
    open_page(browser, viewer)
    show_image(browser, "b_markup.img")
    assert browser.execute_script("return document.getElementById('injected')") is None
    assert "<b id=injected>x</b>" in browser.find_element("id", "fields").text


def test_broken_file_shows_its_message_and_the_rest_works(browser, viewer):
    open_page(browser, viewer)
    show_image(browser, "c_broken.img")
    message = browser.find_element("id", "message")
    assert message.is_displayed()
    assert "c_broken.img" in message.text and "error reading raw image" in message.text
    screenshot(browser, "fixture-broken")
    show_image(browser, "a_spot.img")
    assert not browser.find_element("id", "message").is_displayed()


def test_slider_steps_through_a_series(browser, viewer):
    open_page(browser, viewer)
    show_image(browser, "d_series.h5")
    positions = []
    for k in range(3):
        if k:
            before = browser.execute_script("return window.quorbinView.state.shown.length")
            browser.execute_script(
                "const s = document.getElementById('slider'); s.value = String(Number(s.value) + 1);"
                "s.dispatchEvent(new Event('input'))")
            wait_for(browser, "window.quorbinView.state.shown.length > %d" % before)
            time.sleep(0.2)
        assert "frame %d/3" % (k + 1) in browser.find_element("id", "position").text
        image = screenshot(browser, "fixture-series-%d" % k)
        rect = browser.execute_script("const r = document.getElementById('canvas').getBoundingClientRect();"
                                      "return [r.left, r.top, r.right, r.bottom - 30]")
        left, top, right, bottom = (int(v) for v in rect)
        grey = image[top:bottom, left:right].sum(axis=2)
        by, bx = numpy.unravel_index(numpy.argmax(grey), grey.shape)
        fx, fy = browser.execute_script("return window.quorbinView.toFrame(arguments[0], arguments[1])",
                                        int(bx), int(by))
        positions.append((int(fx), int(fy)))
    # Each frame has its spot 20 cells further right.
    assert positions == [(10, 20), (30, 20), (50, 20)]


ZOOM_AND_PAN = """
const c = document.getElementById('canvas'), r = c.getBoundingClientRect();
const [sx, sy] = window.quorbinView.toScreen(arguments[0], arguments[1]);
const at = {clientX: r.left + sx, clientY: r.top + sy, bubbles: true, cancelable: true};
c.dispatchEvent(new WheelEvent('wheel', Object.assign({deltaY: -arguments[2]}, at)));
c.dispatchEvent(new MouseEvent('mousedown', at));
c.dispatchEvent(new MouseEvent('mousemove', Object.assign({}, at, {clientX: at.clientX + 15, clientY: at.clientY + 10})));
window.dispatchEvent(new MouseEvent('mouseup', at));
"""
FRAME_REQUESTS = "performance.getEntriesByType('resource').filter(e => e.name.includes('/api/frame')).length"


def test_zoom_and_pan_ask_again_only_for_cells_not_yet_here(browser, viewer, sample_viewer):
    # The small frame came whole at full resolution: zooming and panning over
    # it need nothing more, and the spot is drawn where its cell now lies.
    open_page(browser, viewer)
    show_image(browser, "a_spot.img")
    before = browser.execute_script("return " + FRAME_REQUESTS)
    scale = browser.execute_script("return window.quorbinView.state.view.scale")
    browser.execute_script(ZOOM_AND_PAN, SPOT[0], SPOT[1], 400)
    time.sleep(0.4)
    assert browser.execute_script("return window.quorbinView.state.view.scale") > 1.5 * scale
    assert browser.execute_script("return " + FRAME_REQUESTS) == before
    image = screenshot(browser, "fixture-zoomed")
    sx, sy = cell_on_screen(browser, *SPOT)
    assert image[int(sy), int(sx)].min() > 240

    # A large frame came binned: zooming in asks for the cells in view, finer.
    open_page(browser, sample_viewer)
    show_image(browser, "mar345/example.mar2300")
    coarse = browser.execute_script("return window.quorbinView.state.region.meta")
    assert coarse["factor"] > 1
    browser.execute_script(ZOOM_AND_PAN, 1150, 1150, 1200)
    wait_for(browser, "window.quorbinView.state.region.meta.factor < %d" % coarse["factor"])
    fine = browser.execute_script("return window.quorbinView.state.region.meta")
    x0, y0 = browser.execute_script("return window.quorbinView.toFrame(0, 0)")
    assert fine["x1"] - fine["x0"] < coarse["x1"] - coarse["x0"]
    assert fine["x0"] <= max(0, x0) + 1 and fine["y0"] <= max(0, y0) + 1
    screenshot(browser, "sample-zoomed")


def sample_images(viewer):
    status, listing = viewer.json("/api/list")
    assert status == 200
    return listing["images"]


def test_api_pixels_equal_the_python_reader_on_the_samples(sample_viewer):
    quorbin = pytest.importorskip("quorbin")
    checked = 0
    for image in sample_images(sample_viewer):
        if image.get("error"):
            continue
        path = os.path.join(os.path.dirname(SAMPLES), image["path"])
        for frame in sorted({0, image["frames"] - 1})[:2]:
            try:
                expected = quorbin.read(path, frame=frame).data
            except quorbin.QuorbinError:
                status, _ = sample_viewer.get("/api/frame", id=image["id"], frame=frame, w=4096, h=4096)
                assert status == 422, image["path"]
                continue
            meta, cells = sample_viewer.region(id=image["id"], frame=frame, w=4096, h=4096)
            assert meta["factor"] == 1
            assert numpy.array_equal(cells, expected), image["path"]
            checked += 1
    assert checked >= 10


def test_beam_mark_lies_in_the_beam_stop_disc_on_the_samples(sample_viewer, browser):
    inside = []
    for image in sample_images(sample_viewer):
        if image.get("error"):
            continue
        status, header = sample_viewer.json("/api/header", id=image["id"])
        g = header.get("geometry", {})
        if status != 200 or "none" in g:
            continue
        status, mask = sample_viewer.json("/api/mask", id=image["id"])
        if status != 200 or not mask["discs"]:
            continue
        x, y, r = mask["discs"][0]
        distance = math.hypot(g["beam_x_px"] - x, g["beam_y_px"] - y)
        assert distance <= r, "%s: beam (%.1f, %.1f), disc (%s, %s) r %s" % (
            image["path"], g["beam_x_px"], g["beam_y_px"], x, y, r)
        inside.append(image["path"])
    assert inside, "no sample had a beam-stop disc"
    # Look at them: rings, beam mark and the outline on the real frames.
    open_page(browser, sample_viewer)
    browser.find_element("id", "mask").click()
    for label in inside[:4]:
        show_image(browser, label)
        time.sleep(0.5)
        screenshot(browser, "sample-" + label.replace("/", "_"))
