"""Godot 4 itself as the reader of the tool's SpriteFrames export, for `make test-engines`
(scripts/test_engines.sh runs it; the main pytest run does not collect it).

    check_godot.py prepare WORK   render the models with harbane-q5 as a user runs it, lay out
                                  the Godot project in WORK/project with their atlas pages and
                                  .tres files (and a copy of one with two planted faults), and
                                  write the plan that draw_frames.gd follows
    check_godot.py check WORK     compare what Godot drew (WORK/drawn) with the loose sprites
                                  and the manifests; any fault fails, each on a line

Each drawn frame must equal, pixel for pixel over the whole viewport, the background with the
loose sprite's opaque pixels (palette indices through the PNG's palette, index 0 transparent)
at the node's position plus the manifest's offsets. Each Godot animation must be one group of
the manifest (animation, view, zoom, tile) in frame order, at its frame rate and loop. One
animation is played: with --fixed-fps 60 every process frame is a step of 1/60 s of game time,
and frame k must first show at the first step at or after k / fps (tolerance: one step)."""

from __future__ import annotations

import json
import math
import re
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
from PIL import Image

REPO = Path(__file__).resolve().parents[2]
PROJECT_FILES = REPO / "tests" / "engines" / "godot"
RIGGED = REPO / "tests" / "data" / "rigged"
MANIFEST = "sprites.json"


@dataclass(frozen=True)
class Model:
    name: str
    file: Path
    options: tuple[str, ...]


# An animated model on two atlas pages, whose rate (6 frames over 2.04 s) falls between steps,
# and a still one in 4 views at two zoom levels on a footprint of two tiles, played once.
MODELS = (
    Model("RiggedSimple", RIGGED / "RiggedSimple.gltf",
          ("--animation", "all", "--frames", "6", "--views", "2", "--size", "48",
           "--atlas-size", "128")),
    Model("RiggedFigure", RIGGED / "RiggedFigure.gltf",
          ("--views", "4", "--size", "48", "--zoom", "1,2", "--footprint", "2x1",
           "--dither", "floyd-steinberg", "--no-loop")),
)
# Both models in one run atlas, on RGBA pages (so that Godot draws the RGBA copies).
RUN = "run"
# An animation of the same name in both models: the run's groups must keep them apart.
RUN_OPTIONS = ("--animation", "animation_0", "--frames", "3", "--views", "2", "--size", "48",
               "--atlas", "run", "--export", "godot,rgba")
PLAYED = MODELS[0]
TAMPERED = MODELS[1]
TAMPERED_SUFFIX = "_tampered"
TAMPERED_FOLDER = TAMPERED.name + TAMPERED_SUFFIX
STILL_VIEWS_FPS = 10.0  # the rate the export gives a still model's views
FIXED_FPS = 60  # scripts/test_engines.sh runs Godot with --fixed-fps 60
PLAYED_LOOPS = 1.5  # long enough to see the animation wrap
NODE_POSITION = (128, 128)  # the viewport's centre (project.godot: 256 x 256)
# Colours tried for the background, the first that is no palette colour wins, so that no
# opaque pixel can pass for a transparent one.
BACKGROUNDS = ((255, 0, 254), (1, 254, 3), (254, 1, 253), (3, 5, 251))
RATE_TOLERANCE = 1e-5  # the .tres gives the speed to 6 decimals
TIME_EPSILON = 1e-6


def harbane_q5() -> Path:
    """The command installed beside this Python, as a user runs it."""
    return Path(sys.executable).parent / "harbane-q5"


def export_folder(work: Path) -> Path:
    return work / "project" / "export"


# --- prepare ---------------------------------------------------------------------------------

