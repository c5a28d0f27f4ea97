"""The preview page's generator and the `preview` command: the palette facts the page recolours
with (tied to the module), the data written with the page, names that must not break out of
it, what the page may replace, the models the last run failed, the page's file:// URL, and
serving the folder."""

import base64
import html.parser
import itertools
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import urllib.error
import urllib.parse
import urllib.request
import zlib

import numpy as np
import pytest

import _q5_renderer as q5
from conftest import IDENTITY, material, new_context, quad
from harbane_q5.colors import srgb_to_linear
from harbane_q5.front import cli, preview
from harbane_q5.sprites.images import write_sprites
from harbane_q5.sprites.names import MANIFEST

HANG_SECONDS = 60

BOX_OBJ = """\
v -0.5 0 -0.5
v 0.5 0 -0.5
v 0.5 0 0.5
v -0.5 0 0.5
v -0.5 1 -0.5
v 0.5 1 -0.5
v 0.5 1 0.5
v -0.5 1 0.5
f 1 2 3 4
f 8 7 6 5
f 1 5 6 2
f 2 6 7 3
f 3 7 8 4
f 4 8 5 1
"""


def fake_output(out, folder, images, model=None, entries=None, **fields):
    """A model's output as the tool writes it, made from given palette images (no rendering):
    one sprite per image, view by view, placed with its top left corner at (-w/2, -h), unless
    `entries` (one dictionary per image) give other fields."""
    model = model or f"{folder}.obj"
    sprites = [{**dict(file=f"{folder}_{i}.png", view=i, angle=90.0 * i, width=image.shape[1],
                       height=image.shape[0], x_offset=-(image.shape[1] // 2),
                       y_offset=-image.shape[0]), **(entries[i] if entries else {})}
               for i, image in enumerate(images)]
    manifest = dict(model=model, upt=1.0, views=len(images), **fields,
                    contact_sheet=f"{folder}_sheet.png", sprites=sprites)
    (out / folder).mkdir(parents=True, exist_ok=True)
    write_sprites(out / folder, [np.ascontiguousarray(i, np.uint8) for i in images], manifest)
    return manifest


def rename_in_manifest(png, name):
    """Gives the sprite file `png` another name in its folder's manifest."""
    manifest = json.loads((png.parent / MANIFEST).read_text())
    for entry in manifest["sprites"]:
        if entry["file"] == png.name:
            entry["file"] = name
    (png.parent / MANIFEST).write_text(json.dumps(manifest))


def random_images(seed, views=2, size=(5, 7)):
    rng = np.random.default_rng(seed)
    return [rng.integers(0, 256, size=size, dtype=np.uint8) for _ in range(views)]


class PageParser(html.parser.HTMLParser):
    """The script elements of a page, as a browser's parser delimits them."""

    def __init__(self):
        super().__init__()
        self.scripts = []
        self._open = None

    def handle_starttag(self, tag, attrs):
        if tag == "script":
            self._open = [dict(attrs), ""]
            self.scripts.append(self._open)

    def handle_data(self, data):
        if self._open is not None:
            self._open[1] += data

    def handle_endtag(self, tag):
        if tag == "script":
            self._open = None


def page_scripts(out):
    parser = PageParser()
    parser.feed((out / preview.PAGE).read_text(encoding="utf-8"))
    return parser.scripts


def page_data(out):
    """The data the page was written with (the list of models and the palette)."""
    (attrs, text), _ = page_scripts(out)
    assert attrs == {"type": "application/json", "id": "q5-data"}
    return json.loads(text)


def data_script(out, key):
    """The manifest and the sprites' indices that a model's data script hands the page."""
    text = (out / preview.DATA_FOLDER / f"{key}.js").read_text(encoding="ascii")
    assert text.startswith(preview.DATA_MARK)
    match = re.fullmatch(r'q5preview\.loaded\("(\w+)",(.*)\);\n', text[len(preview.DATA_MARK):],
                         re.DOTALL)
    assert match and match.group(1) == key
    data = json.loads(match.group(2))
    pixels = [np.frombuffer(zlib.decompress(base64.b64decode(p)), np.uint8)
              for p in data["pixels"]]
    return data["manifest"], pixels


def listed(out):
    return {m["folder"]: m for m in page_data(out)["models"]}


def luma(index):
    r, g, b = (int(c) for c in q5.palette_rgb()[index])
    return 0.299 * r + 0.587 * g + 0.114 * b


class TestPaletteFacts:
    @pytest.mark.parametrize("region", sorted(preview.REMAPPABLE_RAMPS))
    def test_a_remappable_region_draws_shade_k_with_its_ramps_entry_k(self, region):
        # An unlit flat quad whose colour is grey k of the remap ramp (palette entries 10..21)
        # is drawn by the module with one index: the page recolours it as shade k.
        palette = q5.palette_rgb()
        context = new_context(lights=[], upt=4.0)
        for shade in range(preview.RAMP_LENGTH):
            grey = [float(c) for c in srgb_to_linear(palette[10 + shade])]
            context.begin_render()
            context.add_mesh(**quad(materials=[material(region=region, flags=q5.MATERIAL_NO_AO,
                                                        ambient_color=grey)]))
            context.finalize_render()
            pixels = context.render_view(IDENTITY)["pixels"]
            context.end_render()
            assert set(pixels[pixels != 0].tolist()) == \
                {preview.REMAPPABLE_RAMPS[region] + shade}

    def test_the_ramps_are_the_palettes_runs_of_twelve_shades_from_dark_to_light(self):
        starts = sorted(preview.COLOUR_RAMPS)
        assert set(preview.REMAPPABLE_RAMPS.values()) <= set(starts)
        for start, following in itertools.pairwise([*starts, 256]):
            end = start + preview.RAMP_LENGTH
            assert end <= following  # ramps do not overlap
            shades = [luma(i) for i in range(start, end)]
            assert all(a < b for a, b in itertools.pairwise(shades)), start
            # The entry before a ramp is brighter than its first shade: a new ramp begins.
            assert luma(start - 1) > shades[0] or luma(start - 1) == 0, start

    def test_the_page_has_the_modules_palette(self):
        data = preview.palette_data()
        rgb = [tuple(int(h[i:i + 2], 16) for i in (0, 2, 4)) for h in data["colours"]]
        assert rgb == [tuple(c) for c in q5.palette_rgb().tolist()]
        assert all(0 <= index < 256 for index in data["grounds"].values())


class TestPageData:
    def test_each_models_script_holds_its_manifest_and_the_indices_of_its_pngs(self, tmp_path):
        out = tmp_path / "out"
        images = random_images(1, views=3)
        manifest = fake_output(out, "rock", images, warnings=["one", "two"])
        assert preview.update_page(out) == []
        entry = listed(out)["rock"]
        assert entry == dict(folder="rock", model="rock.obj", key=entry["key"], warnings=2)
        written, pixels = data_script(out, entry["key"])
        assert written == manifest
        for image, got in zip(images, pixels, strict=True):
            assert np.array_equal(got, image.ravel())

    def test_models_in_natural_order_and_the_users_folders_passed_over(self, tmp_path):
        out = tmp_path / "out"
        for name in ["tree_10", "Tree_9", "tree_2", "bush"]:
            fake_output(out, name, random_images(len(name), views=1))
        shutil.copytree(out / "bush", out / ".hidden")
        (out / "notes").mkdir()
        (out / "notes" / "todo.txt").write_text("mine")
        (out / "garbled").mkdir()
        (out / "garbled" / MANIFEST).write_text("{not json")
        (out / "listless").mkdir()
        (out / "listless" / MANIFEST).write_text('{"model": "x", "sprites": 3}')
        (out / "piped").mkdir()
        os.mkfifo(out / "piped" / MANIFEST)  # a pipe would block a reader for ever
        for name, text in [("nan", '{"model": "x", "upt": NaN, "sprites": []}'),
                           ("deep", '{"model": "x", "sprites": ' + "[" * 100_000)]:
            (out / name).mkdir()
            (out / name / MANIFEST).write_text(text)
        (out / "linked").symlink_to(out / "bush")
        assert preview.update_page(out) == []
        assert list(listed(out)) == ["bush", "tree_2", "Tree_9", "tree_10"]
        assert (out / "notes" / "todo.txt").read_text() == "mine"

    @pytest.mark.parametrize("folder, model", [
        ("<script>alert('x')</script>", "quote\" and 'single'"),
        ("a&amp;b<!--", "</script><script>alert(1)</script>"),
        ("line\u2028sep\u2029ara", "</SCRIPT >\u2028<!-- -->"),
    ])
    def test_names_cannot_break_out_of_the_page(self, tmp_path, folder, model):
        out = tmp_path / "out"
        folder = folder.replace("/", "_")
        fake_output(out, folder, random_images(2, views=1), model=model, note=model)
        failure = preview.Failure(f"{folder}!", model, f"{model}: {folder}")
        assert preview.update_page(out, [failure]) == []
        # Exactly the template's two scripts, and the names come back as they were.
        scripts = page_scripts(out)
        assert [attrs for attrs, _ in scripts] == [{"type": "application/json", "id": "q5-data"},
                                                    {}]
        entry, failed = page_data(out)["models"]
        assert (entry["folder"], entry["model"]) == (folder, model)
        assert failed == dict(folder=failure.folder, model=model, key=None, failed=failure.error)
        script = (out / preview.DATA_FOLDER / f"{entry['key']}.js").read_text(encoding="ascii")
        assert not re.search(r"</|<!--|[\u2028\u2029]", script)
        manifest, _ = data_script(out, entry["key"])
        assert manifest["note"] == model

    @pytest.mark.parametrize("spoil, problem", [
        (lambda png: png.unlink(), "crate_1.png cannot be read: No such file or directory"),
        (lambda png: png.write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(40)),
         "crate_1.png is not a readable PNG"),
        (lambda png: png.parent.joinpath("crate_sheet.png").replace(png),
         "crate_1.png is not the 7 x 5 palette PNG its sprites.json describes"),
        (lambda png: png.unlink() or png.symlink_to("/dev/zero"),
         "crate_1.png is a symbolic link"),
        (lambda png: rename_in_manifest(png, "crate_1\ud800.png"),
         "'crate_1\\ud800.png' cannot name a file"),
    ], ids=["missing", "garbled", "not a palette image", "a link", "a name of no file"])
    def test_a_model_that_cannot_be_shown_is_listed_with_the_reason(self, tmp_path, spoil,
                                                                   problem):
        out = tmp_path / "out"
        fake_output(out, "crate", random_images(3))
        fake_output(out, "rock", random_images(4))
        spoil(out / "crate" / "crate_1.png")
        assert preview.update_page(out) == []
        models = listed(out)
        assert models["crate"] == dict(folder="crate", model="crate.obj", key=None,
                                       problem=problem)
        assert models["rock"]["key"] is not None

    def test_a_data_script_is_written_once_and_removed_when_its_model_changes(self, tmp_path,
                                                                              monkeypatch):
        out = tmp_path / "out"
        fake_output(out, "crate", random_images(5))
        preview.update_page(out)
        old = listed(out)["crate"]["key"]
        data = out / preview.DATA_FOLDER
        mine = [data / "notes.txt", data / f"{'0' * 20}.js"]  # the user's, though named alike
        for path in mine:
            path.write_text("mine")
        # Unchanged, the model's indices are not read again.
        with monkeypatch.context() as patch:
            patch.setattr(preview, "sprite_indices", lambda *a: pytest.fail("decoded again"))
            assert preview.update_page(out) == []
        assert listed(out)["crate"]["key"] == old
        fake_output(out, "crate", random_images(6))
        assert preview.update_page(out) == []
        new = listed(out)["crate"]["key"]
        assert new != old
        assert sorted(p.name for p in data.iterdir()) == sorted([f"{new}.js", *(p.name
                                                                 for p in mine)])

    @pytest.mark.parametrize("make", [
        lambda page: page.write_text("<html>the user's own page</html>"),
        lambda page: page.symlink_to(page.parent / "elsewhere.html"),
        lambda page: page.mkdir(),
        lambda page: os.mkfifo(page),
    ], ids=["a page of the user", "a link", "a folder", "a pipe"])
    def test_an_index_html_the_tool_did_not_write_is_left_alone(self, tmp_path, make):
        out = tmp_path / "out"
        fake_output(out, "crate", random_images(7))
        (out / "elsewhere.html").write_text("linked")
        make(out / preview.PAGE)
        before = sorted(out.iterdir())
        (warning,) = preview.update_page(out)
        assert warning.startswith(f"{out / preview.PAGE}: ")
        assert warning.endswith("; the preview page was not written")
        assert sorted(out.iterdir()) == before
        assert (out / "elsewhere.html").read_text() == "linked"

    def test_its_own_page_is_replaced_whole(self, tmp_path, monkeypatch):
        out = tmp_path / "out"
        fake_output(out, "crate", random_images(8))
        preview.update_page(out)
        fake_output(out, "rock", random_images(9))
        before = (out / preview.PAGE).read_bytes()
        with monkeypatch.context() as patch:
            patch.setattr(os, "replace", disk_full)
            (warning,) = preview.update_page(out)
        assert warning.endswith("cannot write the preview page: full")
        # The old page stands whole and no temporary file is left.
        assert (out / preview.PAGE).read_bytes() == before
        assert not [p for p in out.rglob("*.tmp")]
        assert preview.update_page(out) == []
        assert list(listed(out)) == ["crate", "rock"]

    def test_no_page_without_models_and_none_beside_a_data_folder_in_the_way(self, tmp_path):
        out = tmp_path / "out"
        (out / "notes").mkdir(parents=True)
        assert preview.update_page(out) == []
        assert sorted(p.name for p in out.iterdir()) == ["notes"]
        assert preview.update_page(tmp_path / "missing") == []
        fake_output(out, "crate", random_images(10))
        (out / preview.DATA_FOLDER).write_text("mine")
        (warning,) = preview.update_page(out)
        assert warning == f"{out / preview.DATA_FOLDER}: is not a folder harbane-q5 made; the " \
                          "preview page was not written"
        assert not (out / preview.PAGE).exists()

    def test_a_runs_failures_replace_the_last_runs_and_are_kept_until_the_next(self, tmp_path):
        out = tmp_path / "out"
        fake_output(out, "rock", random_images(12, views=1))
        first = [preview.Failure("rock", "rock.obj", "rock.obj: the file holds no triangles"),
                 preview.Failure("tree_10", "trees/tree_10.glb", "trees/tree_10.glb: no mesh"),
                 preview.Failure("tree_9", "tree_9.glb", "tree_9.glb: no mesh")]
        assert preview.update_page(out, first) == []
        models = listed(out)
        # A model with an earlier output keeps it, one without is listed by its label.
        assert list(models) == ["rock", "tree_9", "tree_10"]
        assert models["rock"]["failed"] == first[0].error and models["rock"]["key"]
        assert models["tree_10"] == dict(folder="tree_10", model="trees/tree_10.glb", key=None,
                                         failed=first[1].error)
        # Written again without a run's news, the page lists the last run's failures still.
        assert preview.update_page(out) == []
        assert listed(out) == models
        assert preview.update_page(out, first[2:]) == []
        assert [(m["folder"], "failed" in m) for m in listed(out).values()] == [
            ("rock", False), ("tree_9", True)]
        assert preview.update_page(out, []) == []
        assert list(listed(out)) == ["rock"]
        assert sorted(p.suffix for p in (out / preview.DATA_FOLDER).iterdir()) == [".js"]

    @pytest.mark.parametrize("record", [
        "[{not json", '{"folder": "a", "label": "b", "error": "c"}', '[{"folder": "a"}]',
        '[{"folder": "a", "label": "b", "error": 3}]', "[" * 100_000, None,
    ], ids=["garbled", "no list", "fields missing", "no text", "deep", "a link"])
    def test_a_failure_record_the_tool_did_not_write_lists_no_failure(self, tmp_path, record):
        out = tmp_path / "out"
        fake_output(out, "rock", random_images(13, views=1))
        assert preview.update_page(out, [preview.Failure("a", "b", "c")]) == []
        path = out / preview.DATA_FOLDER / preview.FAILURES
        if record is None:
            path.unlink()
            (tmp_path / "elsewhere.json").write_text('[{"folder": "a", "label": "b", '
                                                     '"error": "c"}]')
            path.symlink_to(tmp_path / "elsewhere.json")
        else:
            path.write_text(record)
        assert preview.update_page(out) == []
        assert list(listed(out)) == ["rock"] and "failed" not in listed(out)["rock"]

    def test_page_size_grows_little_with_the_number_of_models(self, tmp_path):
        # The page lists models; their sprites stay in their own scripts.
        out = tmp_path / "out"
        image = random_images(11, views=1, size=(40, 60))
        for count in (1, 200):
            for i in range(count):
                fake_output(out, f"model_{i:04d}", image)
            preview.update_page(out)
            size = (out / preview.PAGE).stat().st_size
            assert size < PAGE_BOUND + PER_MODEL_BOUND * count


