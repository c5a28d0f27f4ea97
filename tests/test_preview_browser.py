"""The preview page in a real browser (headless Chromium from the system's packages): the
sprite pixel for pixel at 1x and 4x, turning with the arrow keys, recolouring exactly the
remappable pixels, the grid and origin overlays, names that cannot inject anything, lazy
loading of 200 models, the page served over HTTP, and no JavaScript error anywhere.

Outside CI these tests skip when Chromium, its driver or Selenium is missing; in CI and in
`make test` (Q5_REQUIRE_BROWSER=1) they fail instead."""

import json
import os
import threading
import urllib.parse

import numpy as np
import pytest
from browser import browser_paths, chromium_driver, requested_urls
from PIL import Image
from test_preview import PAGE_BOUND, PER_MODEL_BOUND, fake_output, page_data, random_images

import _q5_renderer as q5
from harbane_q5 import cli, preview

REQUIRED = bool(os.environ.get("CI")) or os.environ.get("Q5_REQUIRE_BROWSER") == "1"
WAIT_SECONDS = 30
BACKGROUND = "pavement"
VIEWS = 4

# A stone slab with a painted block on it: the paint is recolourable, the stone is not.
MODEL_OBJ = """\
mtllib block.mtl
v -0.5 0 -0.5
v 0.5 0 -0.5
v 0.5 0 0.5
v -0.5 0 0.5
v -0.5 0.15 -0.5
v 0.5 0.15 -0.5
v 0.5 0.15 0.5
v -0.5 0.15 0.5
v -0.25 0.15 -0.25
v 0.2 0.15 -0.25
v 0.2 0.15 0.1
v -0.25 0.15 0.1
v -0.25 0.6 -0.25
v 0.2 0.6 -0.25
v 0.2 0.6 0.1
v -0.25 0.6 0.1
usemtl stone
f 1 2 3 4
f 8 7 6 5
f 1 5 6 2
f 2 6 7 3
f 3 7 8 4
f 4 8 5 1
usemtl paint
f 16 15 14 13
f 9 13 14 10
f 10 14 15 11
f 11 15 16 12
f 12 16 13 9
"""
MODEL_MTL = """\
newmtl stone
Kd 0.45 0.42 0.38
newmtl paint
Kd 0.8 0.2 0.1
"""
CONFIG = "[materials.paint]\nremappable = true\n"


def missing_browser():
    """Why the browser tests cannot run here, or None."""
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "Selenium is not installed (pip install -r requirements-dev.txt)"
    if None in browser_paths():
        return "Chromium or its driver is not installed (apt-get install chromium chromium-driver)"
    return None


@pytest.fixture(scope="module")
def driver():
    reason = missing_browser()
    if reason is not None:
        if REQUIRED:
            pytest.fail(f"{reason}; the browser tests must run here")
        pytest.skip(reason)
    chromium = chromium_driver(*browser_paths())
    yield chromium
    chromium.quit()


@pytest.fixture(scope="module")
def rendered(tmp_path_factory):
    """The output folder of the block model, rendered by the command in four views."""
    folder = tmp_path_factory.mktemp("preview")
    (folder / "block.obj").write_text(MODEL_OBJ)
    (folder / "block.mtl").write_text(MODEL_MTL)
    (folder / "paint.toml").write_text(CONFIG)
    out = folder / "out"
    assert cli.main(["render", str(folder / "block.obj"), "-o", str(out), "--upt", "1.5",
                     "--views", str(VIEWS), "--config", str(folder / "paint.toml"), "-q"]) == 0
    for view in range(VIEWS):
        indices = sprite(out, view)[1]
        assert np.isin(indices, REGION_1).any() and (~np.isin(indices, [0, *REGION_1])).any()
    return out


REGION_1 = range(preview.REMAPPABLE_RAMPS[1], preview.REMAPPABLE_RAMPS[1] + preview.RAMP_LENGTH)


@pytest.fixture
def page(driver):
    """The driver, checked after the test for JavaScript errors and console errors."""
    driver.get("about:blank")
    driver.get_log("browser")
    driver.get_log("performance")
    yield driver
    assert driver.execute_script("return window.q5errors") == []
    assert [e for e in driver.get_log("browser") if e["level"] == "SEVERE"] == []


def sprite(out, number, folder="block"):
    """A sprite's manifest entry (by its place in the manifest) and its palette indices, as
    the PNG holds them."""
    manifest = json.loads((out / folder / "sprites.json").read_text())
    entry = manifest["sprites"][number]
    with Image.open(out / folder / entry["file"]) as image:
        return entry, np.asarray(image)


