// The Python module: its palette accessor, the published constants and the Context class.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>

#include "bindings/conversions.h"
#include "core/records.h"
#include "palette/palette.h"

namespace py = pybind11;

namespace Sprell {
namespace {

// The value is 32 bits wide so that 8-bit dither modes, 16-bit material flags and 32-bit mesh
// flags fit one table without narrowing.
struct NamedConstant {
    const char* name;
    std::uint32_t value;
};

// The constants the module publishes, in the order it defines them.
constexpr NamedConstant kPublishedConstants[] = {
    {"MATERIAL_HAS_TEXTURE", MATERIAL_HAS_TEXTURE},
    {"MATERIAL_IS_REMAPPABLE", MATERIAL_IS_REMAPPABLE},
    {"MATERIAL_IS_MASK", MATERIAL_IS_MASK},
    {"MATERIAL_NO_AO", MATERIAL_NO_AO},
    {"MATERIAL_BACKGROUND_AA", MATERIAL_BACKGROUND_AA},
    {"MATERIAL_BACKGROUND_AA_DARK", MATERIAL_BACKGROUND_AA_DARK},
    {"MATERIAL_IS_VISIBLE_MASK", MATERIAL_IS_VISIBLE_MASK},
    {"MATERIAL_NO_BLEED", MATERIAL_NO_BLEED},
    {"MATERIAL_IS_FLAT_SHADED", MATERIAL_IS_FLAT_SHADED},
    {"MESH_MASK", MESH_MASK},
    {"MESH_GHOST", MESH_GHOST},
    {"LIGHT_HEMI", LIGHT_HEMI},
    {"LIGHT_DIFFUSE", LIGHT_DIFFUSE},
    {"LIGHT_SPECULAR", LIGHT_SPECULAR},
    {"DITHER_NONE", DITHER_NONE},
    {"DITHER_FLOYD_STEINBERG", DITHER_FLOYD_STEINBERG},
    {"DITHER_BAYER", DITHER_BAYER},
    {"DITHER_BLUE_NOISE", DITHER_BLUE_NOISE},
};

// Copies the colours into a newly allocated array on each call, so writes from Python reach no
// PaletteData.
py::array_t<std::uint8_t> palette_rgb() {
    const PaletteData palette;
    py::array_t<std::uint8_t> rgb({kPaletteSize, 3});
    std::uint8_t* out = rgb.mutable_data();
    // The array is C-ordered, so row k starts at byte 3 * k: colour 2 fills bytes 6, 7 and 8.
    for (int k = 0; k < kPaletteSize; ++k) {
        out[3 * k + 0] = palette.colors[k].r;
        out[3 * k + 1] = palette.colors[k].g;
        out[3 * k + 2] = palette.colors[k].b;
    }
    return rgb;
}

}  // namespace
}  // namespace Sprell

// The first macro argument must match the extension's file name without its suffix, because
// Python's import looks for PyInit__q5_renderer.
PYBIND11_MODULE(_q5_renderer, module) {
    module.doc() = "Native renderer (Embree) for Harbane-Q5-Renderer.";
    module.def("palette_rgb", &Sprell::palette_rgb,
               "Return the native Velmar palette as a (256, 3) uint8 array.");
    for (const Sprell::NamedConstant& constant : Sprell::kPublishedConstants) {
        // Plain Python ints let callers combine flags with a bitwise or: MATERIAL_IS_MASK and
        // MATERIAL_NO_AO, 4 and 8, give 12.
        module.attr(constant.name) = py::int_(constant.value);
    }
    Sprell::bind_context(module);
}
