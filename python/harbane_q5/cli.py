"""The `harbane-q5` command: model files in, game-ready palette sprites out."""

from __future__ import annotations

import argparse
import functools
import logging
import math
import sys
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path

from . import __version__
from .config import Config, load_config
from .errors import PROG, ModelError, UserError
from .model import Model
from .output import (Staging, check_writable, output_lock, output_name_problem,
                     write_sprites)
from .render import DEFAULT_LIGHTS, DITHER_MODES, Renderer, RenderSettings, view_angles
from .sizing import SPRITE_LIMIT, TINY_SPRITE, check_sizes, upt_for_size

# Fewer views than this finish before a progress bar would tell anything.
PROGRESS_MIN_VIEWS = 5

EPILOG = """\
exit status: 0 when every model was rendered, 1 when a model failed (the others are still
written) or another run is writing to the output folder, 2 for a bad command line or
configuration (nothing is rendered), 130 when interrupted (a model being rendered leaves
nothing behind)."""


class UsageError(UserError):
    exit_code = 2


@dataclass
class Job:
    """One model to render into the output folder's sub-folder `folder`, which appears only
    when it is complete."""

    label: str  # how messages name the model
    source: str  # what the manifest calls it
    folder: str
    stem: str  # how the sprite files are named
    load: Callable[[], Model]
    dither: str

    def target(self, output: Path) -> Path:
        problem = output_name_problem(self.folder)
        if problem is not None:
            raise ModelError(f"{self.label}: {self.folder!r} cannot name its output folder "
                             f"({problem}); rename the file")
        return output / self.folder


def _finite_float(accept: Callable[[float], bool], requirement: str) -> Callable[[str], float]:
    """An argparse type for finite numbers that `accept` allows."""

    def parse(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
        if not math.isfinite(value) or not accept(value):
            raise argparse.ArgumentTypeError(f"must be {requirement}, got {text!r}")
        return value

    return parse


_positive_float = _finite_float(lambda v: v > 0, "a number greater than 0")
_non_negative_float = _finite_float(lambda v: v >= 0, "a number of 0 or more")


def _whole_number(low: int, high: int) -> Callable[[str], int]:
    """An argparse type for whole numbers from `low` to `high`."""

    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"must be between {low} and {high}, got {value}")
        return value

    return parse


_view_count = _whole_number(1, 360)
_sprite_size = _whole_number(1, 16384)


