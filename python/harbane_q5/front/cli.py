"""The `harbane-q5` command: model files in, game-ready palette sprites out."""

from __future__ import annotations

import argparse
import contextlib
import difflib
import logging
import os
import re
import signal
import sys
import threading
from collections.abc import Callable, Iterator, Mapping, Sequence
from contextlib import AbstractContextManager, nullcontext
from dataclasses import replace
from pathlib import Path
from typing import TYPE_CHECKING, Any, NoReturn

from .._version import __version__
from ..batch.jobs import (
    BatchResult,
    InProcess,
    Job,
    Reporter,
    check_jobs,
    check_output_folder,
    file_jobs,
    render_batch,
    usable_cores,
)
from ..batch.output_folder import check_replaceable
from ..checks import NON_NEGATIVE, POSITIVE, Number, SettingError, WholeNumber
from ..config import Config, load_config
from ..errors import DEBUG_VARIABLE, PROG, UsageError, UserError, debugging, describe_unexpected
from ..files import natural_key
from ..formats.blender import use_blender
from ..formats.frames import (
    ALL_ANIMATIONS,
    DEFAULT_FRAMES,
    DEFAULT_SEQUENCE_FPS,
    fps_problem,
)
from ..formats.readers import FORMATS, MAX_TRIANGLES, TRIANGLE_BOUND, UP_AXES
from ..render.renderer import DITHER_MODES
from ..render.sizing import SPRITE_LIMIT, TINY_SPRITE
from ..sprites.atlas import DEFAULT_PAGE_SIZE
from ..sprites.export import EXPORT_FORMATS
from ..sprites.footprint import MAX_FOOTPRINT_SIDE, MAX_FOOTPRINT_TILES, Footprint, parse_footprint
from ..sprites.run_atlas import RECORD, RUN_FOLDER, RunAtlasSettings
from ..sprites.settings import FRAME_COUNT, SIDE, VIEW_COUNT, SpriteSettings, formats_problem

if TYPE_CHECKING:  # Dask is imported only for batches that use it
    from ..batch.cluster import TlsFiles

# Fewer views than this finish before a progress bar would tell anything.
PROGRESS_MIN_VIEWS = 5

# What installs Dask and what its clusters use; the core install leaves them out.
CLUSTER_EXTRA = "harbane-q5-renderer[cluster]"

DEFAULT_PREVIEW_PORT = 8000
LOOPBACK = "127.0.0.1"

EPILOG = """\
exit status: 0 when every model was rendered (or was up to date), 1 when a model failed (the
others are still written) or another run is writing to the output folder, 2 for a bad command
line, configuration, output folder or cluster (nothing is rendered), 130 when interrupted (a
model being rendered leaves nothing behind)."""

EXAMPLES = f"""\
examples:
  {PROG} render ship.glb crate.obj -o sprites     each model into sprites/<model name>/
  {PROG} render assets -o sprites --size 128      every model file under assets/
  {PROG} demo -o demo                             the built-in scene, in each dither mode
  {PROG} preview sprites                          open the output folder's page"""

RENDER_EXAMPLES = f"""\
examples:
  {PROG} render ship.glb crate.obj -o sprites --views 8 --dither floyd-steinberg
  {PROG} render assets -o sprites --size 128      (every model file under assets/)
  {PROG} render walker.glb -o sprites --animation walk --frames 12
  {PROG} render walk_*.obj -o sprites --sequence walk --fps 12
  {PROG} render tower.glb -o sprites --upt 2 --footprint 2x2 --zoom 1,2"""

# What --atlas packs: each model's sprites, or the whole run's.
MODEL_ATLAS, RUN_ATLAS = "model", "run"
ATLAS_KINDS = (MODEL_ATLAS, RUN_ATLAS)

# A word's first part, by which a misspelt choice is recognised too (flyod: floyd-steinberg).
FIRST_PART = re.compile(r"(?<=[^-])-.*")


