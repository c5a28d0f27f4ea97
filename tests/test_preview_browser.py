"""The preview page in a real browser (headless Chromium from the system's packages): the
sprite pixel for pixel at 1x and 4x, turning with the arrow keys, recolouring exactly the
remappable pixels, the grid and origin overlays, names that cannot inject anything, lazy
loading of 200 models, the page served over HTTP, buttons drawn without a symbol font, the
details in tables (sprites shown with their offsets, animations, atlas, palette gaps), the
models the last run failed, and no JavaScript error anywhere.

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
from harbane_q5.front import cli, preview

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


def tables(driver):
    """Each table of the sprites shown and the details: its caption, then the texts of its
    cells row by row."""
    return json.loads(driver.execute_script(
        "return JSON.stringify([...document.querySelectorAll('#files table, #details table.data')]"
        ".map("
        "t => [t.caption.textContent, ...[...t.rows].map(r => [...r.cells].map("
        "c => c.textContent))]))"))


def shown_rows(entries, numbers, tiled=False):
    """The rows of the table of sprites shown: file, size and offsets (and the tile's)."""
    heads = ["Sprite", "Size", "x offset", "y offset"] + (["Tile", "Tile offset"] if tiled else [])
    return ["Shown", heads, *[
        [e["file"], f"{e['width']} \u00d7 {e['height']}", str(e["x_offset"]), str(e["y_offset"]),
         *([",".join(map(str, e["tile"])), ", ".join(map(str, e["tile_offset"]))] if tiled
           else [])]
        for e in (entries[n] for n in numbers)]]


ICON_BUTTONS = ["view-prev", "view-next", "frame-prev", "play", "frame-next"]
INK_LEVEL = 150  # the buttons' shapes are light grey on a dark button


def ink(driver, selector):
    """The pixels of an element drawn in the light colour of the buttons' shapes."""
    import io

    from selenium.webdriver.common.by import By

    png = driver.find_element(By.CSS_SELECTOR, selector).screenshot_as_png
    with Image.open(io.BytesIO(png)) as image:
        return np.asarray(image.convert("L")) > INK_LEVEL


def ink_runs(mask):
    """How many runs of columns hold ink, side by side."""
    columns = np.concatenate([[False], mask.any(axis=0), [False]])
    return int(np.count_nonzero(columns[1:] & ~columns[:-1]))


def test_the_turning_and_frame_buttons_are_shapes_drawn_without_any_font(page, tmp_path):
    from selenium.webdriver.common.by import By

    out = tmp_path / "out"
    entries = [dict(animation="spin", view=view, frame=frame, time=frame * 0.25)
               for view in range(2) for frame in range(3)]
    fake_output(out, "mill", random_images(5, views=len(entries), size=(20, 16)),
                entries=entries)
    assert preview.update_page(out) == []
    open_page(page, out, "mill")
    texts = "return arguments[0].map(id => document.getElementById(id).textContent.trim())"
    assert page.execute_script(texts, ICON_BUTTONS) == [""] * len(ICON_BUTTONS)
    for before, after in [("view-prev", "view-next"), ("frame-prev", "frame-next")]:
        left, right = ink(page, f"#{before} svg"), ink(page, f"#{after} svg")
        # Each a visible shape, one the other's mirror image: no box of a missing glyph.
        assert left.sum() > 30 and right.sum() > 30
        assert (left != right[:, ::-1]).sum() <= left.sum() // 20
        assert (left != right).sum() > left.sum() // 3
    assert ink_runs(ink(page, "#play svg.play")) == 1
    page.find_element(By.ID, "play").click()
    pause = ink(page, "#play svg.pause")
    assert ink_runs(pause) == 2 and pause.sum() > 30  # two bars
    assert not any(0x2300 <= ord(c) < 0x2400 for c in page.find_element(By.TAG_NAME, "body").text)
    page.find_element(By.ID, "play").click()
    assert ink_runs(ink(page, "#play svg.play")) == 1


def test_animations_and_the_atlas_are_tables_with_each_sprites_offsets(page, tmp_path):
    from selenium.webdriver.common.by import By

    out = tmp_path / "out"
    entries = [dict(animation=name, view=0, frame=frame, time=frame * 0.25,
                    atlas=dict(page=f"mill_atlas_{number // 4}.png", x=20 * (number % 4), y=0,
                               w=16, h=20))
               for number, (name, frame) in enumerate(
                   (name, frame) for name in ("spin", "wave") for frame in range(3))]
    atlas = dict(page_size=256, gap=1, exports=["godot"], files=["mill_frames.tres"],
                 pages=[dict(file="mill_atlas_0.png", w=80, h=20),
                        dict(file="mill_atlas_1.png", w=40, h=20)])
    animations = [dict(name="spin", frames=3, duration=0.75),
                  dict(name="wave", frames=3, duration=0.5)]
    entries = fake_output(out, "mill", random_images(6, views=len(entries), size=(20, 16)),
                          entries=entries, animations=animations, atlas=atlas)["sprites"]
    assert preview.update_page(out) == []
    open_page(page, out, "mill")
    press(page, ".")
    shown = shown_rows(entries, [1])
    shown[1] += ["Atlas page", "Atlas x, y"]
    shown[2] += ["mill_atlas_0.png", "20, 0"]
    assert tables(page) == [
        shown,
        ["Animations", ["Animation", "Frames", "Duration"], ["spin", "3", "0.75 s"],
         ["wave", "3", "0.5 s"]],
        ["Atlas: pages of at most 256 px", ["Page", "Size", "Sprites"],
         ["mill_atlas_0.png", "80 \u00d7 20", "4"], ["mill_atlas_1.png", "40 \u00d7 20", "2"],
         ["metadata", "mill_frames.tres"]],
    ]
    # No detail is left as JSON.
    cells = [c.text for c in page.find_elements(By.CSS_SELECTOR, "#files td, #details td")]
    assert cells and not [c for c in cells if c.startswith(("{", "["))]


def test_each_sprite_shown_is_listed_with_its_size_and_offsets(page, tmp_path):
    from selenium.webdriver.common.keys import Keys

    out = tmp_path / "out"
    entries = [dict(tile=tile, view=view, x_offset=(i - 1) * 6 - view, y_offset=-12 + view,
                    tile_offset=[i, -i - view])
               for view in range(2) for i, tile in enumerate([[0, 0], [1, 0], [0, 1]])]
    images = [random_images(i, views=1, size=(10 + i, 12))[0] for i in range(len(entries))]
    entries = fake_output(out, "tower", images, entries=entries)["sprites"]
    assert preview.update_page(out) == []
    open_page(page, out, "tower")
    assert tables(page) == [shown_rows(entries, numbered(entries, view=0), tiled=True)]
    press(page, Keys.ARROW_RIGHT)
    assert tables(page) == [shown_rows(entries, numbered(entries, view=1), tiled=True)]


PALETTE_GAPS = [
    dict(color=[200, 30, 220], share=0.42, becomes=[150, 60, 140], index=77, delta_e=23.456),
    dict(color=[10, 250, 20], share=0.051, becomes=[40, 200, 40], index=90, delta_e=12.0),
    dict(color=[0, 0, 255], share=0.0004, becomes=[0, 0, 0], index=0, delta_e=40.0),
]


@pytest.mark.parametrize("gaps", [PALETTE_GAPS, [], None], ids=["gaps", "none", "no field"])
def test_the_colours_the_palette_cannot_show_are_a_table_with_swatches(page, tmp_path, gaps):
    out = tmp_path / "out"
    images = random_images(7, views=1)
    entries = fake_output(out, "rock", images,
                          **({} if gaps is None else dict(palette_gaps=gaps)))["sprites"]
    assert preview.update_page(out) == []
    open_page(page, out, "rock")
    wanted = [shown_rows(entries, [0])]
    if gaps:
        wanted.append(["Colours the palette cannot show",
                       ["Source colour", "Becomes", "Share", "\u0394E"],
                       ["#c81edc", "#963c8c (index 77)", "42.0%", "23.5"],
                       ["#0afa14", "#28c828 (index 90)", "5.1%", "12.0"],
                       ["#0000ff", "#000000 (index 0)", "< 0.1%", "40.0"]])
    assert tables(page) == wanted
    swatches = page.execute_script("return [...document.querySelectorAll('#details .colour')]"
                                   ".map(s => getComputedStyle(s).backgroundColor)")
    assert swatches == [f"rgb({r}, {g}, {b})" for gap in gaps or []
                        for r, g, b in (gap["color"], gap["becomes"])]


def test_the_models_the_last_run_failed_are_listed_with_their_errors(page, tmp_path):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    out = tmp_path / "out"
    fake_output(out, "plain", random_images(8), warnings=["one", "two"])
    fake_output(out, "rock", random_images(9))
    hostile = preview.Failure("<img src=x onerror=\"window.pwned=1\">",
                              "</script><script>window.pwned=2</script>",
                              "a.obj: </script><script>window.pwned=3</script><b>bold</b>")
    earlier = preview.Failure("rock", "rock.obj", "rock.obj: the file holds no triangles")
    assert preview.update_page(out, [hostile, earlier]) == []
    open_page(page, out, "plain")
    listing = "return JSON.stringify([...document.querySelectorAll('#models button')].map(" \
              "b => [b.querySelector('.name').textContent, b.querySelector('.bad')?.title]))"
    assert json.loads(page.execute_script(listing)) == [
        [hostile.folder, f"failed: {hostile.error}"], ["plain", None],
        ["rock", f"failed: {earlier.error}"]]
    assert page.find_element(By.ID, "count").text == "3 models \u00b7 2 failed in the last run"
    # The badges' marks are drawn too, beside the count of warnings.
    badges = "return [...document.querySelectorAll('#models .badge')].map(b => [b.textContent," \
             " b.querySelector('svg').getBoundingClientRect().width])"
    assert page.execute_script(badges) == [["", 11], ["2", 11], ["", 11]]
    failed = f"The last run failed on this model: {hostile.error}"
    page.find_element(By.CSS_SELECTOR, "#models li:nth-child(1) button").click()
    WebDriverWait(page, WAIT_SECONDS).until(
        lambda d: d.execute_script("return document.getElementById('message').textContent")
        == failed)
    assert page.execute_script("return [window.pwned, document.querySelectorAll('img, b').length,"
                               " document.getElementById('model-note').textContent,"
                               " document.getElementById('sprite').hidden]") == \
        [None, 0, hostile.label, True]
    # A model that failed keeps the sprites of an earlier run on the page.
    state = click(page, "#models li:nth-child(3) button")
    assert state["model"] == "rock"
    assert page.find_element(By.ID, "message").text == \
        f"The last run failed on this model: {earlier.error} (shown: its sprites of an earlier run)"
