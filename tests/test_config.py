"""The configuration's material keys: each checked value reaches the material."""

import dataclasses

import numpy as np
import pytest

from harbane_q5.config import MATERIAL_KEYS, parse_config
from harbane_q5.model import Material, Model

# For each material key, a valid value that differs from what a material has by default.
CHANGING_VALUES = {
    "region": 3,
    "remappable": True,
    "no_ao": True,
    "background_aa": "dark",
    "visible_mask": True,
    "no_bleed": True,
    "mask": True,
    "ghost": True,
    "double_sided": True,
    "color": "#a05030",
    "specular_color": [0.5, 0.25, 0.125],
    "specular_exponent": 3.0,
    "ambient_color": [0.25, 0.125, 0.5],
}


def configured(overrides):
    """A default material once the overrides are applied to it through the configuration."""
    model = Model("m", np.zeros((0, 3), np.float32), np.zeros((0, 3), np.float32),
                  np.zeros((0, 2), np.float32), np.zeros((0, 3), np.uint32),
                  np.zeros(0, np.uint32), [Material("paint")])
    parse_config({"materials": {"paint": overrides}}).apply(model)
    return model.materials[0]


@pytest.mark.parametrize("key", MATERIAL_KEYS)
def test_every_known_key_changes_the_material(key):
    # A key that is checked but never applied would be accepted and silently dropped.
    changed = configured({key: CHANGING_VALUES[key]})
    assert dataclasses.asdict(changed) != dataclasses.asdict(Material("paint"))