def canvas_state(driver):
    """What the page says it drew: model, stage, zoom, view, frame and a count of drawings.
    Passed as JSON, which carries any name (the driver's own transfer refuses some)."""
    return json.loads(driver.execute_script(
        "return JSON.stringify(document.getElementById('sprite').dataset)"))


def after_drawing(driver, action):
    """Does `action` and waits until the page has drawn anew."""
    from selenium.webdriver.support.ui import WebDriverWait

    before = canvas_state(driver).get("drawn")
    action()
    WebDriverWait(driver, WAIT_SECONDS).until(
        lambda d: canvas_state(d).get("drawn") not in (None, before))
    return canvas_state(driver)


def open_page(driver, out, folder="block", url=None):
    """Loads the page showing `folder` on a solid ground, without overlays, at 1x."""
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait

    url = url or (out / preview.PAGE).as_uri()
    driver.get(f"{url}#{urllib.parse.quote(folder)}")
    WebDriverWait(driver, WAIT_SECONDS).until(lambda d: canvas_state(d).get("model") == folder)
    after_drawing(driver, lambda: Select(driver.find_element(By.ID, "background"))
                  .select_by_value(BACKGROUND))
    if driver.find_element(By.ID, "origin").is_selected():
        after_drawing(driver, driver.find_element(By.ID, "origin").click)
    return canvas_state(driver)


def click(driver, selector):
    from selenium.webdriver.common.by import By

    return after_drawing(driver, driver.find_element(By.CSS_SELECTOR, selector).click)


def press(driver, key):
    from selenium.webdriver.common.action_chains import ActionChains

    driver.execute_script("document.activeElement.blur()")
    return after_drawing(driver, lambda: ActionChains(driver).send_keys(key).perform())


def screenshot(driver):
    """What the screen shows of the sprite's canvas, as RGB pixels."""
    import io

    from selenium.webdriver.common.by import By

    png = driver.find_element(By.ID, "sprite").screenshot_as_png
    with Image.open(io.BytesIO(png)) as image:
        return np.asarray(image.convert("RGB"))


def expected(out, numbers, state, remap=None, folder="block"):
    """The canvas as the game's palette draws the PNGs of the sprites (by their places in the
    manifest, one after the other) on the ground colour: each pixel `zoom` times in each
    direction; `remap` = (region start, ramp start) draws the region's shade k with the
    ramp's shade k."""
    palette = q5.palette_rgb().copy()
    if remap is not None:
        start, ramp = remap
        palette[start:start + preview.RAMP_LENGTH] = \
            q5.palette_rgb()[ramp:ramp + preview.RAMP_LENGTH]
    left, top, width, height = (int(v) for v in state["stage"].split())
    canvas = np.empty((height, width, 3), np.uint8)
    canvas[...] = q5.palette_rgb()[preview.GROUNDS[BACKGROUND]]
    for number in numbers:
        entry, indices = sprite(out, number, folder)
        x, y = entry["x_offset"] - left, entry["y_offset"] - top
        region = canvas[y:y + indices.shape[0], x:x + indices.shape[1]]
        covered = indices != 0
        region[covered] = palette[indices[covered]]
    zoom = int(state["zoom"])
    return canvas.repeat(zoom, axis=0).repeat(zoom, axis=1)


def assert_same_pixels(shown, wanted):
    assert shown.shape == wanted.shape
    differing = np.argwhere((shown != wanted).any(axis=2))
    assert len(differing) == 0, f"{len(differing)} pixels differ, first at {differing[:5]}"


@pytest.mark.parametrize("zoom", [1, 4])
def test_the_sprite_is_shown_pixel_for_pixel_in_the_palettes_colours(page, rendered, zoom):
    state = open_page(page, rendered)
    state = click(page, f"button[data-zoom='{zoom}']")
    assert (state["zoom"], state["view"]) == (str(zoom), "0")
    assert_same_pixels(screenshot(page), expected(rendered, [0], state))


def test_the_arrow_keys_turn_through_the_views(page, rendered):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

    open_page(page, rendered)
    state = click(page, "button[data-zoom='2']")
    for key, view in [(Keys.ARROW_RIGHT, 1), (Keys.ARROW_RIGHT, 2), (Keys.ARROW_LEFT, 1),
                      (Keys.ARROW_LEFT, 0), (Keys.ARROW_LEFT, VIEWS - 1)]:
        state = press(page, key)
        assert state["view"] == str(view)
        assert page.find_element(By.ID, "view-label").text.startswith(f"view {view + 1} / 4")
        assert_same_pixels(screenshot(page), expected(rendered, [view], state))
    # The views differ, so the comparison above tells them apart.
    assert len({sprite(rendered, v)[1].tobytes() for v in range(VIEWS)}) == VIEWS