def _did_you_mean(word: str, names: Sequence[str]) -> str:
    """' (did you mean NAME?)' for the name closest to `word`, whole or by its first part,
    or '' when none is close."""
    keys: dict[str, str] = {}
    for name in names:
        keys.setdefault(name, name)
        keys.setdefault(FIRST_PART.sub("", name), name)
    close = difflib.get_close_matches(word, keys, n=1)
    return f" (did you mean {keys[close[0]]}?)" if close else ""


class CommandParser(argparse.ArgumentParser):
    """argparse's parser with errors in one line: the problem, the closest option, choice or
    command when one is close, and where to find the options (instead of the usage)."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.commands: Mapping[str, argparse.ArgumentParser] = {}

    def parse(self, argv: Sequence[str] | None) -> argparse.Namespace:
        """The command line parsed; an argument no parser takes is reported by the parser of
        the command it follows, which names its options."""
        args, extras = self.parse_known_args(argv)
        if extras:
            where = self.commands.get(getattr(args, "command", ""), self)
            where.error(_unrecognized(extras[0], where))
        return args

    def error(self, message: str) -> NoReturn:
        command = self.prog.removeprefix(PROG).strip()
        self.exit(2, f"{PROG}: error: {command + ': ' if command else ''}{message}; see "
                     f"{self.prog} --help\n")

    def _check_value(self, action: argparse.Action, value: Any) -> None:
        # argparse's own check of choices lists them all, but suggests none.
        if action.choices is None or value in action.choices:
            return
        names = [str(choice) for choice in action.choices]
        if action.dest == "command":  # clearer than "argument COMMAND: invalid choice"
            raise argparse.ArgumentError(None, f"unknown command {value!r}" + (
                _did_you_mean(value, names) or f" (commands: {', '.join(names)})"))
        # An option whose value may be left out took the word after it, a MODEL maybe.
        left_out = (f", or give the MODEL files before {action.option_strings[0]}"
                    if action.nargs == argparse.OPTIONAL else "")
        raise argparse.ArgumentError(action, f"invalid choice: {value!r}" + (
            _did_you_mean(value, names) or f" (choose from {', '.join(names)}{left_out})"))


def _unrecognized(word: str, parser: argparse.ArgumentParser) -> str:
    if not word.startswith("-"):
        # argparse takes the words of a MODEL... argument in one run, not around options.
        lists = [action.metavar for action in parser._actions
                 if not action.option_strings and action.nargs == "+"]
        hint = (f" (give the {lists[0]} files together, before or after the options)"
                if lists else "")
        return f"unrecognized argument {word!r}{hint}"
    option = word.split("=", 1)[0]
    options = [name for action in parser._actions for name in action.option_strings]
    return f"unrecognized option {option}{_did_you_mean(option, options)}"


def _checked(rule: Number | WholeNumber) -> Callable[[str], Any]:
    """An argparse type for a setting: the library's check of it, in argparse's words."""

    def parse(text: str) -> Any:
        try:
            return rule.parse(text)
        except ValueError as error:
            raise argparse.ArgumentTypeError(str(error)) from None

    return parse


_positive_float = _checked(POSITIVE)
_non_negative_float = _checked(NON_NEGATIVE)


def _whole_number(low: int, high: int) -> Callable[[str], int]:
    """An argparse type for whole numbers from `low` to `high`."""
    return _checked(WholeNumber(low, high))


_view_count = _checked(VIEW_COUNT)
_port = _whole_number(0, 65535)
_sprite_size = _checked(SIDE)


def _frame_rate(text: str) -> float:
    """An argparse type for --fps: a rate that frames can be timed at."""
    fps: float = _positive_float(text)
    problem = fps_problem(fps)
    if problem is not None:
        raise argparse.ArgumentTypeError(problem)
    return fps


def _zoom_levels(text: str) -> tuple[float, ...]:
    """An argparse type for zoom levels: positive numbers separated by commas, such as 1,2,4;
    given back in increasing order without repeats, whole numbers as ints (the manifest
    shows them as 2, not 2.0)."""
    try:
        levels = sorted({_positive_float(part.strip()) for part in text.split(",")})
        return tuple(int(z) if z.is_integer() else z for z in levels)
    except argparse.ArgumentTypeError as error:
        raise argparse.ArgumentTypeError(f"zoom levels are numbers above 0 separated by commas "
                                         f"({error})") from None


def _footprint(text: str) -> Footprint:
    try:
        return parse_footprint(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _export_formats(text: str) -> tuple[str, ...]:
    names = [part.strip() for part in text.split(",")]
    problem = formats_problem(names)
    if problem is not None:
        raise argparse.ArgumentTypeError(problem)
    return tuple(dict.fromkeys(names))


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
    parser.add_argument("--max-triangles", type=_checked(TRIANGLE_BOUND),
                        default=MAX_TRIANGLES, metavar="N",
                        help="refuse models of more than N triangles before reading them "
                             f"whole (default {MAX_TRIANGLES:,})")
    parser.add_argument("--strict", action="store_true",
                        help="treat warnings (missing MTL or texture files, undefined "
                             f"materials, sprites under {TINY_SPRITE} px) as errors: the model "
                             "fails")
    parser.add_argument("--zoom", type=_zoom_levels, default=(), metavar="Z[,Z...]",
                        help="render every sprite at each zoom level, Z times the pixels per "
                             "tile of --upt or --size (such as 1,2,4)")
    parser.add_argument("--footprint", type=_footprint, metavar="WxL",
                        help="slice the model into one sprite per tile of a footprint of W x L "
                             "tiles centred on its origin (needs --views 1, 2 or 4; at most "
                             f"{MAX_FOOTPRINT_SIDE} tiles a side, {MAX_FOOTPRINT_TILES:,} in "
                             "all)")
    parser.add_argument("--atlas", nargs="?", const=MODEL_ATLAS, choices=ATLAS_KINDS,
                        help="also pack sprites into palette atlas pages: each model's into "
                             f"its folder ({MODEL_ATLAS}, the default), or every model of the "
                             f"run together into OUTDIR/{RUN_FOLDER}/ ({RUN_ATLAS})")
    parser.add_argument("--atlas-size", type=_checked(SIDE), metavar="PX",
                        help=f"atlas pages at most PX pixels a side (default "
                             f"{DEFAULT_PAGE_SIZE}; implies --atlas)")
    parser.add_argument("--export", type=_export_formats, default=(), metavar="FORMAT[,FORMAT]",
                        help="write atlas metadata for engines beside the pages (implies "
                             f"--atlas): {', '.join(EXPORT_FORMATS)} (RGBA copies of the pages, "
                             "and of a model's sprites, which the metadata then names)")
    parser.add_argument("--loop", action=argparse.BooleanOptionalAction, default=True,
                        help="the metadata's animations play without end, or once "
                             "(default: --loop)")
    parser.add_argument("-q", "--quiet", action="store_true",
                        help="print nothing but errors (no progress bar, no paths)")
    parser.add_argument("--debug", action="store_true",
                        help="print the traceback of an internal error (a bug of the tool) "
                             f"before its one line; so does {DEBUG_VARIABLE}=1")


def build_parser() -> CommandParser:
    parser = CommandParser(
        prog=PROG, description="Render 3D models into palette sprites for the isometric game.",
        epilog=f"{EXAMPLES}\n\n{EPILOG}", formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    parser.commands = commands.choices

    render = commands.add_parser(
        "render", help="render model files (OBJ, glTF/GLB, PLY, STL)",
        description="Render each MODEL into OUTDIR/<model name>/: one palette PNG per view,\n"
                    "sprites.json with the placement offsets, and a contact sheet.",
        epilog=f"{RENDER_EXAMPLES}\n\n{EPILOG}",
        formatter_class=argparse.RawDescriptionHelpFormatter)
    render.add_argument("models", nargs="+", metavar="MODEL", type=Path,
                        help="model files: .obj (with its .mtl), .gltf, .glb, .ply, .stl; a "
                             "folder stands for those under it")
    _add_common(render, 1.0)
    render.add_argument("--dither", choices=list(DITHER_MODES), default="none",
                        help="dithering when matching the palette (default none)")
    render.add_argument("--config", type=Path, metavar="FILE.toml",
                        help="per-material overrides and the light rig")
    render.add_argument("--up", choices=UP_AXES.names, default="auto",
                        help="the model's up axis; auto takes z for STL and y otherwise")
    render.add_argument("--blender", metavar="PATH",
                        help="the Blender that converts .blend and .fbx files (default: "
                             "PyPI's bpy in this Python, else blender on PATH)")
    frames = render.add_argument_group(
        "frames", "animated models: every view of each frame, all at one scale; the manifest "
                  "gives each sprite's animation, frame and time")
    which = frames.add_mutually_exclusive_group()
    which.add_argument("--animation", action="append", metavar="NAME",
                       help=f"render frames of the glTF animation NAME (repeatable), or "
                            f"'{ALL_ANIMATIONS}' for every animation a model has")
    which.add_argument("--sequence", metavar="NAME",
                       help="the MODEL files are the frames of one model called NAME, in "
                            "natural order of their names (walk_2 before walk_10)")
    rate = frames.add_mutually_exclusive_group()
    rate.add_argument("--frames", type=_checked(FRAME_COUNT), metavar="N",
                      help=f"frames per animation, evenly over its length, the end left out "
                           f"as the next loop's start (default {DEFAULT_FRAMES})")
    rate.add_argument("--fps", type=_frame_rate, metavar="F",
                      help="frames per second of animation instead (for --sequence: the "
                           f"files' rate, giving their times; default {DEFAULT_SEQUENCE_FPS:g})")
    render.add_argument("--force", action="store_true",
                        help="render every model, also those whose output is up to date (made "
                             "from the same files with the same settings)")
    where = render.add_mutually_exclusive_group()
    where.add_argument("--workers", type=_whole_number(1, 256), metavar="N",
                       help="render in N worker processes, each with its share of the cores; 1: "
                            "one model after another in this process (default: in this "
                            "process, a batch of several models a few at a time on threads)")
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="render on the workers of the Dask cluster whose scheduler is at "
                            "ADDRESS (tls://host:8786, or tcp://host:8786 on a trusted "
                            "network); they need this version of the package, not the files")
    tls = render.add_argument_group(
        "TLS", "certificates for a --scheduler at a tls:// address; give all three")
    tls.add_argument("--tls-ca-file", type=Path, metavar="FILE",
                     help="the authority that signed the certificates of the cluster")
    tls.add_argument("--tls-cert", type=Path, metavar="FILE", help="this client's certificate")
    tls.add_argument("--tls-key", type=Path, metavar="FILE", help="this client's private key")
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

    preview = commands.add_parser(
        "preview", help="open the preview page of an output folder",
        description="Open OUTDIR/index.html, the page that render and demo write, in the\n"
                    "desktop's browser (or print its path), or serve the folder to browsers\n"
                    "on this machine.",
        formatter_class=argparse.RawDescriptionHelpFormatter)
    preview.add_argument("output", metavar="OUTDIR", type=Path, help="a folder render wrote")
    preview.add_argument("--serve", nargs="?", const=DEFAULT_PREVIEW_PORT, type=_port,
                         metavar="PORT",
                         help="serve the folder read-only at http://127.0.0.1:PORT/ until "
                              f"Ctrl-C (default port {DEFAULT_PREVIEW_PORT}; 0 picks a free one)")
    preview.add_argument("--bind", default=LOOPBACK, metavar="ADDRESS",
                         help=f"the address to serve on (default {LOOPBACK}: this machine "
                              "only); another one lets whoever reaches it read the folder")
    preview.set_defaults(run=run_preview)
    return parser


# The options of settings not named after them.
SETTING_OPTIONS = dict(zooms="--zoom", exports="--export", animations="--animation")


def _settings(args: argparse.Namespace, config: Config, dither: str | None = None
              ) -> SpriteSettings:
    """The settings of the command line (with `dither` instead of its own, for the demo's
    "all"); a UsageError names the option of one that cannot be."""
    # A run's atlas is made from the models' outputs: their own settings leave the atlas out.
    atlas = args.atlas != RUN_ATLAS and (
        args.atlas is not None or bool(args.export) or args.atlas_size is not None)
    try:
        return SpriteSettings(
            views=args.views, upt=args.upt, size=args.size, dither=dither or args.dither,
            stability=args.stability, silhouette=args.silhouette,
            up=getattr(args, "up", "auto"), config=config, allow_large=args.allow_large,
            strict=args.strict, max_triangles=args.max_triangles, zooms=args.zoom,
            footprint=args.footprint, atlas=atlas,
            atlas_size=args.atlas_size or DEFAULT_PAGE_SIZE,
            exports=args.export if atlas else (), loop=args.loop,
            animations=_animations(getattr(args, "animation", None)),
            frames=getattr(args, "frames", None), fps=getattr(args, "fps", None))
    except SettingError as error:
        option = SETTING_OPTIONS.get(error.field, "--" + error.field.replace("_", "-"))
        raise UsageError(f"{option}: {error.problem}") from None


def _animations(names: list[str] | None) -> tuple[str, ...]:
    """The animations asked for, each once; with ALL_ANIMATIONS among them, all."""
    names = names or []
    return (ALL_ANIMATIONS,) if ALL_ANIMATIONS in names else tuple(dict.fromkeys(names))


def run_render(args: argparse.Namespace) -> int:
    config = load_config(args.config) if args.config else Config()
    check_output_folder(args.output)
    if (args.frames or args.fps) and not (args.animation or args.sequence):
        raise UsageError("--frames and --fps go with --animation or --sequence")
    if args.frames and args.sequence:
        raise UsageError("--frames does not go with --sequence: its files are its frames")
    settings = _settings(args, config)
    if args.blender is not None:
        use_blender(args.blender)
    models = [path for model in args.models for path in _model_files(model)]
    if args.sequence is not None:
        files = sorted(models, key=lambda path: natural_key(path.name))
        jobs = [Job.of_sequence(args.sequence, files, settings)]
    else:
        jobs = file_jobs(models, settings)
    check_jobs(jobs, args.output)  # before a cluster starts
    _check_run_atlas(args, jobs)
    return _run(args, jobs, config, _executor(args), args.force)


def _model_files(model: Path) -> list[Path]:
    """A MODEL argument's files: a folder's model files under it in natural order of their
    paths, hidden files and folders left out (links to folders are not followed); anything
    else is the file itself."""
    if not model.is_dir():
        return [model]

    def unreadable(error: OSError) -> NoReturn:
        raise UsageError(f"{error.filename}: cannot read the folder: "
                         f"{error.strerror or error}")

    found = []
    for folder, folders, names in os.walk(model, onerror=unreadable):
        folders[:] = [name for name in folders if not name.startswith(".")]
        found += [Path(folder, name) for name in names
                  if not name.startswith(".") and Path(name).suffix.lower() in FORMATS]
    if not found:
        raise UsageError(f"{model}: no model files in the folder ({', '.join(FORMATS)})")
    return sorted(found, key=lambda path: ([natural_key(part) for part in path.parts],
                                           path.as_posix()))


def run_demo(args: argparse.Namespace) -> int:
    from .demo import WINDMILL_ANIMATION, WINDMILL_FRAMES, demo_config, demo_model, windmill_files

    check_output_folder(args.output)
    modes = list(DITHER_MODES) if args.dither == "all" else [args.dither]
    model = demo_model()
    settings = _settings(args, demo_config(), modes[0])
    jobs = [Job(f"demo ({mode})", "demo", mode, replace(settings, dither=mode), model=model)
            for mode in modes]
    # The animated model: every view of each frame, in the first dither mode.
    windmill = windmill_files()
    jobs.append(Job("windmill", windmill.name, "windmill", replace(
        settings, dither=modes[0], animations=(WINDMILL_ANIMATION,), frames=WINDMILL_FRAMES),
        files=windmill))
    # The demo's folders are written together or not at all: one in the way stops it first.
    for job in jobs:
        check_replaceable(job.target(args.output), job.name)
    _check_run_atlas(args, jobs)
    return _run(args, jobs, settings.config, nullcontext(InProcess()), force=True)


def _run_atlas_settings(args: argparse.Namespace) -> RunAtlasSettings | None:
    """The run atlas's settings, when the command line asks for one."""
    if args.atlas != RUN_ATLAS:
        return None
    return RunAtlasSettings(args.atlas_size or DEFAULT_PAGE_SIZE, args.export, args.loop)