def prepare(work: Path) -> None:
    if work.exists():
        shutil.rmtree(work)
    (work / "drawn").mkdir(parents=True)
    shutil.copytree(PROJECT_FILES, work / "project")
    for model in MODELS:
        subprocess.run([harbane_q5(), "render", model.file, "-o", work / "sprites", "--quiet",
                        "--export", "godot", *model.options], check=True)
        copy_export(work / "sprites" / model.name, export_folder(work) / model.name)
    subprocess.run([harbane_q5(), "render", *(m.file for m in MODELS), "-o", work / RUN,
                    "--quiet", *RUN_OPTIONS], check=True)
    copy_export(work / RUN / "atlas", export_folder(work) / RUN, "atlas.json")
    plant_faults(work)
    palette = sprite_palette(work / "sprites" / MODELS[0].name)
    longest = max(a["duration"] for a in read_manifest(work, PLAYED.name)["animations"])
    plan = {
        "background": next(c for c in BACKGROUNDS if c not in palette),
        "position": NODE_POSITION,
        "resources": [resource_path(f)
                      for f in [*(m.name for m in MODELS), TAMPERED_FOLDER, RUN]],
        # Godot plays the resource's first animation.
        "play": {"resource": resource_path(PLAYED.name),
                 "steps": math.ceil(PLAYED_LOOPS * longest * FIXED_FPS)},
    }
    (work / "plan.json").write_text(json.dumps(plan, indent=1))


def copy_export(sprites: Path, target: Path, record: str = MANIFEST) -> None:
    """What a game project takes of an export: the atlas pages and the SpriteFrames."""
    manifest = json.loads((sprites / record).read_text())
    target.mkdir(parents=True)
    for name in [page["file"] for page in manifest["atlas"]["pages"]] + manifest["atlas"]["files"]:
        shutil.copy(sprites / name, target / name)


def resource_path(folder: str) -> str:
    return f"res://export/{folder}/{frames_file(folder.removesuffix(TAMPERED_SUFFIX))}"


def frames_file(model: str) -> str:
    return f"{model}_frames.tres"


def sprite_palette(sprites: Path) -> set[tuple[int, ...]]:
    with Image.open(next(sprites.glob("*_atlas_0.png"))) as page:
        colours = np.array(page.getpalette(), np.uint8).reshape(-1, 3)
    return {tuple(int(v) for v in c) for c in colours}


@dataclass(frozen=True)
class PlantedFaults:
    shifted: str  # the sprite whose margin is moved a pixel right
    recoloured: str  # the sprite with one pixel of another colour in its page


def planted_faults(manifest: dict[str, Any]) -> PlantedFaults:
    entries = manifest["sprites"]
    return PlantedFaults(entries[0]["file"], entries[1]["file"])


def plant_faults(work: Path) -> None:
    """A copy of one export with one AtlasTexture's margin moved by a pixel and one pixel of
    another sprite recoloured in its page: the check must report those two sprites, and only
    them."""
    manifest = read_manifest(work, TAMPERED.name)
    faults = planted_faults(manifest)
    by_file = {e["file"]: e for e in manifest["sprites"]}
    target = export_folder(work) / TAMPERED_FOLDER
    shutil.copytree(export_folder(work) / TAMPERED.name, target)
    tres = target / frames_file(TAMPERED.name)
    rect = by_file[faults.shifted]["atlas"]
    region = re.escape(f"region = Rect2({rect['x']}, {rect['y']}, {rect['w']}, {rect['h']})")
    text, count = re.subn(f"({region}\nmargin = Rect2\\()(\\d+)",
                          lambda m: m[1] + str(int(m[2]) + 1), tres.read_text())
    assert count == 1, f"{tres}: no AtlasTexture with the region of {faults.shifted}"
    tres.write_text(text)
    recolour_one_pixel(target, by_file[faults.recoloured])


def recolour_one_pixel(folder: Path, entry: dict[str, Any]) -> None:
    place = entry["atlas"]
    path = folder / place["page"]
    with Image.open(path) as page:
        image = page.copy()
    colours = np.array(image.getpalette(), np.uint8).reshape(-1, 3)
    region = np.asarray(image)[place["y"]:place["y"] + place["h"],
                               place["x"]:place["x"] + place["w"]]
    y, x = np.argwhere(region != 0)[0]
    old = region[y, x]
    new = next(i for i in range(1, 256) if (colours[i] != colours[old]).any())
    image.putpixel((place["x"] + int(x), place["y"] + int(y)), new)
    image.save(path, transparency=0)


# --- check -----------------------------------------------------------------------------------

@dataclass(frozen=True)
class Fault:
    sprite: str | None  # the sprite's file, when the fault is one frame's
    message: str


def read_manifest(work: Path, model: str) -> dict[str, Any]:
    manifest: dict[str, Any] = json.loads((work / "sprites" / model / MANIFEST).read_text())
    return manifest