def test_a_ramp_recolours_exactly_the_remappable_pixels(page, rendered):
    open_page(page, rendered)
    state = click(page, "button[data-zoom='3']")
    before = screenshot(page)
    assert page.execute_script("return [...new Set([...document.querySelectorAll("
                               "'#recolour button')].map(b => b.dataset.region))]") == ["1"]
    start, ramp = preview.REMAPPABLE_RAMPS[1], 166
    state = click(page, f"#recolour button[data-region='1'][data-ramp='{ramp}']")
    after = screenshot(page)
    assert_same_pixels(after, expected(rendered, [0], state, remap=(start, ramp)))
    # What changed is the remappable pixels, each now the ramp's shade of its own shade.
    entry, indices = sprite(rendered, 0)
    left, top = (int(v) for v in state["stage"].split()[:2])
    zoom = int(state["zoom"])
    changed = (before != after).any(axis=2)
    remappable = np.zeros(changed.shape, bool)
    y, x = (entry["y_offset"] - top) * zoom, (entry["x_offset"] - left) * zoom
    mask = np.isin(indices, REGION_1).repeat(zoom, axis=0).repeat(zoom, axis=1)
    remappable[y:y + mask.shape[0], x:x + mask.shape[1]] = mask
    assert np.array_equal(changed, remappable)
    state = click(page, "#recolour button[data-region='1'][data-ramp='']")
    assert_same_pixels(screenshot(page), before)


def test_the_grid_lies_under_the_sprite_and_the_origin_is_marked_on_it(page, rendered):
    state = open_page(page, rendered)
    plain = screenshot(page)
    entry, indices = sprite(rendered, 0)
    left, top = (int(v) for v in state["stage"].split()[:2])
    covered = np.zeros(plain.shape[:2], bool)
    y, x = entry["y_offset"] - top, entry["x_offset"] - left
    covered[y:y + indices.shape[0], x:x + indices.shape[1]] = indices != 0

    click(page, "#grid")
    grid = (screenshot(page) != plain).any(axis=2)
    assert grid.sum() > 50 and not (grid & covered).any()
    click(page, "#grid")
    click(page, "#origin")
    origin = np.argwhere((screenshot(page) != plain).any(axis=2))
    # A cross about the corner between pixels (-left - 1, -top - 1) and (-left, -top).
    assert len(origin) > 0
    assert origin.min(axis=0).tolist() >= [-top - 5, -left - 5]
    assert origin.max(axis=0).tolist() <= [-top + 4, -left + 4]


def test_names_are_shown_as_text_and_run_nothing(page, tmp_path):
    out = tmp_path / "out"
    folder = "<img src=x onerror=\"window.pwned=1\">"
    model = "</script><script>window.pwned=2</script>\u2028"
    fake_output(out, folder, random_images(1), model=model)
    fake_output(out, "plain", random_images(2))
    undecodable = os.fsdecode(b"caf\xe9")  # no Unicode: no URL can name its files
    fake_output(out, undecodable, random_images(3))
    assert preview.update_page(out) == []
    open_page(page, out, folder)
    names = json.loads(page.execute_script(
        "return JSON.stringify([...document.querySelectorAll('#models .name')]"
        ".map(e => e.textContent))"))
    assert names == [folder, undecodable, "plain"]
    # The undecodable folder is shown too, its files named without links.
    click(page, "#models li:nth-child(2) button")
    assert page.execute_script("return [...document.querySelectorAll('#files a')]"
                               ".map(a => a.hasAttribute('href'))") == [False, False]
    click(page, "#models li:nth-child(1) button")
    assert page.execute_script("return [window.pwned, document.querySelectorAll('img').length,"
                               " document.getElementById('model-note').textContent]") == \
        [None, 0, model]


