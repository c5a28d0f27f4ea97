"""The preview page: OUT/index.html shows every model of an output folder as the game will
show it (pixel-exact zoom, turning, animation, recolouring), opened straight from the file
system, and a small read-only server for machines without a desktop.

A page opened from a file may run scripts that lie beside it, but it cannot fetch files, and a
canvas that drew a local image can no longer be read (the browser treats every file as a
foreign origin). So the page itself holds only the list of models and the palette, and each
model's manifest and palette indices (deflated, in base64) wait in a script of their own,
`.preview/<key>.js`, that the page adds when the model is shown. The key is a digest of the
model's files: a script is written again only when they change. The page draws every pixel
from the indices and the palette, which is also what recolouring needs."""

from __future__ import annotations

import base64
import hashlib
import http.server
import io
import ipaddress
import json
import mimetypes
import os
import re
import shutil
import socket
import stat
import sys
import tempfile
import threading
import time
import urllib.parse
import weakref
import webbrowser
import zlib
from collections.abc import Callable, Sequence
from dataclasses import asdict, dataclass, fields, replace
from importlib import resources
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt
from PIL import Image

import _q5_renderer as q5

from ..batch.output_folder import NotOwnOutput, output_lock
from ..batch.output_folder import read_regular as _read_regular
from ..errors import PROG, UsageError, UserError
from ..files import natural_key, output_name_problem
from ..palette import COLOUR_RAMPS, RAMP_LENGTH, REMAPPABLE_RAMPS
from ..sprites.names import MANIFEST

PAGE = "index.html"
DATA_FOLDER = ".preview"  # a name no model's folder can have (see output_name_problem)
GENERATOR = f"{PROG} preview"
PAGE_MARK = f'<meta name="generator" content="{GENERATOR}">'
DATA_MARK = f"/* {GENERATOR} data */\n"
DATA_SCRIPT = re.compile(r"[0-9a-f]{20}\.js")
# The mark of a page the tool wrote lies within its first bytes.
MARK_SEARCH = 1024
# Changes whenever the data scripts change form, so that older ones are written anew.
DATA_FORMAT = 1
# The models the last run failed, kept beside the data scripts for the page written next.
FAILURES = "failures.json"

MANIFEST_LIMIT = 16 << 20
SPRITE_FILE_LIMIT = 256 << 20
# Larger sprites are listed but not shown: a canvas of them at 8x would exhaust the browser.
MAX_SHOWN_PIXELS = 4096 * 4096
# Backgrounds: palette entries of the game's usual grounds, besides a checkerboard.
GROUNDS = {"grass": 74, "sand": 42, "dirt": 110, "pavement": 14, "water": 134, "black": 0}


@dataclass(frozen=True)
class ListedModel:
    """One model as the page lists it before its data script is loaded."""

    folder: str  # its sub-folder of the output folder
    model: str  # what its manifest calls it
    key: str | None  # names its data script; None when it cannot be shown
    warnings: int = 0
    problem: str | None = None  # why it cannot be shown
    failed: str | None = None  # the last run's one-line error, when it failed the model


@dataclass(frozen=True)
class Failure:
    """A model that a run could not render: the folder it renders into, how messages name it
    and its one-line error."""

    folder: str
    label: str
    error: str


class NotShown(Exception):
    """A model's output that the page cannot show; the message says why."""


def read_regular(path: Path, limit: int, whole: bool = True) -> bytes:
    """The bytes of a file in the output folder, read as the output folder's own files are
    read; what makes it unreadable raises NotShown."""
    try:
        return _read_regular(path, limit, whole)
    except NotOwnOutput as problem:
        raise NotShown(str(problem)) from None


def palette_data() -> dict[str, Any]:
    """What the page knows of the palette: the 256 colours (RRGGBB), the ramps a recolour
    chooses from, the ramp of each remappable region and the ground colours."""
    colours = [f"{r:02x}{g:02x}{b:02x}" for r, g, b in np.asarray(q5.palette_rgb()).tolist()]
    return dict(colours=colours, ramp_length=RAMP_LENGTH, ramps=list(COLOUR_RAMPS),
                remappable={str(region): start for region, start in REMAPPABLE_RAMPS.items()},
                grounds=GROUNDS)


