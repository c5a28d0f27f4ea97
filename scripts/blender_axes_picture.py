"""Draws docs/blender-axes.png, the user guide's picture of how Blender's axes appear in a
sprite: the tests' corner model (a tall red block on +X, a small blue one on +Y) rendered by
the extension's operator, enlarged, with Blender's axes drawn from the origin's point as the
game's projection places them.

Usage: python scripts/blender_axes_picture.py EXTENSION.zip   (a Python with PyPI's bpy)
"""

import json
import os
import sys
import tempfile
from pathlib import Path

os.environ.setdefault("BLENDER_USER_RESOURCES", tempfile.mkdtemp(prefix="q5-blender-"))
import bpy  # noqa: E402 (after its user folders are chosen)

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "blender"))
import blender_scenes  # noqa: E402

UPT = 0.4
ENLARGE = 2
MARGIN = 150  # px around the enlarged sprite, for the axes and their labels
# Screen steps (right, down) of a unit along Blender's axes at one unit per tile: +X is
# glTF's +x (down right), +Y glTF's -z (up right), +Z glTF's +y (up); and the units drawn.
AXES = {
    "+X (glTF +x)": (32.0, 16.0, 1.9),
    "+Y (glTF -z)": (32.0, -16.0, 2.0),
    "+Z (glTF +y)": (0.0, -32.0 * 2 ** 0.5 * 3 ** 0.5 / 2, 1.1),
}
CAPTION = "Blender's axes in a sprite (view 0): the camera stands above the +X/-Y corner"
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


def main() -> None:
    bpy.ops.extensions.package_install_files(filepath=str(Path(sys.argv[1]).resolve()),
                                             repo="user_default", enable_on_install=True)
    from PIL import Image, ImageDraw, ImageFont

    blender_scenes.corner_scene()
    with tempfile.TemporaryDirectory() as folder:
        props = bpy.context.scene.harbane_q5
        props.output_folder, props.views, props.upt = folder, 1, UPT
        assert bpy.ops.harbane_q5.render_sprites() == {"FINISHED"}
        entry = json.loads((Path(folder) / "Scene" / "sprites.json").read_text())["sprites"][0]
        sprite = Image.open(Path(folder) / "Scene" / entry["file"]).convert("RGBA")
    sprite = sprite.resize((sprite.width * ENLARGE, sprite.height * ENLARGE), Image.NEAREST)
    picture = Image.new("RGBA", (sprite.width + 2 * MARGIN, sprite.height + 2 * MARGIN),
                        (255, 255, 255, 255))
    picture.alpha_composite(sprite, (MARGIN, MARGIN))
    origin = (MARGIN - entry["x_offset"] * ENLARGE, MARGIN - entry["y_offset"] * ENLARGE)
    draw = ImageDraw.Draw(picture)
    font = ImageFont.truetype(FONT, 15) if Path(FONT).is_file() else ImageFont.load_default()
    for label, (right, down, units) in AXES.items():
        scale = units * ENLARGE / UPT
        tip = (origin[0] + right * scale, origin[1] + down * scale)
        draw.line([origin, tip], fill=(0, 0, 0, 255), width=2)
        draw.ellipse([tip[0] - 4, tip[1] - 4, tip[0] + 4, tip[1] + 4], fill=(0, 0, 0, 255))
        draw.text((tip[0] + 6, tip[1] - 18), label, fill=(0, 0, 0, 255), font=font)
    draw.text((10, picture.height - 28), CAPTION, fill=(0, 0, 0, 255), font=font)
    picture.convert("RGB").save(ROOT / "docs" / "blender-axes.png", optimize=True)


if __name__ == "__main__":
    main()