def _check_run_atlas(args: argparse.Namespace, jobs: Sequence[Job]) -> None:
    """Before anything renders: no model may take the run atlas's folder, and nothing but an
    earlier run atlas may be in its place."""
    if args.atlas != RUN_ATLAS:
        return
    from .atlas_folder import place_problem

    for job in jobs:
        if job.folder == RUN_FOLDER:
            raise UsageError(f"{job.label} would be written to {args.output / job.folder}, the "
                             "run atlas's place; rename it")
    problem = place_problem(args.output)
    if problem is not None:
        raise UsageError(problem)


def _write_run_atlas(args: argparse.Namespace, jobs: Sequence[Job],
                     failed: Sequence[Job]) -> int:
    """Packs the models of the run that have an output (rendered now or up to date) into
    the run atlas; its status: 1 when it cannot be written."""
    settings = _run_atlas_settings(args)
    if settings is None:
        return 0
    from .atlas_folder import RunModel, update_run_atlas

    # By folder, which no two jobs of a run share.
    failed_folders = {job.folder for job in failed}
    models = [RunModel(job.folder, job.name, job.model_path(args.output))
              for job in jobs if job.folder not in failed_folders]
    try:
        outcome = update_run_atlas(args.output, models, settings)
    except UserError as error:
        print(f"{PROG}: error: {error}", file=sys.stderr)
        return 1
    if not args.quiet:
        for note in outcome.notes:
            print(f"{PROG}: note: {note}", file=sys.stderr)
        if outcome.written:
            print(outcome.folder / RECORD)
    return 0