def script_json(value: Any) -> str:
    """JSON that can stand inside a <script> element or a script file: no '<', '>' or '&'
    (so no '</script>' or '<!--') and no line separators, all written as escapes."""
    text = json.dumps(value, ensure_ascii=True, separators=(",", ":"), allow_nan=False)
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def update_page(output: Path, failures: Sequence[Failure] | None = None) -> list[str]:
    """Writes (or rewrites) the preview page of the output folder, with a data script for each
    model, and removes the data scripts of models no longer there. The page lists the models
    of `failures`, the run's, which replace those recorded by the run before (None keeps
    those). Returns warnings: a page that another program wrote is left alone, and so is a
    folder without any model."""
    if not output.is_dir():
        return []
    try:
        with output_lock(output):
            return _update_page(output, failures)
    except UserError as error:  # another run holds the folder: it writes the page itself
        return [f"the preview page was not written: {error}"]
    except OSError as error:
        return [f"{output / PAGE}: cannot write the preview page: {error.strerror or error}"]


def _update_page(output: Path, failures: Sequence[Failure] | None) -> list[str]:
    page = output / PAGE
    problem = foreign_file_problem(page, PAGE_MARK)
    if problem is not None:
        return [f"{page}: {problem}; the preview page was not written"]
    folders = model_folders(output)
    if not folders and not page.exists():
        return []
    data = output / DATA_FOLDER
    if data.is_symlink() or (data.exists() and not data.is_dir()):
        return [f"{data}: is not a folder {PROG} made; the preview page was not written"]
    data.mkdir(exist_ok=True)
    listed = [list_model(folder, manifest, data) for folder, manifest in folders]
    remove_stale_scripts(data, {m.key for m in listed if m.key})
    write_atomically(page, page_html(with_failures(listed, recorded_failures(data, failures))))
    return []


def recorded_failures(data: Path, failures: Sequence[Failure] | None) -> list[Failure]:
    """The failures the page lists: those given, recorded in place of the last run's (a run
    without any removes the record), or else the last run's."""
    record = data / FAILURES
    if failures is None:
        return read_failures(record)
    if failures:
        write_atomically(record, json.dumps([asdict(failure) for failure in failures]))
    else:
        record.unlink(missing_ok=True)
    return list(failures)


def read_failures(record: Path) -> list[Failure]:
    """The failures recorded in the file; none when it is missing or not as the tool wrote it."""
    try:
        entries = json.loads(read_regular(record, MANIFEST_LIMIT), parse_constant=_no_constant)
    except (OSError, ValueError, RecursionError, NotShown):
        return []
    names = sorted(field.name for field in fields(Failure))
    if not isinstance(entries, list) or not all(
            isinstance(entry, dict) and sorted(entry) == names
            and all(isinstance(value, str) for value in entry.values()) for entry in entries):
        return []
    return [Failure(**entry) for entry in entries]


def with_failures(listed: list[ListedModel], failures: Sequence[Failure]) -> list[ListedModel]:
    """The listed models with their failures: a model with an earlier output keeps it, one
    without is listed by its label, in natural order of the folders."""
    errors = {failure.folder: failure for failure in failures}
    models = [replace(model, failed=errors[model.folder].error) if model.folder in errors
              else model for model in listed]
    shown = {model.folder for model in listed}
    models += [ListedModel(failure.folder, failure.label, None, failed=failure.error)
               for failure in errors.values() if failure.folder not in shown]
    return sorted(models, key=lambda model: natural_key(model.folder))


def has_page(output: Path) -> bool:
    """Whether the output folder holds a preview page that the tool wrote."""
    page = output / PAGE
    return page.is_file() and foreign_file_problem(page, PAGE_MARK) is None


