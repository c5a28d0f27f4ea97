"""The extension in Blender with its interface (a real Blender drawing under Xvfb, started with
--enable-event-simulate): the panel is drawn in the sidebar, Render Sprites runs as a modal
operator while Blender's event loop goes on, Esc cancels it and leaves nothing of the model,
and a finished render sets the preview page. Screenshots of the panel and of the status bar
go to OUT. Prints one line per check and ends Blender with status 0 only when all passed.

Usage: blender --factory-startup --enable-event-simulate --python blender_ui.py -- ZIP OUT
"""

import os
import subprocess
import sys
import tempfile
import time
import traceback
from pathlib import Path

import bpy

HERE = Path(__file__).resolve().parent
ZIP, OUT = (Path(arg) for arg in sys.argv[sys.argv.index("--") + 1:])
sys.path.insert(0, str(HERE.parent / "tests" / "blender"))
import blender_scenes  # noqa: E402

TICK = 0.05  # seconds between two looks of the checks, a timer of Blender's event loop
STATUS_WIDTH, STATUS_HEIGHT = 420, 24  # px of the status bar in status.png
# What the panel shows in panel.png.
PICTURED = dict(output_folder="//sprites", views=8, dither="floyd-steinberg", atlas=True,
                exports={"godot", "texturepacker"}, animation="ACTIVE")
CATEGORY = "Harbane-Q5"  # the panel's sidebar tab
TAB_INSET, TAB_STEP = 12, 15  # px: the tabs' column from the sidebar's right edge; a step
VIEWPORT_SHOWN = 300  # px of the 3D viewport left of the sidebar in panel.png
# A wait this long means the interface froze: far longer than a view takes, far shorter than
# the render (a guard against rendering on the main thread, not a measurement).
FROZEN = 2.0
# Enough work that Esc arrives while it runs: 2 actions x 8 frames x 8 views.
LONG_RENDER = dict(views=8, upt=0.5, animation="ALL", frames=8)


def screenshot(path: Path) -> None:
    """The X screen as a PNG (Blender's own screenshot reads an empty buffer under Xvfb)."""
    subprocess.run(["sh", "-c", f"xwd -root -display \"$DISPLAY\" | xwdtopnm 2>/dev/null | "
                    f"pnmtopng > '{path}'"], check=True)


def view3d() -> tuple:
    window = bpy.context.window_manager.windows[0]
    area = next(area for area in window.screen.areas if area.type == "VIEW_3D")
    return window, area, next(region for region in area.regions if region.type == "UI")


def main_region(area):
    return next(region for region in area.regions if region.type == "WINDOW")


def crop_panel(window_png: Path, window, sidebar, target: Path) -> None:
    """The sidebar and some of the viewport beside it, out of the window's screenshot (X's
    rows go down, Blender's up)."""
    from PIL import Image  # the extension brought Pillow

    top = window.height - (sidebar.y + sidebar.height)
    box = (sidebar.x - VIEWPORT_SHOWN, top, sidebar.x + sidebar.width, window.height - sidebar.y)
    Image.open(window_png).crop(box).save(target, optimize=True)


def crop_status(window_png: Path, target: Path) -> None:
    """The status bar's left part: the render's progress."""
    from PIL import Image

    shot = Image.open(window_png)
    shot.crop((0, shot.height - STATUS_HEIGHT, STATUS_WIDTH, shot.height)).save(target)


def simulate(window, kind: str, value: str, x: int, y: int) -> None:
    window.event_simulate(type=kind, value=value, x=x, y=y)


def click(window, x: int, y: int) -> None:
    simulate(window, "MOUSEMOVE", "NOTHING", x, y)
    simulate(window, "LEFTMOUSE", "PRESS", x, y)
    simulate(window, "LEFTMOUSE", "RELEASE", x, y)