def run_preview(args: argparse.Namespace) -> int:
    from . import preview

    page = preview.existing_page(args.output)
    if args.serve is None:
        preview.open_in_browser(page)
        print(preview.page_url(page))
        return 0
    if not preview.is_loopback(args.bind):
        print(f"{PROG}: warning: serving {args.output} on {args.bind}: whoever reaches that "
              "address can read the folder", file=sys.stderr)
    preview.serve(args.output, args.serve, args.bind, lambda url: print(url, flush=True))
    return 0


def _executor(args: argparse.Namespace) -> AbstractContextManager[Any]:
    """Where the batch renders: here, in worker processes or on a cluster."""
    tls = _tls_files(args)
    if args.scheduler is None and args.workers is None:
        return nullcontext(None)  # render_batch's choice (batch/overlapped.py)
    workers = _worker_count(args) if args.scheduler is None else 0
    if args.scheduler is None and workers == 1:
        return nullcontext(InProcess())
    try:
        from ..batch import cluster
    except ImportError:
        raise _dask_missing(args) from None

    # Dask logs to stderr for the operators of a cluster, also while worker processes stop
    # after an interrupted batch; the tool tells the user what concerns them itself.
    for handler in logging.getLogger("distributed").handlers:
        handler.setLevel(logging.CRITICAL)
    if args.scheduler is not None:
        if cluster.is_unprotected(args.scheduler) and not args.quiet:
            print(f"{PROG}: warning: {args.scheduler} is neither encrypted nor authenticated: "
                  "whoever can reach it, other users of this machine included, can run code "
                  "as you on its workers and here (see docs/cluster.md for TLS)", file=sys.stderr)
        return cluster.scheduler(args.scheduler, tls)
    return cluster.local_cluster(workers)