def foreign_file_problem(path: Path, mark: str) -> str | None:
    """Why the tool must not replace `path`, or None when it may: nothing is there, or a
    regular file that carries the tool's mark in its first bytes."""
    if not (path.exists() or path.is_symlink()):
        return None
    try:
        head = read_regular(path, MARK_SEARCH, whole=False)
    except NotShown as error:
        return str(error)
    except OSError as error:
        return f"cannot be read: {error.strerror or error}"
    if mark.encode() not in head:
        return f"was not written by {PROG}"
    return None


def model_folders(output: Path) -> list[tuple[str, dict[str, Any]]]:
    """The sub-folders that hold a manifest of the tool, each with that manifest, in natural
    order of their names. Folders of the user's own are passed over."""
    found = []
    for entry in sorted(output.iterdir(), key=lambda p: natural_key(p.name)):
        if output_name_problem(entry.name) is not None or entry.is_symlink() or not entry.is_dir():
            continue
        try:
            manifest = json.loads(read_regular(entry / MANIFEST, MANIFEST_LIMIT),
                                  parse_constant=_no_constant)
        except (OSError, ValueError, RecursionError, NotShown):
            continue
        if isinstance(manifest, dict) and isinstance(manifest.get("model"), str) \
                and isinstance(manifest.get("sprites"), list):
            found.append((entry.name, manifest))
    return found


def _no_constant(name: str) -> None:
    raise ValueError(f"{name} is no number the tool writes")


def list_model(folder: str, manifest: dict[str, Any], data: Path) -> ListedModel:
    """The model's entry in the page; its data script is written unless it exists already."""
    warnings = manifest.get("warnings")
    count = len(warnings) if isinstance(warnings, list) else 0
    try:
        files = sprite_files(data.parent / folder, manifest)
        key = data_key(folder, manifest, files)
        script = data / f"{key}.js"
        if not script.is_file():
            images = [sprite_indices(name, raw, entry)
                      for (name, raw), entry in zip(files, manifest["sprites"], strict=True)]
            write_atomically(script, data_script(key, manifest, images))
    except NotShown as error:
        return ListedModel(folder, manifest["model"], None, count, str(error))
    return ListedModel(folder, manifest["model"], key, count)


def sprite_files(folder: Path, manifest: dict[str, Any]) -> list[tuple[str, bytes]]:
    """Each sprite's file name and bytes, in the manifest's order."""
    files = []
    for entry in manifest["sprites"]:
        name = entry.get("file") if isinstance(entry, dict) else None
        if not isinstance(name, str) or output_name_problem(name) is not None:
            raise NotShown(f"{MANIFEST} lists a sprite without a plain file name")
        try:
            files.append((name, read_regular(folder / name, SPRITE_FILE_LIMIT)))
        except NotShown as error:
            raise NotShown(f"{name} {error}") from None
        except OSError as error:
            raise NotShown(f"{name} cannot be read: {error.strerror or error}") from None
        except ValueError:  # a name the file system cannot hold
            raise NotShown(f"{name!r} cannot name a file") from None
    return files


def data_key(folder: str, manifest: dict[str, Any], files: list[tuple[str, bytes]]) -> str:
    """A digest of all that a model's data script holds."""
    # Names as the file system has them: a name need not be valid Unicode.
    digest = hashlib.sha256(b"%d\0%s\0" % (DATA_FORMAT, os.fsencode(folder)))
    digest.update(json.dumps(manifest, sort_keys=True).encode())
    for name, raw in files:
        digest.update(b"\0%s\0%d\0" % (os.fsencode(name), len(raw)))
        digest.update(raw)
    return digest.hexdigest()[:20]