# What the page may weigh: its code and palette, and the line of each model in the list.
PAGE_BOUND = 60_000
PER_MODEL_BOUND = 120


def disk_full(*args):
    raise OSError(28, "full")


def render_box(tmp_path, out, *options):
    model = tmp_path / "box.obj"
    model.write_text(BOX_OBJ)
    assert cli.main(["render", str(model), "-o", str(out), "--upt", "3", "--views", "1", "-q",
                     *options]) == 0


class TestCommand:
    def test_render_and_demo_write_the_page(self, tmp_path):
        render_box(tmp_path, tmp_path / "out")
        assert list(listed(tmp_path / "out")) == ["box"]
        demo = tmp_path / "demo"
        assert cli.main(["demo", "-o", str(demo), "--upt", "2", "--views", "1", "-q"]) == 0
        assert list(listed(demo)) == ["bayer", "blue-noise", "floyd-steinberg", "none",
                                      "windmill"]

    def test_the_page_lists_the_models_a_run_failed_until_they_render(self, tmp_path, capsys):
        out = tmp_path / "out"
        box, broken = tmp_path / "box.obj", tmp_path / "broken.obj"
        box.write_text(BOX_OBJ)
        broken.write_text("no model\n")

        def render(*models):
            code = cli.main(["render", *map(str, models), "-o", str(out), "--upt", "3",
                             "--views", "1", "-q"])
            errors = capsys.readouterr().err.splitlines()
            return code, [line.removeprefix("harbane-q5: error: ") for line in errors]

        assert render(box, broken) == (1, [f"{broken}: the file holds no triangles"])
        assert listed(out)["broken"] == dict(folder="broken", model=str(broken), key=None,
                                             failed=f"{broken}: the file holds no triangles")
        assert "failed" not in listed(out)["box"]
        # A model that fails now keeps its earlier sprites on the page, with the error.
        broken.write_text(BOX_OBJ)
        box.write_text("no model\n")
        assert render(box, broken) == (1, [f"{box}: the file holds no triangles"])
        models = listed(out)
        assert models["box"]["failed"] == f"{box}: the file holds no triangles"
        assert models["box"]["key"] and models["broken"]["key"]
        assert "failed" not in models["broken"]
        # A run that rendered nothing lists its failure on the page there is.
        assert render(box) == (1, [f"{box}: the file holds no triangles"])
        assert [m.get("failed") for m in listed(out).values()] == [models["box"]["failed"], None]
        box.write_text(BOX_OBJ)
        assert render(box) == (0, [])
        assert [m.get("failed") for m in listed(out).values()] == [None, None]

    def test_a_page_that_is_not_the_tools_is_a_warning(self, tmp_path, capsys):
        out = tmp_path / "out"
        out.mkdir()
        (out / "index.html").write_text("mine")
        model = tmp_path / "box.obj"
        model.write_text(BOX_OBJ)
        assert cli.main(["render", str(model), "-o", str(out), "--upt", "3", "--views", "1"]) \
            == 0
        assert capsys.readouterr().err == (f"harbane-q5: warning: {out / 'index.html'}: was not "
                                           "written by harbane-q5; the preview page was not "
                                           "written\n")
        assert (out / "index.html").read_text() == "mine"

    @pytest.mark.parametrize("folder, encoded", [
        ("out", "out"), ("my sprites #1", "my%20sprites%20%231"), ("caf\u00e9?", "caf%C3%A9%3F"),
    ])
    def test_preview_prints_the_pages_file_url_without_a_desktop(self, tmp_path, capsys,
                                                                 monkeypatch, folder, encoded):
        render_box(tmp_path, tmp_path / folder)
        monkeypatch.delenv("DISPLAY", raising=False)
        monkeypatch.delenv("WAYLAND_DISPLAY", raising=False)
        monkeypatch.setattr(preview.webbrowser, "open", lambda url: pytest.fail("opened"))
        monkeypatch.chdir(tmp_path)  # a relative folder still gives an absolute URL
        assert cli.main(["preview", folder]) == 0
        url = capsys.readouterr().out
        assert url == f"file://{tmp_path.resolve()}/{encoded}/index.html\n"
        assert urllib.parse.unquote(urllib.parse.urlparse(url.strip()).path) == \
            str(tmp_path.resolve() / folder / "index.html")

    def test_preview_opens_the_page_in_the_desktops_browser(self, tmp_path, capsys,
                                                            monkeypatch):
        render_box(tmp_path, tmp_path / "out")
        opened = []
        monkeypatch.setenv("DISPLAY", ":0")
        monkeypatch.setattr(preview.webbrowser, "open", lambda url: opened.append(url) or True)
        assert cli.main(["preview", str(tmp_path / "out")]) == 0
        assert opened == [(tmp_path / "out" / "index.html").as_uri()]

    @pytest.mark.parametrize("args", [[], ["--serve", "0"]])
    def test_a_folder_without_a_page_is_a_usage_error(self, tmp_path, capsys, args):
        assert cli.main(["preview", str(tmp_path), *args]) == 2
        assert capsys.readouterr().err == (f"harbane-q5: error: {tmp_path}: has no preview page "
                                           "(index.html); render into it first\n")

    @pytest.mark.parametrize("address, warned", [("::1", False), ("localhost", False),
                                                 ("0.0.0.0", True), ("192.0.2.7", True)])
    def test_serving_beyond_this_machine_is_a_warning(self, tmp_path, capsys, monkeypatch,
                                                      address, warned):
        render_box(tmp_path, tmp_path / "out")
        served = []
        monkeypatch.setattr(preview, "serve", lambda *args: served.append(args[:3]))
        assert cli.main(["preview", str(tmp_path / "out"), "--serve", "--bind", address]) == 0
        assert served == [(tmp_path / "out", cli.DEFAULT_PREVIEW_PORT, address)]
        warning = (f"harbane-q5: warning: serving {tmp_path / 'out'} on {address}: whoever "
                   "reaches that address can read the folder\n")
        assert capsys.readouterr().err == (warning if warned else "")

    def test_a_port_in_use_is_a_usage_error(self, tmp_path, capsys):
        render_box(tmp_path, tmp_path / "out")
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            assert cli.main(["preview", str(tmp_path / "out"), "--serve", str(port)]) == 2
        assert capsys.readouterr().err.startswith(f"harbane-q5: error: cannot serve on "
                                                  f"127.0.0.1 port {port}: ")

    def test_serve_shows_the_folder_on_loopback_only_and_stops_on_ctrl_c(self, tmp_path):
        out = tmp_path / "out"
        render_box(tmp_path, out)
        (tmp_path / "secret.txt").write_text("outside")
        (out / "escape.txt").symlink_to(tmp_path / "secret.txt")
        child = subprocess.Popen(
            [sys.executable, "-m", "harbane_q5", "preview", str(out), "--serve", "0"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            url = child.stdout.readline().strip()
            assert re.fullmatch(r"http://127\.0\.0\.1:\d+/", url), url
            key = listed(out)["box"]["key"]
            assert fetch(url) == (200, (out / "index.html").read_bytes())
            assert fetch(url + f".preview/{key}.js")[0] == 200
            assert fetch(url + "box/box_0.png") == (200, (out / "box" / "box_0.png").read_bytes())
            for path in ["escape.txt", "box/", "../secret.txt", "%2e%2e/secret.txt", "missing"]:
                assert fetch(url + path)[0] == 404, path
            assert fetch(url, data=b"x")[0] == 501  # read-only
        finally:
            child.send_signal(signal.SIGINT)
            stdout, stderr = child.communicate(timeout=HANG_SECONDS)
        assert (child.returncode, stdout, stderr) == (130, "", "harbane-q5: interrupted\n")


def fetch(url, data=None):
    """Status and body of a request to the server under test (on this machine)."""
    direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with direct.open(url, data=data, timeout=HANG_SECONDS) as response:
            return response.status, response.read()
    except urllib.error.HTTPError as error:
        return error.code, b""
