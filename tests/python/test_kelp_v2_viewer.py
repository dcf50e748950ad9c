"""The viewer page in a real browser (the system's Chromium, headless, driven by Playwright):
`kelp2 view` starts the server, the page pans and zooms, and the screen shows the decoded
pixels at the right places."""
import io
import os
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

pytest.importorskip("starlette")
sync_api = pytest.importorskip("playwright.sync_api")
from PIL import Image  # noqa: E402

import kelp_v2  # noqa: E402

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="needs Debian's chromium")
VIEW_W, VIEW_H = 800, 600


def halved(a):
    s = a.astype(np.int64)
    return ((s[::2, ::2] + s[1::2, ::2] + s[::2, 1::2] + s[1::2, 1::2] + 2) // 4).astype(a.dtype)


@pytest.fixture(scope="module")
def image_file(tmp_path_factory):
    rng = np.random.default_rng(7)
    y, x = np.mgrid[0:768, 0:1024]
    image = np.stack([x // 4 % 256, y // 3 % 256, (x + y) // 8 % 256], -1)
    image = (image + rng.integers(0, 40, image.shape)).clip(0, 255).astype(np.uint8)
    path = tmp_path_factory.mktemp("view") / "scene.kel2"
    kelp_v2.write(path, image, tile_size=128, overviews=True)
    return path, image


@pytest.fixture(scope="module")
def viewer_url(image_file):
    """`kelp2 view FILE` running; its page's address."""
    process = subprocess.Popen(
        [sys.executable, "-m", "kelp_v2", "view", str(image_file[0]), "--no-browser"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        line = process.stdout.readline()
        match = re.search(r"at (http://\S+)", line)
        assert match, line
        yield match.group(1)
    finally:
        process.terminate()
        process.wait(10)


@pytest.fixture(scope="module")
def page(viewer_url):
    with sync_api.sync_playwright() as playwright:
        browser = playwright.chromium.launch(executable_path=CHROMIUM, headless=True,
                                             args=["--no-sandbox", "--disable-gpu"])
        try:
            page = browser.new_page(viewport={"width": VIEW_W, "height": VIEW_H},
                                    device_scale_factor=1, bypass_csp=True)
            page.goto(viewer_url + "?format=png")
            yield page
        finally:
            browser.close()


def screen(page):
    """The painted view once every tile in it has loaded, without the toolbar."""
    page.wait_for_function("document.body.dataset.complete === '1'", timeout=30000)
    page.evaluate("document.getElementById('bar').style.display = 'none'")
    shot = page.screenshot()
    page.evaluate("document.getElementById('bar').style.display = ''")
    return np.asarray(Image.open(io.BytesIO(shot)).convert("RGB")).astype(int)


def test_viewer_pans_and_zooms_to_the_right_pixels(page, image_file):
    _path, image = image_file
    # The first view fits the whole image.
    fitted = screen(page)
    state = page.evaluate("kelpViewer.state()")
    assert state["zoom"] == pytest.approx(min(VIEW_W / 1024, VIEW_H / 768))
    assert page.evaluate("Number(document.body.dataset.firstPaint)") > 0
    small = np.asarray(Image.fromarray(image).resize((800, 600), Image.Resampling.BOX), int)
    assert np.abs(fitted - small).mean() < 12

    # One screen pixel per image pixel, then a mouse drag by (-100, -50).
    page.evaluate("kelpViewer.setView(512, 384, 1)")
    page.mouse.move(400, 300)
    page.mouse.down()
    page.mouse.move(350, 275, steps=5)
    page.mouse.move(300, 250, steps=5)
    page.mouse.up()
    assert page.evaluate("kelpViewer.state()")["cx"] == pytest.approx(612)
    np.testing.assert_array_equal(screen(page), image[134:734, 212:1012])

    # The arrow key moves the view 100 pixels left.
    page.keyboard.press("ArrowLeft")
    np.testing.assert_array_equal(screen(page), image[134:734, 112:912])

    # The wheel zooms out to one half: tiles of the first overview level, centred.
    page.mouse.move(400, 300)
    page.mouse.wheel(0, 200)
    state = page.evaluate("kelpViewer.state()")
    assert (state["zoom"], state["level"]) == (0.5, 2)
    shown = screen(page)
    np.testing.assert_array_equal(shown[108:492, 144:656], halved(image))
    assert (shown[:100] == shown[0, 0]).all()  # background above the image

    # "+" zooms back in around the centre.
    page.keyboard.press("+")
    assert page.evaluate("kelpViewer.state()")["zoom"] == 1
    np.testing.assert_array_equal(screen(page), image[84:684, 112:912])
