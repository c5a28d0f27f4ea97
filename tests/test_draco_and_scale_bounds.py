"""Draco meshes bounded like every other format (the counts their headers give checked against
the declared ones before decoding, the decoded mesh after), and scales the renderer cannot draw
right refused in one line."""

import json
import math

import DracoPy
import numpy as np
import pytest
import trimesh
from model_files import data_uri, obj, run, same_sprites, sprites, write

from harbane_q5 import ModelError, load_model

DRACO = "KHR_draco_mesh_compression"
BALL = trimesh.creation.icosphere(2)  # 320 triangles, 162 vertices
SEQUENTIAL, EDGEBREAKER, VALENCE = 0, 1, 7  # compression levels that choose each encoding
POSITION = 0  # DracoPy's attribute type of positions


def draco_gltf(path, blob, indices, positions, position=0):
    """A glTF file whose one primitive is the Draco buffer `blob`, declaring `indices` indices
    and `positions` vertices, its positions the attribute of id `position`."""
    document = dict(
        asset=dict(version="2.0"), scene=0, scenes=[dict(nodes=[0])], nodes=[dict(mesh=0)],
        meshes=[dict(primitives=[dict(
            attributes=dict(POSITION=0), indices=1,
            extensions={DRACO: dict(bufferView=0, attributes=dict(POSITION=position))})])],
        accessors=[dict(componentType=5126, type="VEC3", count=positions),
                   dict(componentType=5125, type="SCALAR", count=indices)],
        bufferViews=[dict(buffer=0, byteLength=len(blob))],
        buffers=[dict(byteLength=len(blob), uri=data_uri(blob))],
        extensionsUsed=[DRACO], extensionsRequired=[DRACO])
    return write(path, json.dumps(document))


def ball_blob(level, **options):
    return DracoPy.encode(BALL.vertices, BALL.faces, compression_level=level, **options)


def seamed_ball_blob(level):
    """The ball with texture coordinates of their own at every corner: Draco joins the
    corners' positions into vertices and splits them into points again along the seams."""
    corners = BALL.vertices[BALL.faces].reshape(-1, 3)
    uvs = np.random.default_rng(3).random((len(corners), 2))
    return DracoPy.encode(corners, np.arange(len(corners)).reshape(-1, 3),
                          compression_level=level, tex_coord=uvs)


def honest(path, blob):
    decoded = DracoPy.decode(blob)
    position = next(a["unique_id"] for a in decoded.attributes
                    if a["attribute_type"] == POSITION)
    return draco_gltf(path, blob, 3 * len(decoded.faces), len(decoded.points), position)


@pytest.fixture
def no_decoding(monkeypatch):
    monkeypatch.setattr(DracoPy, "decode", lambda data: pytest.fail("the payload was decoded"))