def sprite_indices(name: str, raw: bytes, entry: dict[str, Any]) -> npt.NDArray[np.uint8]:
    """The palette indices of a sprite file, checked against its manifest entry."""
    numbers = [entry.get(key) for key in ("width", "height", "x_offset", "y_offset")]
    if not all(isinstance(v, int) and not isinstance(v, bool) for v in numbers):
        raise NotShown(f"{MANIFEST} gives {name} no whole-number size and offsets")
    width, height = int(entry["width"]), int(entry["height"])
    if width * height > MAX_SHOWN_PIXELS:
        raise NotShown(f"{name} is {width} x {height} pixels, too large to preview")
    try:
        with Image.open(io.BytesIO(raw), formats=["PNG"]) as image:
            if image.mode != "P" or image.size != (width, height):
                raise NotShown(f"{name} is not the {width} x {height} palette PNG its "
                               f"{MANIFEST} describes")
            return np.asarray(image, dtype=np.uint8)
    except (OSError, ValueError, SyntaxError, Image.DecompressionBombError):
        raise NotShown(f"{name} is not a readable PNG") from None


def data_script(key: str, manifest: dict[str, Any], images: list[npt.NDArray[np.uint8]]) -> str:
    """A model's data script: it hands the page the manifest and each sprite's indices."""
    pixels = [base64.b64encode(zlib.compress(np.ascontiguousarray(image).tobytes())).decode()
              for image in images]
    payload = script_json(dict(manifest=manifest, pixels=pixels))
    return f"{DATA_MARK}q5preview.loaded({script_json(key)},{payload});\n"


def remove_stale_scripts(data: Path, keep: set[str]) -> None:
    """Removes the tool's data scripts that no listed model uses; nothing else."""
    for entry in data.iterdir():
        if DATA_SCRIPT.fullmatch(entry.name) and entry.name[:-3] not in keep \
                and foreign_file_problem(entry, DATA_MARK) is None:
            entry.unlink()


def page_template() -> dict[str, str]:
    """The page's HTML, style and script, as the package ships them."""
    folder = resources.files(__package__) / "preview_page"
    return {name: (folder / name).read_text(encoding="utf-8")
            for name in ("index.html", "preview.css", "preview.js")}


def page_html(models: list[ListedModel]) -> str:
    """The page: the template with its style, script and the list of models inlined. Only the
    inline script and style of the template may run (their hashes are its security policy),
    and scripts only from the page's own folder."""
    template = page_template()
    script, style = template["preview.js"], template["preview.css"]
    data = script_json(dict(palette=palette_data(), data_folder=DATA_FOLDER,
                            models=[_listed_entry(m) for m in models]))
    filled = {"@@SCRIPT_HASH@@": _csp_hash(script), "@@STYLE_HASH@@": _csp_hash(style),
              "@@STYLE@@": style, "@@DATA@@": data, "@@SCRIPT@@": script}
    page = template["index.html"]
    # One pass, so that nothing inserted is searched for placeholders again.
    return re.sub("|".join(filled), lambda match: filled[match.group()], page)


def _listed_entry(model: ListedModel) -> dict[str, Any]:
    """A model's entry in the page's list; no warnings and no problem go unsaid, which keeps a
    list of a thousand models short."""
    return {name: value for name, value in asdict(model).items()
            if name == "key" or value not in (None, 0)}


def _csp_hash(text: str) -> str:
    return "'sha256-" + base64.b64encode(hashlib.sha256(text.encode()).digest()).decode() + "'"


def write_atomically(path: Path, text: str) -> None:
    """Writes the file whole or not at all: a temporary file beside it, renamed over it."""
    descriptor, temporary = tempfile.mkstemp(prefix=f".{path.name}.", suffix=".tmp",
                                             dir=path.parent)
    try:
        with os.fdopen(descriptor, "w", encoding="utf-8") as file:
            file.write(text)
        os.chmod(temporary, 0o666 & ~_umask())
        os.replace(temporary, path)
    except BaseException:
        Path(temporary).unlink(missing_ok=True)
        raise


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def existing_page(output: Path) -> Path:
    """The output folder's preview page; UsageError when there is none."""
    page = output / PAGE
    if not page.is_file():
        raise UsageError(f"{output}: has no preview page ({PAGE}); render into it first")
    return page