def read_run_atlas(work: Path) -> dict[str, Any]:
    """The run atlas's record, whose sprites are named by their model's folder, with each
    model's animations (their names may be the same in two models)."""
    record: dict[str, Any] = json.loads((work / RUN / "atlas" / "atlas.json").read_text())
    record["model_animations"] = {
        m["folder"]: json.loads((work / RUN / m["folder"] / MANIFEST).read_text())["animations"]
        for m in record["models"]}
    return record


def loose_rgb(path: Path) -> tuple[np.ndarray, np.ndarray]:
    """A sprite's colours (palette indices through its palette) and its opaque pixels."""
    with Image.open(path) as image:
        assert image.mode == "P" and image.info.get("transparency") == 0, path
        indices = np.asarray(image)
        colours = np.array(image.getpalette(), np.uint8).reshape(-1, 3)
    return colours[indices], indices != 0


def expected_view(size: tuple[int, int], background: np.ndarray, position: tuple[int, int],
                  sprite: Path, entry: dict[str, Any]) -> np.ndarray | None:
    """The viewport as the manifest says a game shows the sprite with its origin on the node;
    None when the sprite would not fit the viewport."""
    rgb, opaque = loose_rgb(sprite)
    view = np.empty((size[1], size[0], 3), np.uint8)
    view[:] = background
    left, top = position[0] + entry["x_offset"], position[1] + entry["y_offset"]
    if left < 0 or top < 0 or left + entry["width"] > size[0] or top + entry["height"] > size[1]:
        return None
    view[top:top + entry["height"], left:left + entry["width"]][opaque] = rgb[opaque]
    return view


def compare_frame(drawn_path: Path, sprite: Path, entry: dict[str, Any],
                  background: np.ndarray, position: tuple[int, int]) -> str | None:
    with Image.open(drawn_path) as image:
        drawn = np.asarray(image.convert("RGB"))
    expected = expected_view((drawn.shape[1], drawn.shape[0]), background, position, sprite,
                             entry)
    if expected is None:
        return f"does not fit the {drawn.shape[1]}x{drawn.shape[0]} viewport"
    differ = (drawn != expected).any(axis=-1)
    if not differ.any():
        return None
    drawn_box, expected_box = covered_box(drawn, background), covered_box(expected, background)
    if drawn_box != expected_box:
        return (f"drawn over {describe_box(drawn_box, position)}, the manifest's offsets give "
                f"{describe_box(expected_box, position)}")
    y, x = np.argwhere(differ)[0]
    return (f"{int(differ.sum())} pixels differ, the first at ({x - position[0]}, "
            f"{y - position[1]}) from the origin: drawn {tuple(int(v) for v in drawn[y, x])}, "
            f"sprite {tuple(int(v) for v in expected[y, x])}")


def covered_box(view: np.ndarray, background: np.ndarray) -> tuple[int, int, int, int] | None:
    ys, xs = np.nonzero((view != background).any(axis=-1))
    if not len(xs):
        return None
    return int(xs.min()), int(ys.min()), int(xs.max()) + 1, int(ys.max()) + 1


def describe_box(box: tuple[int, int, int, int] | None, position: tuple[int, int]) -> str:
    if box is None:
        return "nothing"
    left, top, right, bottom = box
    return (f"x {left - position[0]}..{right - position[0]}, "
            f"y {top - position[1]}..{bottom - position[1]} from the origin")


def sprite_at(manifest: dict[str, Any], frame: dict[str, Any]) -> dict[str, Any] | None:
    """The manifest's sprite at the page and region a Godot frame shows."""
    # A page's RGBA copy holds the same frames as the page.
    page = frame.get("page", "").rsplit("/", 1)[-1].replace("_rgba.png", ".png")
    region = [int(v) for v in frame.get("region", ())]
    return next((e for e in manifest["sprites"] if e["atlas"]["page"] == page
                 and [e["atlas"][k] for k in "xywh"] == region), None)


def group_key(entry: dict[str, Any]) -> tuple[Any, ...]:
    """What one engine animation is made of: frames of one (model,) animation, view, zoom and
    tile."""
    return tuple(json.dumps(entry.get(k)) for k in ("model", "animation", "view", "zoom", "tile"))


def group_rate(manifest: dict[str, Any], entry: dict[str, Any]) -> float:
    if "animation" not in entry:
        return STILL_VIEWS_FPS
    animations = manifest["animations"] if "model" not in entry \
        else manifest["model_animations"][entry["model"]]
    (animation,) = [a for a in animations if a["name"] == entry["animation"]]
    return float(animation["frames"]) / float(animation["duration"])