class TestDraco:
    @pytest.mark.parametrize("level", [SEQUENTIAL, EDGEBREAKER, VALENCE])
    def test_a_file_declaring_one_triangle_is_refused_at_a_low_bound(self, tmp_path, capsys,
                                                                     level, no_decoding):
        model = draco_gltf(tmp_path / "m" / "ball.gltf", ball_blob(level), 3, 3)
        assert run("render", model, "-o", tmp_path / "out", "--max-triangles", 30, "--size",
                   64, "--views", 1, "-q") == 1
        err = capsys.readouterr().err
        assert err.count("\n") == 1
        assert "its Draco data holds 320 triangles (960 indices), the file declares 3" in err

    @pytest.mark.parametrize("level, positions, held", [
        (SEQUENTIAL, 161, "holds 162"), (SEQUENTIAL, 163, "holds 162"),
        (EDGEBREAKER, 3, "between 162 and 960"), (VALENCE, 961, "between 162 and 960")])
    def test_a_false_position_count_is_refused_without_decoding(self, tmp_path, level,
                                                                positions, held, no_decoding):
        model = draco_gltf(tmp_path / "ball.gltf", ball_blob(level), 960, positions)
        with pytest.raises(ModelError, match=f"{held} vertices, the file declares {positions}$"):
            load_model(model)

    def test_a_decoder_giving_other_triangles_than_its_header_is_refused(self, tmp_path,
                                                                         monkeypatch):
        model = honest(tmp_path / "ball.gltf", ball_blob(SEQUENTIAL))
        # The same vertices, ten triangles more.
        larger = DracoPy.decode(DracoPy.encode(BALL.vertices, np.vstack([BALL.faces,
                                                                         BALL.faces[:10]]),
                                               compression_level=SEQUENTIAL))
        monkeypatch.setattr(DracoPy, "decode", lambda data: larger)
        with pytest.raises(ModelError, match="decodes to 330 triangles, the file declares 320"):
            load_model(model)

    def test_positions_pointing_at_texture_coordinates_are_named(self, tmp_path):
        blob = ball_blob(SEQUENTIAL, tex_coord=np.zeros((len(BALL.vertices), 2)))
        uvs = next(a["unique_id"] for a in DracoPy.decode(blob).attributes
                   if a["attribute_type"] != POSITION)
        model = draco_gltf(tmp_path / "ball.gltf", blob, 960, len(BALL.vertices), uvs)
        with pytest.raises(ModelError, match="its Draco POSITION has 2 components, not 3$"):
            load_model(model)

    @pytest.mark.parametrize("level", [SEQUENTIAL, EDGEBREAKER, VALENCE])
    @pytest.mark.parametrize("make", [
        ball_blob, seamed_ball_blob, lambda level: ball_blob(level, create_metadata=True),
        # Metadata naming an attribute, its value longer than a byte's count.
        lambda level: ball_blob(level, create_metadata=True, generic_attributes={
            "n" * 200: np.ones((len(BALL.vertices), 1), np.float32)})])
    def test_valid_files_load_as_decoded(self, tmp_path, level, make):
        blob = make(level)
        decoded = DracoPy.decode(blob)
        model = load_model(honest(tmp_path / "ball.gltf", blob))
        assert len(model.faces) == len(decoded.faces)
        np.testing.assert_array_equal(np.unique(model.vertices, axis=0),
                                      np.unique(decoded.points.astype(np.float32), axis=0))

    @pytest.mark.parametrize("blob, reason", [
        (b"DRACO\x02\x02\x01", "ends inside its header"),
        (b"DRAKE\x02\x02\x01\x01\x00\x00", "does not start with 'DRACO'"),
        (b"DRACO\x02\x01\x01\x01\x00\x00\x00\x00", "version 2.1; glTF files hold version 2.2"),
        (DracoPy.encode(BALL.vertices), "is a point cloud, not a triangle mesh"),
        (b"DRACO\x02\x02\x01\x05\x00\x00\x00\x00", "unknown encoding method 5"),
        (b"DRACO\x02\x02\x01\x00\x00\x00\xff\xff\xff\xff\x7f\x00", "more than 32 bits"),
        # Metadata: more records than bytes, and more entries than are worth reading.
        (b"DRACO\x02\x02\x01\x00\x00\x80\xff\xff\x03", "metadata is not valid"),
        (b"DRACO\x02\x02\x01\x00\x00\x80\x00\x81\x80\x40" + b"\x00\x01x" * 2**20,
         "holds more than 1048576 entries")])
    def test_an_unreadable_header_is_one_line(self, blob, reason):
        from harbane_q5.formats.draco import draco_counts

        with pytest.raises(ModelError, match=f"^its Draco .*{reason}"):
            draco_counts(blob)


def tetrahedron(tmp_path, scale, name="tet"):
    corners = np.array([(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)]) * scale
    return write(tmp_path / "m" / f"{name}.obj",
                 obj(corners, [(1, 3, 2), (1, 2, 4), (1, 4, 3), (2, 3, 4)]))


class TestScale:
    @pytest.mark.parametrize("scale, options, advice", [
        (1e14, ("--size", 128), "scale the model down by 1000 or more"),
        (1e16, ("--size", 128), "scale the model down by 100000 or more"),
        (1e17, ("--size", 128), "scale the model down by 1e+06 or more"),
        (1e-10, ("--size", 128), "scale the model up by 1e+08 or more"),
        (1, ("--upt", 1e12), "scale the model down by 10 or more"),
        (1e-6, ("--upt", 1e-6), "scale the model up by 1000 or more")])
    def test_a_scale_drawn_wrong_is_refused_in_one_line(self, tmp_path, capsys, scale,
                                                        options, advice):
        model = tetrahedron(tmp_path, scale)
        assert run("render", model, "-o", tmp_path / "out", *options, "--views", 4) == 1
        err = capsys.readouterr().err
        assert err.count("\n") == 1 and "units per tile the sprites would be wrong" in err
        assert advice in err

    @pytest.mark.parametrize("upt", [math.inf, -1.0])
    def test_units_per_tile_of_no_scale_are_refused(self, tmp_path, upt):
        from harbane_q5.render.sizing import check_sizes

        with pytest.raises(ModelError, match="^units per tile must be a finite number above 0"):
            check_sizes(load_model(tetrahedron(tmp_path, 1.0)), [0.0], upt)

    def test_sprites_at_the_bounds_are_those_at_a_normal_scale(self, tmp_path):
        from harbane_q5.render.sizing import MAX_UPT, MIN_UPT

        # Scaled by powers of two, the tetrahedron's vertices and units per tile scale
        # exactly: just inside both bounds its sprites must be the same bytes.
        upt = 0.5
        normal = sprites(tetrahedron(tmp_path, 1.0, "normal"), views=4, upt=upt)
        for power in (math.ceil(math.log2(MIN_UPT / upt)), math.floor(math.log2(MAX_UPT / upt))):
            scale = 2.0 ** power
            scaled = sprites(tetrahedron(tmp_path, scale, "scaled"), views=4, upt=upt * scale)
            assert same_sprites(scaled, normal)