def _worker_count(args: argparse.Namespace) -> int:
    """The worker processes to start: as asked, but no more than the cores this process may
    use, as more would only share them and each takes the memory of a Python and a renderer."""
    cores = usable_cores()
    if args.scheduler is None and args.workers > cores:
        if not args.quiet:
            print(f"{PROG}: note: --workers {args.workers} is more than the {cores} cores this "
                  f"process may use: {cores} instead", file=sys.stderr)
        return cores
    return int(args.workers)


def _tls_files(args: argparse.Namespace) -> TlsFiles | None:
    """The client's TLS certificates, when the command line gives them."""
    files = (args.tls_ca_file, args.tls_cert, args.tls_key)
    if all(f is None for f in files):
        return None
    if any(f is None for f in files) or args.scheduler is None:
        raise UsageError("--tls-ca-file, --tls-cert and --tls-key go together, with --scheduler")
    try:
        from ..batch.cluster import TlsFiles
    except ImportError:
        raise _dask_missing(args) from None

    return TlsFiles(*files)


def _dask_missing(args: argparse.Namespace) -> UsageError:
    """What to say when the core install lacks Dask: the option that needs it, and the extra
    that installs it."""
    option = "--workers" if args.scheduler is None else "--scheduler"
    return UsageError(f"{option} needs Dask: pip install '{CLUSTER_EXTRA}'")


