"""Writes the models the wheels' test renders into the folder OUT: a textured glTF (two
quads under a noise texture, so that every texel's colour counts) and the animated, skinned
RiggedSimple.gltf of the tests' data. Run from the source tree with the development build."""

from __future__ import annotations

import shutil
import sys
from pathlib import Path

TESTS = Path(__file__).resolve().parents[1] / "tests"
sys.path.insert(0, str(TESTS))

import numpy as np  # noqa: E402
from model_files import (  # noqa: E402
    FLAT,
    FLAT_FACES,
    FULL_UVS,
    QUAD_FACES,
    UPRIGHT,
    gltf,
    png,
    textured,
    write,
)

TEXTURE_SIZE = 16
ANIMATED = "RiggedSimple"


def textured_model() -> str:
    texture = np.random.default_rng(5).integers(0, 256, (TEXTURE_SIZE, TEXTURE_SIZE, 3), np.uint8)
    quads = [dict(positions=UPRIGHT, indices=QUAD_FACES, uvs=FULL_UVS, material=0),
             dict(positions=FLAT, indices=FLAT_FACES, uvs=FULL_UVS, material=0)]
    return gltf(quads, materials=[dict(pbrMetallicRoughness=textured())], images=[png(texture)])


def main() -> int:
    out = Path(sys.argv[1])
    write(out / "textured.gltf", textured_model())
    for part in (TESTS / "data" / "rigged").glob(f"{ANIMATED}*"):
        shutil.copy(part, out / part.name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