def test_two_hundred_models_load_a_small_page_and_only_the_shown_models_data(page, tmp_path):
    out = tmp_path / "out"
    images = random_images(3, views=2, size=(30, 40))
    folders = [f"model_{i:03d}" for i in range(200)]
    for name in folders:
        fake_output(out, name, images)
    assert preview.update_page(out) == []
    size = (out / preview.PAGE).stat().st_size
    assert size < PAGE_BOUND + PER_MODEL_BOUND * len(folders)
    keys = {m["folder"]: m["key"] for m in page_data(out)["models"]}
    base = out.as_uri()
    open_page(page, out, folders[0])
    assert requested_urls(page) == [f"{base}/index.html",
                                    f"{base}/{preview.DATA_FOLDER}/{keys[folders[0]]}.js"]
    click(page, "#models li:nth-child(150) button")
    assert canvas_state(page)["model"] == folders[149]
    assert requested_urls(page) == [f"{base}/{preview.DATA_FOLDER}/{keys[folders[149]]}.js"]


def test_the_page_served_over_http_works_alike(page, rendered):
    server = preview.page_server(rendered, 0, "127.0.0.1")
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        url = preview.server_url(server)
        state = open_page(page, rendered, url=url)
        assert_same_pixels(screenshot(page), expected(rendered, [0], state))
        assert all(u.startswith(url) for u in requested_urls(page))
    finally:
        server.shutdown()
        server.server_close()


def numbered(entries, **wanted):
    """The places in the manifest of the entries with the wanted fields."""
    return [i for i, e in enumerate(entries) if all(e.get(k) == v for k, v in wanted.items())]


def test_animations_play_and_step_through_their_frames(page, tmp_path):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select, WebDriverWait

    out = tmp_path / "out"
    entries = [dict(animation=name, view=view, frame=frame, time=frame * 0.25)
               for name in ("spin", "wave") for view in range(2) for frame in range(3)]
    fake_output(out, "mill", random_images(4, views=len(entries), size=(20, 16)),
                entries=entries)
    assert preview.update_page(out) == []
    state = open_page(page, out, "mill")
    assert page.find_element(By.ID, "animation-group").is_displayed()
    assert page.find_element(By.ID, "fps").get_attribute("value") == "4"
    steps = [(".", "spin", 0, 1), (".", "spin", 0, 2), (".", "spin", 0, 0), (",", "spin", 0, 2),
             (Keys.ARROW_RIGHT, "spin", 1, 2)]
    for key, name, view, frame in steps:
        state = press(page, key)
        assert (state["view"], state["frame"]) == (str(view), str(frame))
        shown = numbered(entries, animation=name, view=view, frame=frame)
        assert_same_pixels(screenshot(page), expected(out, shown, state, folder="mill"))
    state = after_drawing(page, lambda: Select(page.find_element(By.ID, "animation"))
                          .select_by_value("wave"))
    assert (state["view"], state["frame"]) == ("1", "0")
    assert_same_pixels(screenshot(page), expected(
        out, numbered(entries, animation="wave", view=1, frame=0), state, folder="mill"))
    # Playing shows each frame in turn, then stops.
    page.find_element(By.ID, "play").click()
    seen = []
    WebDriverWait(page, WAIT_SECONDS).until(
        lambda d: seen.append(canvas_state(d)["frame"]) or len(set(seen)) == 3)
    page.find_element(By.ID, "play").click()


def test_zoom_levels_and_tiles_are_chosen_and_tiles_drawn_together(page, tmp_path):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select

    out = tmp_path / "out"
    entries = [dict(zoom=level, tile=tile, view=view, x_offset=(i - 1) * 6 * level,
                    y_offset=-12 * level)
               for level in (1, 2) for view in range(2)
               for i, tile in enumerate([[0, 0], [1, 0], [0, 1]])]
    images = [random_images(i, views=1, size=(12 * e["zoom"], 10 * e["zoom"]))[0]
              for i, e in enumerate(entries)]
    fake_output(out, "tower", images, entries=entries)
    assert preview.update_page(out) == []
    state = open_page(page, out, "tower")
    for control in ("level-group", "tile-group"):
        assert page.find_element(By.ID, control).is_displayed()
    # All tiles of the view, overlapping, in the manifest's order (back to front).
    assert_same_pixels(screenshot(page), expected(out, numbered(entries, zoom=1, view=0),
                                                  state, folder="tower"))
    state = after_drawing(page, lambda: Select(page.find_element(By.ID, "tile"))
                          .select_by_value("1,0"))
    assert_same_pixels(screenshot(page), expected(
        out, numbered(entries, zoom=1, view=0, tile=[1, 0]), state, folder="tower"))
    state = after_drawing(page, lambda: Select(page.find_element(By.ID, "level"))
                          .select_by_value("2"))
    assert_same_pixels(screenshot(page), expected(
        out, numbered(entries, zoom=2, view=0, tile=[1, 0]), state, folder="tower"))
