// The Python module: its palette accessor, the published constants and the Context class.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>

#include "bindings/conversions.h"
#include "palette/palette.h"

namespace py = pybind11;

namespace {

py::array_t<std::uint8_t> palette_rgb() {
    const Sprell::PaletteData palette;
    py::array_t<std::uint8_t> rgb({Sprell::kPaletteSize, 3});
    std::uint8_t* out = rgb.mutable_data();
    // The new array is C-contiguous, so row k starts at byte 3 * k: colour 2 fills bytes 6, 7 and
    // 8.
    for (int k = 0; k < Sprell::kPaletteSize; ++k) {
        out[3 * k + 0] = palette.colors[k].r;
        out[3 * k + 1] = palette.colors[k].g;
        out[3 * k + 2] = palette.colors[k].b;
    }
    return rgb;
}

}  // namespace

// The first argument must match the extension's file name, since Python looks up the init function
// by it.
PYBIND11_MODULE(_q5_renderer, module) {
    module.doc() = "Native renderer (Embree) for Harbane-Q5-Renderer.";
    module.def("palette_rgb", &palette_rgb,
               "Return the native Velmar palette as a (256, 3) uint8 array.");
    // Each value becomes a plain Python int, not an enum; an entry added to the table is published
    // without a change here.
    for (const Sprell::NamedConstant& constant : Sprell::kPublishedConstants) {
        module.attr(constant.name) = py::int_(constant.value);
    }
    Sprell::bind_context(module);
}
