"""The tool's camera as the module receives it."""

import numpy as np

from harbane_q5 import Material, Renderer, RenderSettings, view_angles, view_matrix
from harbane_q5.demo import box


class RecordingContext:
    """A Context that notes the view matrices it is asked to render."""

    def __init__(self, context):
        self.context = context
        self.matrices = []

    def __getattr__(self, name):
        return getattr(self.context, name)

    def render_view(self, matrix):
        self.matrices.append(np.array(matrix))
        return self.context.render_view(matrix)


def test_the_exported_view_matrix_is_the_one_the_module_receives():
    model = box((-0.1, 0.0, -0.1), (0.1, 0.2, 0.1), 0)
    model.materials = [Material("paint")]
    renderer = Renderer(RenderSettings())
    recording = renderer.context = RecordingContext(renderer.context)
    # -0.0 after 0.0: equal angles whose matrices differ in the signs of their zeros.
    runs = [[*view_angles(8), 33.0], [0.0], [-0.0]]
    for run in runs:
        renderer.render(model, run)
    angles = [angle for run in runs for angle in run]
    assert [m.dtype for m in recording.matrices] == [np.float32] * len(angles)
    # Compared bit for bit: even the signs of zeros match.
    assert [m.tobytes() for m in recording.matrices] == [view_matrix(a).tobytes() for a in angles]