def _run(args: argparse.Namespace, jobs: Sequence[Job], config: Config,
         executor: AbstractContextManager[Any], force: bool) -> int:
    console = Console(jobs, args.quiet)
    try:
        with executor as where:
            result = render_batch(jobs, args.output, where, force=force, reporter=console,
                                  debug=args.debug or None)
    finally:
        console.close()
    console.summary(result)
    from . import preview  # only the commands that write or show the page load it

    # The page lists the models this run failed too (in place of the last run's); a run that
    # rendered nothing and found nothing up to date makes no page where there is none.
    failures = [preview.Failure(job.folder, job.label, error) for job, error in console.failures]
    page_warnings = preview.update_page(args.output, failures) \
        if result.rendered or result.skipped or preview.has_page(args.output) else []
    for warning in page_warnings:
        if not args.quiet:
            print(f"{PROG}: warning: {warning}", file=sys.stderr)
    unknown = config.unknown_materials(result.material_names) if result.material_names else []
    if unknown and not args.quiet:
        print(f"{PROG}: warning: {config.source}: no model has a material named "
              f"{', '.join(repr(n) for n in unknown)} (materials: "
              f"{', '.join(sorted(result.material_names))})", file=sys.stderr)
    atlas_status = _write_run_atlas(args, jobs, [job for job, _ in console.failures])
    return 1 if result.failed else atlas_status


