"""Fixtures of the browser tests: small written images, the running viewer and
one headless browser for the whole session."""

import json
import os
import re
import shutil
import struct
import subprocess
import tempfile
import urllib.error
import urllib.request

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLES = os.path.normpath(os.path.join(HERE, "..", "..", "..", "shared", "samples"))
VIEW_EXE = os.environ.get("QUORBIN_VIEW_EXE", "")
ARTEFACTS = os.environ.get("QUORBIN_VIEW_ARTEFACTS") or tempfile.mkdtemp(prefix="view-shots-")

SPOT = (150, 40)          # cell of the bright spot in spot.img
SPOT_VALUE = 5000


def adsc_bytes(pixels, width, height, serial="445"):
    """A small ADSC image: keyword header padded to 512 bytes, 16-bit pixels."""
    keys = [("HEADER_BYTES", "512"), ("DIM", "2"), ("BYTE_ORDER", "little_endian"),
            ("TYPE", "unsigned_short"), ("SIZE1", str(width)), ("SIZE2", str(height)),
            ("PIXEL_SIZE", "0.1"), ("TIME", "1.0"), ("DISTANCE", "80"), ("OSC_RANGE", "1.0"),
            ("OSC_START", "0"), ("TWOTHETA", "0.0"), ("WAVELENGTH", "1.0"),
            ("BEAM_CENTER_X", "10.0"), ("BEAM_CENTER_Y", "7.5"), ("DETECTOR_SN", serial),
            ("DATE", "Tue Jun 13 21:04:27 2006")]
    text = "{\n" + "".join("%s=%s;\n" % kv for kv in keys) + "}\n"
    return text.encode().ljust(512, b" ") + struct.pack("<%dH" % len(pixels), *pixels)


def write_series(path, frames, width, height):
    """A NeXus series of frames, each with its spot one cell further right."""
    import h5py
    import numpy
    data = numpy.full((frames, height, width), 3, dtype=numpy.uint32)
    for k in range(frames):
        data[k, 20, 10 + 20 * k] = 900
    with h5py.File(path, "w") as f:
        f["/entry/data/data"] = data
        det = f.create_group("/entry/instrument/detector")
        det["x_pixel_size"] = 0.0001
        det["y_pixel_size"] = 0.0001
        det["distance"] = 0.1
        f["/entry/instrument/beam/incident_wavelength"] = 1.0


@pytest.fixture(scope="session")
def dataset(tmp_path_factory):
    root = tmp_path_factory.mktemp("dataset")
    w, h = 200, 150
    pixels = [10 + (x * 7 + y * 3) % 5 for y in range(h) for x in range(w)]
    pixels[SPOT[1] * w + SPOT[0]] = SPOT_VALUE
    (root / "a_spot.img").write_bytes(adsc_bytes(pixels, w, h))
    # A header value that is markup: it must show as text.
    (root / "b_markup.img").write_bytes(adsc_bytes([10] * 64, 8, 8, serial="<b id=injected>x</b>"))
    (root / "c_broken.img").write_bytes(adsc_bytes([10] * 64, 8, 8)[:600])
    write_series(str(root / "d_series.h5"), 3, 80, 40)
    return root


class Viewer:
    """A running quorbin-view: its URL, token and API."""

    def __init__(self, paths):
        if not VIEW_EXE or not os.path.exists(VIEW_EXE):
            pytest.skip("QUORBIN_VIEW_EXE is not set to the built quorbin-view")
        self.process = subprocess.Popen([VIEW_EXE] + [str(p) for p in paths], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().strip()
        match = re.fullmatch(r"quorbin-view: (http://127\.0\.0\.1:(\d+))/\?token=([0-9a-f]{32})", line)
        if not match:
            self.stop()
            raise AssertionError("unexpected first line: %r" % line)
        self.base, self.token = match.group(1), match.group(3)
        self.url = "%s/?token=%s" % (self.base, self.token)

    def get(self, path, **params):
        params["token"] = self.token
        query = "&".join("%s=%s" % kv for kv in params.items())
        try:
            with urllib.request.urlopen("%s%s?%s" % (self.base, path, query), timeout=60) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def json(self, path, **params):
        status, body = self.get(path, **params)
        return status, json.loads(body)

    def region(self, **params):
        """The /api/frame layout: "QXRG", uint32 n, n bytes of JSON, cells."""
        import numpy
        status, body = self.get("/api/frame", **params)
        assert status == 200, body[:200]
        assert body[:4] == b"QXRG"
        n = struct.unpack("<I", body[4:8])[0]
        meta = json.loads(body[8:8 + n])
        cells = numpy.frombuffer(body, dtype="<u4", offset=8 + n).reshape(meta["height"], meta["width"])
        return meta, cells

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


@pytest.fixture(scope="session")
def viewer(dataset):
    v = Viewer([dataset])
    yield v
    v.stop()


@pytest.fixture(scope="session")
def sample_viewer():
    if not os.path.isdir(SAMPLES):
        pytest.skip("no sample folder at %s" % SAMPLES)
    v = Viewer([SAMPLES])
    yield v
    v.stop()


def chromium_options(user_data_dir):
    from selenium import webdriver
    options = webdriver.ChromeOptions()
    # Root without a sandbox, no GPU, nothing reaching out to the network.
    for a in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--disable-dev-shm-usage", "--force-device-scale-factor=1", "--window-size=1400,900",
              "--user-data-dir=" + user_data_dir]:
        options.add_argument(a)
    for binary in ("/usr/bin/chromium", "/usr/bin/chromium-browser"):
        if os.path.exists(binary):
            options.binary_location = binary
    return options


@pytest.fixture(scope="session")
def browser():
    selenium = pytest.importorskip("selenium")
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    if not shutil.which("chromedriver"):
        pytest.skip("chromedriver is not installed (Debian: chromium-driver)")
    profile = tempfile.mkdtemp(prefix="view-chromium-")
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=chromium_options(profile))
    driver.set_page_load_timeout(60)
    os.makedirs(ARTEFACTS, exist_ok=True)
    yield driver
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)