def is_loopback(address: str) -> bool:
    """Whether a server at `address` is reachable from this machine only."""
    try:
        return ipaddress.ip_address(address).is_loopback
    except ValueError:
        return address == "localhost"


def page_url(page: Path) -> str:
    """The page's file:// URL: its absolute path, percent-encoded."""
    return page.resolve().as_uri()


def open_in_browser(page: Path) -> bool:
    """Opens the page in the desktop's browser; False when there is no desktop or browser. A
    terminal browser cannot show the page, so without a display none is tried."""
    desktop = sys.platform in ("darwin", "win32") or bool(
        os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))
    if not desktop:
        return False
    try:
        return webbrowser.open(page_url(page))
    except webbrowser.Error:
        return False


# How long a client has to send its request line and headers, and to take each part of the
# answer: a connection idle or trickling for longer is closed, so that none is held for ever.
REQUEST_SECONDS = 5.0
# Connections served at once (a thread each); more wait in the listen backlog for a free one.
MAX_CONNECTIONS = 16
# The request line and headers a client may send; a longer request is closed unanswered.
HEAD_LIMIT = 128 << 10
HEAD_END = re.compile(rb"\n\r?\n")
RECEIVE_SIZE = 16 << 10
FOLDER_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW
# Non-blocking, so that opening a pipe cannot wait for a writer; it is refused once opened.
FILE_FLAGS = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK


def request_head(connection: socket.socket, seconds: float) -> bytes:
    """The request line and headers that the client sends within `seconds`, with whatever
    followed them in the same reads; b"" (no request) when it sends less in time or more than
    HEAD_LIMIT."""
    deadline = time.monotonic() + seconds
    head = bytearray()
    searched = 0
    while not HEAD_END.search(head, searched):
        left = deadline - time.monotonic()
        if left <= 0 or len(head) > HEAD_LIMIT:
            return b""
        searched = max(0, len(head) - 2)
        connection.settimeout(left)
        try:
            received = connection.recv(RECEIVE_SIZE)
        except OSError:  # timed out, or the client went away
            return b""
        if not received:
            return b""
        head += received
    return bytes(head)


def served_parts(url_path: str) -> list[bytes] | None:
    """The names, folder by folder, of the file a request's path asks for (a folder: its
    page), as bytes, since a name need not be valid Unicode; None when the path does not name
    a file inside the folder (an empty part, as of an absolute path, '.', '..' or a NUL)."""
    path = url_path.split("?", 1)[0].split("#", 1)[0]
    if not path.startswith("/"):
        return None
    # The request line was read as Latin-1: encoded back, its bytes are as the client sent them.
    parts = urllib.parse.unquote_to_bytes(path[1:].encode("latin-1")).split(b"/")
    if parts[-1] == b"":
        parts[-1] = PAGE.encode()
    if any(part in (b"", b".", b"..") or b"\0" in part for part in parts):
        return None
    return parts


def open_inside(root: int, parts: list[bytes]) -> int | None:
    """A descriptor of the regular file at `parts` below the folder open at `root`, or None
    when there is none. Each part is opened from the one before it and no link is followed,
    so what is opened lies inside whatever the names are changed to meanwhile."""
    folder = root
    try:
        for part in parts[:-1]:
            inner = os.open(part, FOLDER_FLAGS, dir_fd=folder)
            if folder != root:
                os.close(folder)
            folder = inner
        file = os.open(parts[-1], FILE_FLAGS, dir_fd=folder)
    except OSError:  # missing, a link, not a folder, a name too long
        return None
    finally:
        if folder != root:
            os.close(folder)
    if not stat.S_ISREG(os.fstat(file).st_mode):
        os.close(file)
        return None
    os.set_blocking(file, True)
    return file