def _add_common(parser: argparse.ArgumentParser, upt_default: float) -> None:
    parser.add_argument("-o", "--output", required=True, metavar="OUTDIR", type=Path,
                        help="folder for the results (one sub-folder per model)")
    parser.add_argument("--upt", type=_positive_float, default=upt_default, metavar="UNITS",
                        help="model units per tile; a tile is 64 px wide, so a smaller value "
                             f"gives larger sprites (default {upt_default:g})")
    parser.add_argument("--size", type=_sprite_size, metavar="PX",
                        help="choose the units per tile for each model so that its largest "
                             "sprite is PX pixels on its longer side (instead of --upt)")
    parser.add_argument("--views", type=_view_count, default=4, metavar="N",
                        help="rotations about the vertical axis, evenly spaced (default 4)")
    parser.add_argument("--stability", type=_non_negative_float, default=0.0, metavar="STEP",
                        help="posterise colours to steps of this many sRGB levels before "
                             "matching the palette, so small shading changes do not flicker "
                             "(default 0; 1 or less is off)")
    parser.add_argument("--silhouette", action="store_true",
                        help="render unshaded silhouettes instead of shaded sprites")
    parser.add_argument("--allow-large", action="store_true",
                        help=f"render sprites larger than {SPRITE_LIMIT} px on a side (they take "
                             "minutes and gigabytes)")
    parser.add_argument("--strict", action="store_true",
                        help="treat warnings (missing MTL or texture files, undefined "
                             f"materials, sprites under {TINY_SPRITE} px) as errors: the model "
                             "fails")
    parser.add_argument("-q", "--quiet", action="store_true",
                        help="print nothing but errors (no progress bar, no paths)")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG, description="Render 3D models into palette sprites for the isometric game.",
        epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    render = commands.add_parser(
        "render", help="render model files (OBJ, glTF/GLB, PLY, STL)",
        description="Render each MODEL into OUTDIR/<model name>/: one palette PNG per view,\n"
                    "sprites.json with the placement offsets, and a contact sheet.",
        epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    render.add_argument("models", nargs="+", metavar="MODEL", type=Path,
                        help="model files: .obj (with its .mtl), .gltf, .glb, .ply, .stl")
    _add_common(render, 1.0)
    render.add_argument("--dither", choices=list(DITHER_MODES), default="none",
                        help="dithering when matching the palette (default none)")
    render.add_argument("--config", type=Path, metavar="FILE.toml",
                        help="per-material overrides and the light rig")
    render.add_argument("--up", choices=["auto", "y", "z"], default="auto",
                        help="the model's up axis; auto takes z for STL and y otherwise")
    render.set_defaults(run=run_render)

    from .demo import DEMO_UPT

    demo = commands.add_parser(
        "demo", help="render the built-in demo scene with each dither mode",
        description="Render the built-in demo scene into OUTDIR/<dither mode>/ and print\n"
                    "the paths of the contact sheets.",
        epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    _add_common(demo, DEMO_UPT)
    demo.add_argument("--dither", choices=["all", *DITHER_MODES], default="all",
                      help="one dither mode, or all of them (default all)")
    demo.set_defaults(run=run_demo)
    return parser


def _check_output(output: Path) -> None:
    if output.exists() and not output.is_dir():
        raise UsageError(f"{output}: exists and is not a folder")


def run_render(args: argparse.Namespace) -> int:
    from .loader import load_model

    config = load_config(args.config) if args.config else Config()
    _check_output(args.output)
    targets: dict[str, Path] = {}
    for model in args.models:
        stem = model.stem
        if stem in targets:
            raise UsageError(f"{targets[stem]} and {model} would both be written to "
                             f"{args.output / stem}; rename one of them")
        targets[stem] = model
    jobs = [Job(str(path), path.name, path.stem, path.stem,
                functools.partial(load_model, path, args.up), args.dither)
            for path in args.models]
    return run_jobs(args, jobs, config)


def run_demo(args: argparse.Namespace) -> int:
    from .demo import demo_config, demo_model

    _check_output(args.output)
    modes = list(DITHER_MODES) if args.dither == "all" else [args.dither]
    model = demo_model()
    jobs = [Job(f"demo ({mode})", "demo", mode, "demo", lambda: model, mode) for mode in modes]
    return run_jobs(args, jobs, demo_config())


def run_jobs(args: argparse.Namespace, jobs: Sequence[Job], config: Config) -> int:
    output: Path = args.output
    output_existed = output.exists()
    try:
        output.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise UsageError(f"{output}: cannot create the folder: {error.strerror or error}") from None
    with output_lock(output):
        try:
            try:
                check_writable(output)
            except OSError as error:
                raise UsageError(f"{output}: cannot write into the folder: "
                                 f"{error.strerror or error}") from None
            failures, material_names = render_jobs(args, jobs, config)
        finally:
            # A run that wrote nothing leaves no empty folder it made itself.
            if not output_existed and not any(output.iterdir()):
                output.rmdir()
    unknown = config.unknown_materials(material_names) if material_names else []
    if unknown and not args.quiet:
        print(f"{PROG}: warning: {config.source}: no model has a material named "
              f"{', '.join(repr(n) for n in unknown)} (materials: "
              f"{', '.join(sorted(material_names))})", file=sys.stderr)
    return 1 if failures else 0


def render_jobs(args: argparse.Namespace, jobs: Sequence[Job],
                config: Config) -> tuple[int, set[str]]:
    """Renders and writes each job; returns the number that failed and the material names
    the models have."""
    from tqdm import tqdm

    angles = view_angles(args.views)
    total = len(jobs) * len(angles)
    renderers: dict[tuple[str, float], Renderer] = {}
    failures = 0
    material_names: set[str] = set()

    def report(line: str) -> None:
        tqdm.write(line, file=sys.stderr)

    with tqdm(total=total, unit="view", file=sys.stderr, leave=False,
              disable=args.quiet or total < PROGRESS_MIN_VIEWS) as bar:
        for job in jobs:
            dither = job.dither
            bar.set_description(job.label)
            done = bar.n
            try:
                target = job.target(args.output)
                model, upt = prepare_model(job, args, config, angles, report)
                material_names.update(m.name for m in model.materials)
                key = (dither, upt)
                if key not in renderers:
                    # Dither mode and units per tile are fixed when a Context is made.
                    renderers[key] = Renderer(RenderSettings(
                        upt, dither, args.stability, args.silhouette,
                        config.lights or DEFAULT_LIGHTS))
                info = dict(model=job.source, upt=upt, views=len(angles), dither=dither,
                            stability=args.stability, silhouette=args.silhouette)
                with Staging(target, job.source) as staging:
                    try:
                        results = renderers[key].render(model, angles, bar.update)
                    except ModelError as error:
                        raise ModelError(f"{job.label}: {error}") from None
                    manifest = write_sprites(staging.path, job.stem, results, angles, info)
                    staging.commit()
            except (ModelError, OSError) as error:
                failures += 1
                report(f"{PROG}: error: {job_error(job, args.output, error)}")
                bar.update(done + len(angles) - bar.n)
                continue
            if not args.quiet:
                tqdm.write(str(target / manifest["contact_sheet"]), file=sys.stdout)
    return failures, material_names


def prepare_model(job: Job, args: argparse.Namespace, config: Config, angles: Sequence[float],
                  report: Callable[[str], None]) -> tuple[Model, float]:
    """Loads a job's model, applies the configuration and settles its units per tile; its
    warnings are reported (errors with --strict). Nothing is rendered yet."""
    model = job.load()
    config.apply(model)
    upt = upt_for_size(model, angles, args.size) if args.size else args.upt
    try:
        sizes = check_sizes(model, angles, upt, args.allow_large)
    except ModelError as error:
        raise ModelError(f"{job.label}: {error}") from None
    for warning in (*model.warnings, *sizes.warnings):
        if args.strict:
            raise ModelError(f"{job.label}: {warning}")
        if not args.quiet:
            report(f"{PROG}: warning: {job.label}: {warning}")
    return model, upt


def job_error(job: Job, output: Path, error: ModelError | OSError) -> str:
    if isinstance(error, OSError):
        return f"{job.label}: cannot write {output / job.folder}: {error.strerror or error}"
    return str(error)


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    # trimesh reports recoverable oddities of files through logging; the tool reports its own.
    logging.getLogger("trimesh").setLevel(logging.ERROR)
    try:
        return int(args.run(args))
    except UserError as error:
        print(f"{PROG}: error: {error}", file=sys.stderr)
        return error.exit_code
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