class Console(Reporter):
    """A batch on the terminal: one progress bar over all its views (when stderr is a
    terminal), warnings and errors in one line each, the contact sheets' paths on stdout and,
    for a batch of several models, a summary line."""

    def __init__(self, jobs: Sequence[Job], quiet: bool) -> None:
        from tqdm import tqdm

        self.jobs = jobs
        self.quiet = quiet
        self.counted = [0] * len(jobs)
        # The sprites of each job: foreseen from the settings, then as planned.
        self.expected = [job.settings.sprite_count * _foreseen_frames(job) for job in jobs]
        self.outcomes = dict(rendered=0, failed=0, skipped=0)
        self.failures: list[tuple[Job, str]] = []  # for the preview page
        total = sum(self.expected)
        self.bar = tqdm(total=total, unit="view", file=sys.stderr, leave=False,
                        disable=quiet or total < PROGRESS_MIN_VIEWS or not sys.stderr.isatty())
        self.write = tqdm.write

    def planned(self, index: int, views: int) -> None:
        self.bar.total += views - self.expected[index]
        self.expected[index] = views
        self.bar.refresh()

    def views(self, index: int, done: int) -> None:
        # A task started again after a worker died counts from 0 again: only growth counts.
        step = min(done, self.expected[index]) - self.counted[index]
        if step > 0:
            self.counted[index] += step
            self.bar.update(step)

    def rendered(self, index: int, sheet: Path, warnings: Sequence[str]) -> None:
        self._warn(index, warnings)
        self._finished(index, "rendered")
        if not self.quiet:
            self.write(str(sheet), file=sys.stdout)

    def skipped(self, index: int, warnings: Sequence[str]) -> None:
        # Its output still has the problems it was made with.
        self._warn(index, warnings)
        self._finished(index, "skipped")

    def noted(self, index: int, note: str) -> None:
        if not self.quiet:
            self.write(f"{PROG}: note: {self.jobs[index].label}: {note}", file=sys.stderr)

    def failed(self, index: int, message: str) -> None:
        self.write(f"{PROG}: error: {message}", file=sys.stderr)
        self.failures.append((self.jobs[index], message))
        self._finished(index, "failed")

    def traceback(self, index: int, text: str) -> None:
        self.write(text.rstrip("\n"), file=sys.stderr)

    def _warn(self, index: int, warnings: Sequence[str]) -> None:
        if not self.quiet:
            for warning in warnings:
                self.write(f"{PROG}: warning: {self.jobs[index].label}: {warning}",
                           file=sys.stderr)

    def _finished(self, index: int, outcome: str) -> None:
        self.views(index, self.expected[index])
        self.outcomes[outcome] += 1
        self.bar.set_postfix_str(", ".join(f"{count} {name}"
                                           for name, count in self.outcomes.items()))

    def close(self) -> None:
        self.bar.close()

    def summary(self, result: BatchResult) -> None:
        """A line for a batch of several models or one that skipped any (a single model's
        own line says all)."""
        if self.quiet or (len(self.jobs) < 2 and not result.skipped):
            return
        print(f"{PROG}: {len(self.jobs)} models: {result.rendered} rendered, {result.failed} "
              f"failed, {result.skipped} skipped (up to date)", file=sys.stderr)