class PageRequests(http.server.BaseHTTPRequestHandler):
    """Serves the files of one folder, read-only (GET and HEAD), never a file outside it (no
    link is followed) nor a folder listing; logs nothing."""

    server: PageServer

    def setup(self) -> None:
        super().setup()
        # The request is read whole, within its time, before it is parsed.
        self.rfile.close()
        seconds = self.server.request_seconds
        self.rfile = io.BytesIO(request_head(self.connection, seconds))
        self.connection.settimeout(seconds)

    def send_head(self) -> io.BufferedReader | None:
        parts = served_parts(self.path)
        file = open_inside(self.server.root, parts) if parts else None
        if parts is None or file is None:
            self.send_error(404)
            return None
        reader = os.fdopen(file, "rb")
        try:
            status = os.fstat(file)
            self.send_response(200)
            kind = mimetypes.guess_type(os.fsdecode(parts[-1]))[0]
            self.send_header("Content-type", kind or "application/octet-stream")
            self.send_header("Content-Length", str(status.st_size))
            self.send_header("Last-Modified", self.date_time_string(int(status.st_mtime)))
            self.end_headers()
        except BaseException:
            reader.close()
            raise
        return reader

    def do_GET(self) -> None:
        reader = self.send_head()
        if reader is not None:
            with reader:
                shutil.copyfileobj(reader, self.wfile)

    def do_HEAD(self) -> None:
        reader = self.send_head()
        if reader is not None:
            reader.close()

    def log_message(self, format: str, *args: Any) -> None:
        pass


class PageServer(http.server.ThreadingHTTPServer):
    """Serves the folder open at `root` with a thread per connection, at most `connections` at
    once, at an IPv4 or an IPv6 address. The descriptor is closed when the server is freed,
    not by server_close: a handler may still be opening files from it."""

    daemon_threads = True
    block_on_close = False  # Ctrl-C does not wait for the clients

    def __init__(self, address: tuple[str, int], root: int, request_seconds: float,
                 connections: int) -> None:
        self.root = root
        weakref.finalize(self, os.close, root)
        self.request_seconds = request_seconds
        self.slots = threading.BoundedSemaphore(connections)
        self.address_family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        super().__init__(address, PageRequests)

    # A connection is accepted only when a slot is free (until then it waits in the listen
    # backlog), and the slot is the thread's that serves it.
    def get_request(self) -> tuple[socket.socket, Any]:
        self.slots.acquire()
        try:
            return super().get_request()
        except BaseException:
            self.slots.release()
            raise

    def process_request(self, request: Any, client_address: Any) -> None:
        try:
            super().process_request(request, client_address)
        except Exception:  # no thread started
            self.slots.release()
            raise

    def process_request_thread(self, request: Any, client_address: Any) -> None:
        try:
            super().process_request_thread(request, client_address)
        finally:
            self.slots.release()

    def handle_error(self, request: Any, client_address: Any) -> None:
        # A client that goes away mid-answer is no error of the server's, and is not logged.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


def page_server(output: Path, port: int, bind: str, request_seconds: float = REQUEST_SECONDS,
                connections: int = MAX_CONNECTIONS) -> PageServer:
    """A server of the output folder at `bind`:`port` (port 0: any free one). It serves the
    folder as it was opened now, whatever later takes its name."""
    try:
        root = os.open(output, os.O_RDONLY | os.O_DIRECTORY)
    except OSError as error:
        raise UsageError(f"{output}: cannot be served: {error.strerror or error}") from None
    try:
        return PageServer((bind, port), root, request_seconds, connections)
    except OSError as error:
        raise UsageError(f"cannot serve on {bind} port {port}: {error.strerror or error}") \
            from None


def server_url(server: PageServer) -> str:
    host, port = str(server.server_address[0]), server.server_address[1]
    shown = f"[{host}]" if ":" in host else host
    return f"http://{shown}:{port}/"


def serve(output: Path, port: int, bind: str, announce: Callable[[str], Any]) -> None:
    """Serves the output folder until interrupted; `announce` receives the page's URL."""
    with page_server(output, port, bind) as server:
        announce(server_url(server))
        server.serve_forever()