def checks():
    """A generator of the steps: each yields the seconds to wait before the next."""
    window, area, sidebar = view3d()
    area.spaces[0].show_region_ui = True
    simulate(window, "ESC", "PRESS", 10, 10)  # the splash screen goes
    simulate(window, "ESC", "RELEASE", 10, 10)
    with bpy.context.temp_override(window=window, area=area, region=main_region(area)):
        bpy.ops.view3d.view_all()
    yield 0.5
    tab_x = sidebar.x + sidebar.width - TAB_INSET
    for tab_y in range(sidebar.y + sidebar.height - TAB_STEP, sidebar.y, -TAB_STEP):
        if sidebar.active_panel_category == CATEGORY:
            break
        click(window, tab_x, tab_y)  # down the column of tabs until the panel's is active
        yield 0.1
    x, y = sidebar.x + sidebar.width // 2, sidebar.y + sidebar.height // 2
    report("the panel's tab is shown", sidebar.active_panel_category == CATEGORY)

    output = Path(tempfile.mkdtemp(prefix="q5-ui-"))
    props = bpy.context.scene.harbane_q5
    for name, value in dict(output_folder=str(output / "cancelled"), **LONG_RENDER).items():
        setattr(props, name, value)
    pressed = time.monotonic()
    with bpy.context.temp_override(window=window, area=area, region=sidebar):
        started = bpy.ops.harbane_q5.render_sprites("INVOKE_DEFAULT")
    seconds = time.monotonic() - pressed
    report(f"Render Sprites goes on as a modal operator (back in {seconds:.2f} s)",
           started == {"RUNNING_MODAL"} and seconds < FROZEN)
    longest, last = 0.0, time.monotonic()
    for _ in range(10):  # half a second of rendering, timed by the event loop
        yield TICK
        now = time.monotonic()
        longest, last = max(longest, now - last - TICK), now
    screenshot(OUT / "rendering.png")
    crop_status(OUT / "rendering.png", OUT / "status.png")
    report(f"the event loop goes on while it renders (longest wait {longest * 1000:.0f} ms)",
           longest < FROZEN)
    report("a second render cannot start meanwhile", not bpy.ops.harbane_q5.render_sprites.poll())
    simulate(window, "ESC", "PRESS", x, y)
    simulate(window, "ESC", "RELEASE", x, y)
    while not bpy.ops.harbane_q5.render_sprites.poll():
        yield TICK
    written = list((output / "cancelled").glob("*")) if (output / "cancelled").exists() else []
    report("Esc cancels and leaves nothing of the model", written == [])

    props.output_folder = str(output / "finished")
    props.views, props.animation = 4, "NONE"
    with bpy.context.temp_override(window=window, area=area, region=sidebar):
        bpy.ops.harbane_q5.render_sprites("INVOKE_DEFAULT")
    started = time.monotonic()
    while not bpy.ops.harbane_q5.render_sprites.poll():
        yield TICK
    seconds = time.monotonic() - started
    sidebar.tag_redraw()
    yield 0.5
    screenshot(OUT / "finished.png")
    page = output / "finished" / "index.html"
    report(f"a finished render writes the sprites and the page ({seconds:.2f} s)",
           (output / "finished" / "Scene" / "sprites.json").is_file()
           and props.preview_page == str(page) and page.is_file())
    for name, value in PICTURED.items():  # settings a modder might choose, for the picture
        setattr(props, name, value)
    sidebar.tag_redraw()
    yield 0.5
    screenshot(OUT / "window.png")
    crop_panel(OUT / "window.png", window, sidebar, OUT / "panel.png")


FAILED: list[str] = []


def report(what: str, ok: bool) -> None:
    print(f"{'ok' if ok else 'FAILED'}: {what}", flush=True)
    if not ok:
        FAILED.append(what)


def step(steps):
    """Runs the checks from Blender's timers, so that the interface draws between steps."""
    def run():
        try:
            return next(steps)
        except StopIteration:
            pass
        except Exception:
            traceback.print_exc()
            FAILED.append("an exception")
        print(f"{len(FAILED)} failed" if FAILED else "all passed", flush=True)
        os._exit(1 if FAILED else 0)
    return run


def main() -> None:
    OUT.mkdir(parents=True, exist_ok=True)
    result = bpy.ops.extensions.package_install_files(filepath=str(ZIP.resolve()),
                                                      repo="user_default",
                                                      enable_on_install=True)
    report(f"Blender {bpy.app.version_string} installs {ZIP.name}", result == {"FINISHED"})
    blender_scenes.game_scene()
    bpy.app.timers.register(step(checks()), first_interval=2.0)


main()