def _foreseen_frames(job: Job) -> int:
    """The frames a job will likely have, before its files are read."""
    if job.sequence:
        return len(job.sequence)
    animations = job.settings.animations
    return (job.settings.frames or DEFAULT_FRAMES) * len(animations) if animations else 1


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse(argv)
    # trimesh reports recoverable oddities of files through logging; the tool reports its own.
    logging.getLogger("trimesh").setLevel(logging.ERROR)
    with _interrupted_once():
        try:
            return int(args.run(args))
        except UserError as error:
            print(f"{PROG}: error: {error}", file=sys.stderr)
            return error.exit_code
        except KeyboardInterrupt:
            print(f"{PROG}: interrupted", file=sys.stderr)
            return 130
        except Exception as error:
            # Outside any one model (those fail alone in the batch): the run stops.
            if args.debug or debugging():
                raise
            print(f"{PROG}: error: {describe_unexpected(error)}", file=sys.stderr)
            return 1


@contextlib.contextmanager
def _interrupted_once() -> Iterator[None]:
    """Ctrl-C raises KeyboardInterrupt once; from then on the process ignores it, so that a
    second Ctrl-C cannot cut short the clean-up, the message or the exit (with a traceback and
    another status). Only the main thread with Python's own handler gets this."""
    if (threading.current_thread() is not threading.main_thread()
            or signal.getsignal(signal.SIGINT) is not signal.default_int_handler):
        yield
        return
    interrupted = False

    def interrupt(signum: int, frame: object) -> None:
        nonlocal interrupted
        interrupted = True
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        raise KeyboardInterrupt

    signal.signal(signal.SIGINT, interrupt)
    try:
        yield
    finally:
        # After Ctrl-C the process is on its way out: it keeps ignoring the next one.
        if not interrupted:
            signal.signal(signal.SIGINT, signal.default_int_handler)