def check_resource(work: Path, drawn: dict[str, Any], report: dict[str, Any]) -> list[Fault]:
    """Every sprite of the model drawn once, as its loose sprite at its offsets, each Godot
    animation one group of the manifest in frame order, at its rate and loop."""
    folder = drawn["path"].split("/")[-2]
    if folder == RUN:
        manifest, sprites = read_run_atlas(work), work / RUN
    else:
        model = folder.removesuffix(TAMPERED_SUFFIX)
        manifest, sprites = read_manifest(work, model), work / "sprites" / model
    background = np.array(report["background"], np.uint8)
    faults: list[Fault] = []
    seen: list[str] = []
    for animation in drawn["animations"]:
        label = f"{folder} animation {animation['name']!r}"
        entries = []
        for index, frame in enumerate(animation["frames"]):
            entry = sprite_at(manifest, frame)
            if entry is None:
                faults.append(Fault(None, f"{label} frame {index}: no sprite of the manifest at "
                                          f"{frame.get('page')} {frame.get('region')}"))
                continue
            entries.append(entry)
            seen.append(entry["file"])
            position = (round(frame["node_position"][0]), round(frame["node_position"][1]))
            problem = compare_frame(work / "drawn" / frame["image"], sprites / entry["file"],
                                    entry, background, position)
            if problem:
                faults.append(Fault(entry["file"], f"{label} frame {index} ({entry['file']}): "
                                                   f"{problem}"))
            if frame["duration"] != 1.0:
                faults.append(Fault(entry["file"], f"{label} frame {index}: lasts "
                                                   f"{frame['duration']} frames, not 1"))
        faults += check_group(label, manifest, entries, animation)
    missing = sorted({e["file"] for e in manifest["sprites"]} - set(seen))
    repeated = sorted({f for f in seen if seen.count(f) > 1})
    if missing or repeated:
        faults.append(Fault(None, f"{folder}: Godot drew {len(seen)} frames; never drawn: "
                                  f"{missing or 'none'}, drawn twice: {repeated or 'none'}"))
    return faults


def check_group(label: str, manifest: dict[str, Any], entries: list[dict[str, Any]],
                animation: dict[str, Any]) -> list[Fault]:
    if not entries:
        return [Fault(None, f"{label}: no frame of the manifest")]
    keys = {group_key(e) for e in entries}
    order = [e.get("frame", 0) for e in entries]
    group = [e for e in manifest["sprites"] if group_key(e) == group_key(entries[0])]
    faults = []
    if len(keys) > 1 or order != list(range(len(group))):
        faults.append(Fault(None, f"{label}: frames {[e['file'] for e in entries]} are not one "
                                  f"animation, view, zoom and tile in frame order"))
    rate = group_rate(manifest, entries[0])
    if not math.isclose(animation["speed"], rate, rel_tol=RATE_TOLERANCE):
        faults.append(Fault(None, f"{label}: plays at {animation['speed']} frames a second, "
                                  f"its frames were sampled at {rate}"))
    if animation["loop"] != manifest["atlas"]["loop"]:
        faults.append(Fault(None, f"{label}: loop is {animation['loop']}, the run asked for "
                                  f"{manifest['atlas']['loop']}"))
    return faults


def check_playback(work: Path, report: dict[str, Any]) -> list[Fault]:
    """Frame k of the played animation first shows at the first step at or after k / rate,
    and after the last frame the animation wraps to the first."""
    played = report["played"]
    label = f"playing {played['animation']!r}"
    step = 1 / FIXED_FPS
    if any(not math.isclose(d, step, rel_tol=1e-9) for d in played["deltas"]):
        return [Fault(None, f"{label}: process steps of {sorted(set(played['deltas']))} s, "
                            f"not 1/{FIXED_FPS} (was Godot run with --fixed-fps?)")]
    (drawn,) = [r for r in report["resources"] if r["path"] == played["resource"]]
    (animation,) = [a for a in drawn["animations"] if a["name"] == played["animation"]]
    count = len(animation["frames"])
    manifest = read_manifest(work, PLAYED.name)
    first = sprite_at(manifest, animation["frames"][0])
    if first is None:
        return [Fault(None, f"{label}: its first frame is no sprite of the manifest")]
    rate = group_rate(manifest, first)
    changes = [(n, frame) for kind, n, frame in played["events"] if kind == "frame"]
    loops = [n for kind, n, _ in played["events"] if kind == "looped"]
    played_time = len(played["deltas"]) * step
    faults = []
    for k, (n, frame) in enumerate(changes, start=1):
        due = k / rate
        if frame != k % count or not due - TIME_EPSILON <= n * step < due + step + TIME_EPSILON:
            faults.append(Fault(None, f"{label}: change {k} showed frame {frame} at "
                                      f"{n * step:.4f} s; frame {k % count} was due at "
                                      f"{due:.4f} s (tolerance: one step, {step:.4f} s)"))
    due_changes = math.floor((played_time - 2 * step) * rate)
    if len(changes) < due_changes:
        faults.append(Fault(None, f"{label}: {len(changes)} frame changes in {played_time:.3f} s"
                                  f" at {rate:.6f} frames a second, {due_changes} due"))
    wraps = [n for k, (n, _) in enumerate(changes, start=1) if k % count == 0]
    if loops != wraps or not loops:
        faults.append(Fault(None, f"{label}: looped at steps {loops}, wrapped at {wraps}"))
    return faults


def godot_errors(work: Path) -> list[Fault]:
    """Godot's own errors while importing or drawing: a clean load is part of the contract."""
    faults = []
    for log in ("import.log", "draw.log"):
        for line in (work / log).read_text(errors="replace").splitlines():
            if "ERROR" in line:
                faults.append(Fault(None, f"Godot ({log}): {line.strip()}"))
    return faults


def check(work: Path) -> list[Fault]:
    report_file = work / "drawn" / "report.json"
    if not report_file.is_file():
        return [Fault(None, f"Godot wrote no {report_file}: nothing was drawn")]
    report = json.loads(report_file.read_text())
    plan = json.loads((work / "plan.json").read_text())
    report["background"] = plan["background"]
    if [r["path"] for r in report["resources"]] != plan["resources"]:
        return [Fault(None, "Godot drew other resources than the plan's")]
    faults = godot_errors(work)
    for drawn in report["resources"]:
        found = check_resource(work, drawn, report)
        if drawn["path"].split("/")[-2] == TAMPERED_FOLDER:
            faults += check_planted_faults(work, found)
        else:
            faults += found
    return faults + check_playback(work, report)


def check_planted_faults(work: Path, found: list[Fault]) -> list[Fault]:
    """The tampered copy must fail on exactly its two planted faults, or the check is blind."""
    planted = planted_faults(read_manifest(work, TAMPERED.name))
    expected = {planted.shifted: "drawn over", planted.recoloured: "1 pixels differ"}
    seen = {f.sprite: f.message for f in found}
    if set(seen) == set(expected) and all(expected[s] in seen[s] for s in expected):
        return []
    return [Fault(None, f"the check missed the planted faults (an offset of {planted.shifted}, "
                        f"a pixel of {planted.recoloured}): it reported {found}")]


def summary(work: Path) -> str:
    report = json.loads((work / "drawn" / "report.json").read_text())
    frames = sum(len(a["frames"]) for r in report["resources"][:len(MODELS)]
                 for a in r["animations"])
    run_frames = sum(len(a["frames"]) for a in report["resources"][-1]["animations"])
    played = report["played"]
    changes = sum(kind == "frame" for kind, _, _ in played["events"])
    return (f"Godot {report['godot']} ({report['renderer']}, {report['adapter']}): "
            f"{frames} frames of {len(MODELS)} models and the {run_frames} frames of their run "
            f"atlas (RGBA pages) drawn by a default AnimatedSprite2D equal their loose sprites "
            f"at their offsets, pixel for pixel; {played['animation']!r} "
            f"played {len(played['deltas'])} steps of 1/{FIXED_FPS} s, its {changes} frame "
            f"changes each within a step of its rate; a planted offset and pixel were caught")


def main(argv: list[str]) -> int:
    if len(argv) != 2 or argv[0] not in ("prepare", "check"):
        print("usage: check_godot.py prepare|check WORK", file=sys.stderr)
        return 2
    work = Path(argv[1])
    if argv[0] == "prepare":
        prepare(work)
        return 0
    faults = check(work)
    for fault in faults:
        print(f"make test-engines: {fault.message}", file=sys.stderr)
    if faults:
        return 1
    print(summary(work))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
