// The Context class: its constructor, the frame protocol, mesh input and view rendering.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bindings/conversions.h"
#include "core/records.h"
#include "palette/palette.h"
#include "render/context.h"
#include "render/output.h"
#include "render/view_setup.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace py = pybind11;
using namespace pybind11::literals;

namespace Sprell {

constexpr std::uint32_t kMaxDitherMode = DITHER_BLUE_NOISE;
constexpr py::ssize_t kMaxTextureSide = 65535;  // texture sizes are stored in 16 bits

// One mesh's data, copied out of Python; the Mesh view and textured materials point into it.
struct MeshStorage {
    Mesh mesh;
    std::vector<Vector3> vertices;
    std::vector<Vector3> normals;
    std::vector<Vector2> uvs;
    std::vector<Face> faces;
    std::vector<Material> materials;
    std::vector<std::vector<Vector3>> textures;
};

struct RenderContext {
    RenderContext();
    RenderContext(const RenderContext&) = delete;
    RenderContext& operator=(const RenderContext&) = delete;
    ~RenderContext();

    // Declared before the context, so that they outlive its scene, which points into them; the
    // context releases that scene and then its device.
    std::vector<std::unique_ptr<MeshStorage>> meshes;
    Context context;
    bool in_render = false;
    bool finalized = false;
    // Set while any method runs, also while a view renders without the interpreter lock; only
    // changed with the lock held.
    bool busy = false;
};

namespace {

// The RenderContexts that exist. For a method called on an object whose __init__ never ran,
// pybind11 passes raw, unconstructed storage, so membership is the only safe test. Only used
// with the interpreter lock held; never destroyed, as Contexts may outlive static destructors.
std::unordered_set<const RenderContext*>& constructed_contexts() {
    static auto* contexts = new std::unordered_set<const RenderContext*>();
    return *contexts;
}

}  // namespace

RenderContext::RenderContext() {
    constructed_contexts().insert(this);
}

RenderContext::~RenderContext() {
    constructed_contexts().erase(this);
}

namespace {

// While a method runs, Python code can reach the same Context: another thread while a view
// renders without the interpreter lock, or a material's own methods called back from add_mesh.
// Either would change or free what the running call is using, so it is refused.
class BusyGuard {
  public:
    explicit BusyGuard(RenderContext& self) : self(self) {
        if (self.busy) {
            throw std::runtime_error("Context is in use: another call on it has not returned yet");
        }
        self.busy = true;
    }
    ~BusyGuard() { self.busy = false; }
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;

  private:
    RenderContext& self;
};

// Every method: refused on an object whose __init__ never ran, and while another call on the
// same Context is in progress.
template <typename Result, typename... Args>
auto guarded(Result (*method)(RenderContext&, Args...)) {
    return [method](RenderContext* self, Args... args) -> Result {
        if (constructed_contexts().count(self) == 0) {
            throw std::runtime_error(
                "Context is not initialised: create it with Context(lights, dither_mode, "
                "stability, upt)");
        }
        const BusyGuard guard(*self);
        return method(*self, std::forward<Args>(args)...);
    };
}

// Scalars that pybind11 cannot convert get a message naming what they belong to.
template <typename T>
T cast_field(py::handle value, const std::string& owner, const char* field,
             const char* requirement) {
    try {
        return value.cast<T>();
    } catch (const py::cast_error&) {
        throw std::runtime_error(owner + ": " + field + " must be " + requirement);
    }
}

constexpr const char* kUint16Requirement = "an integer in 0..65535";
constexpr const char* kNumberRequirement = "a number";

FloatArray to_float_array(py::handle object) {
    // NumPy does the conversion so that its own error reaches the caller unchanged.
    py::object converted =
        py::module_::import("numpy").attr("ascontiguousarray")(object, "dtype"_a = "float32");
    return converted.cast<FloatArray>();
}

Light convert_light(py::handle item, std::size_t index) {
    const std::string owner = "light " + std::to_string(index);
    Light light;
    light.type = cast_field<std::uint16_t>(item.attr("type"), owner, "type", kUint16Requirement);
    light.shadow = cast_field<bool>(item.attr("shadow"), owner, "shadow", "a bool or None");
    light.intensity =
        cast_field<float>(item.attr("intensity"), owner, "intensity", kNumberRequirement);
    light.direction = array_to_vector3(to_float_array(item.attr("direction")));
    return light;
}

// Runs on the thread that renders a view or commits a scene, which has released the interpreter
// lock. Python handles signals only on its main thread; there the handler runs now, and the
// exception it raises (KeyboardInterrupt, say) stays set for this thread until the work has
// been abandoned.
bool signal_pending() {
    const py::gil_scoped_acquire acquire;
    return PyErr_CheckSignals() != 0;
}

std::unique_ptr<RenderContext> make_render_context(const py::list& lights, int dither_mode,
                                                   float stability, float upt) {
    auto render_context = std::make_unique<RenderContext>();
    std::vector<Light> converted;
    converted.reserve(py::len(lights));
    for (py::handle item : lights) {
        converted.push_back(convert_light(item, converted.size()));
    }
    const PaletteData palette;
    if (static_cast<std::uint32_t>(dither_mode) > kMaxDitherMode) {
        throw std::invalid_argument("dither_mode out of range");
    }
    context_init(render_context->context, converted.data(), converted.size(),
                 static_cast<std::uint8_t>(dither_mode), stability, palette, upt);
    render_context->context.interrupted = signal_pending;
    return render_context;
}

void begin_render(RenderContext& self) {
    if (self.in_render) {
        throw std::runtime_error("begin_render called twice without end_render");
    }
    context_begin_scene(self.context);
    self.meshes.clear();
    self.in_render = true;
    self.finalized = false;
}

void finalize_render(RenderContext& self) {
    if (!self.in_render) {
        throw std::runtime_error("finalize_render before begin_render");
    }
    self.finalized = false;  // until the scene is committed again, whole
    try {
        const py::gil_scoped_release release;
        context_finalize_scene(self.context);
    } catch (const Interrupted&) {
        // The signal handler's exception is set for this thread: raise it.
        throw py::error_already_set();
    }
    self.finalized = true;
}

// glibc keeps the memory of ended scenes for the next to reuse, but a model built anew for each
// view fragments it and grows by megabytes a build. Once the free memory has grown by this much
// since it was last given back, it goes back to the system; giving it all back after every
// scene would make each page of the next one fault in anew.
constexpr std::size_t kFreeGrowthBytes = std::size_t{8} << 20;

#if defined(__GLIBC__)
// The free bytes glibc keeps: mallinfo2 came with glibc 2.33, and the wheels aim at 2.28.
std::size_t free_heap_bytes() {
#if __GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33)
    return mallinfo2().fordblks;
#else
// Deprecated where mallinfo2 exists, but all that 2.28 has; its int counts reach 4 GB here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return static_cast<unsigned>(mallinfo().fordblks);
#pragma GCC diagnostic pop
#endif
}
#endif

void return_freed_memory() {
#if defined(__GLIBC__)
    // Pages given back stay counted as free: the count after a trim is the mark to grow from.
    // end_render holds the interpreter lock, so calls from several threads take turns here.
    static std::size_t free_after_trim = 0;
    if (free_heap_bytes() > free_after_trim + kFreeGrowthBytes) {
        malloc_trim(0);
        free_after_trim = free_heap_bytes();
    }
#endif
}

void end_render(RenderContext& self) {
    if (!self.in_render) {
        return;
    }
    context_end_scene(self.context);
    self.meshes.clear();
    self.in_render = false;
    self.finalized = false;
    return_freed_memory();
}

void check_mesh_shapes(const FloatArray& vertices, const FloatArray& normals, const FloatArray& uvs,
                       const IndexArray& faces, const IndexArray& face_materials) {
    if (vertices.ndim() != 2 || vertices.shape(1) != 3) {
        throw std::invalid_argument("vertices must be (N, 3)");
    }
    const py::ssize_t n = vertices.shape(0);
    if (normals.ndim() != 2 || normals.shape(1) != 3 || normals.shape(0) != n) {
        throw std::invalid_argument("normals must be (N, 3) matching vertices");
    }
    if (uvs.ndim() != 2 || uvs.shape(1) != 2 || uvs.shape(0) != n) {
        throw std::invalid_argument("uvs must be (N, 2) matching vertices");
    }
    if (faces.ndim() != 2 || faces.shape(1) != 3) {
        throw std::invalid_argument("faces must be (F, 3)");
    }
    if (face_materials.ndim() != 1 || face_materials.shape(0) != faces.shape(0)) {
        throw std::invalid_argument("face_materials must be (F,) matching faces");
    }
}

void copy_vertices(MeshStorage& storage, const FloatArray& vertices, const FloatArray& normals,
                   const FloatArray& uvs) {
    const float* v = vertices.data();
    const float* n = normals.data();
    const float* t = uvs.data();
    for (std::size_t i = 0; i < storage.vertices.size(); ++i) {
        storage.vertices[i] = {v[3 * i], v[3 * i + 1], v[3 * i + 2]};
        storage.normals[i] = {n[3 * i], n[3 * i + 1], n[3 * i + 2]};
        storage.uvs[i] = {t[2 * i], t[2 * i + 1]};
    }
}

void copy_faces(MeshStorage& storage, const IndexArray& faces, const IndexArray& face_materials,
                std::size_t material_count) {
    const std::uint32_t* indices = faces.data();
    const std::uint32_t* materials = face_materials.data();
    const std::size_t vertex_count = storage.vertices.size();
    for (std::size_t f = 0; f < storage.faces.size(); ++f) {
        const std::uint32_t m = materials[f];
        if (m >= material_count) {
            throw std::invalid_argument(
                "face_materials[" + std::to_string(f) + "] = " + std::to_string(m) +
                " is out of range (num materials = " + std::to_string(material_count) + ")");
        }
        const std::uint32_t* corner = indices + 3 * f;
        if (vertex_count == 0 || corner[0] >= vertex_count || corner[1] >= vertex_count ||
            corner[2] >= vertex_count) {
            throw std::invalid_argument("face[" + std::to_string(f) +
                                        "] has a vertex index out of range (num vertices = " +
                                        std::to_string(vertex_count) + ")");
        }
        storage.faces[f] = Face{m, {corner[0], corner[1], corner[2]}};
    }
}

void copy_texture(py::handle value, Material& material, std::vector<Vector3>& texels) {
    const FloatArray texture = to_float_array(value);
    if (texture.ndim() != 3 || texture.shape(2) != 3) {
        throw std::invalid_argument("texture must be (H, W, 3) float32 linear RGB");
    }
    const py::ssize_t height = texture.shape(0);
    const py::ssize_t width = texture.shape(1);
    // Wider sizes would not fit the 16-bit fields and would address the wrong texels.
    if (height > kMaxTextureSide || width > kMaxTextureSide) {
        throw std::invalid_argument("texture must be at most 65535 texels on a side");
    }
    const std::size_t count = static_cast<std::size_t>(height) * static_cast<std::size_t>(width);
    texels.resize(count);
    const float* data = texture.data();
    for (std::size_t k = 0; k < count; ++k) {
        texels[k] = {data[3 * k], data[3 * k + 1], data[3 * k + 2]};
    }
    material.texture.width = static_cast<std::uint16_t>(width);
    material.texture.height = static_cast<std::uint16_t>(height);
    material.texture.texels = texels.data();
    material.texture.texel_count = count;
}

void copy_material(py::handle item, std::size_t index, Material& material,
                   std::vector<Vector3>& texels) {
    const py::dict entry = py::isinstance<py::dict>(item)
                               ? py::reinterpret_borrow<py::dict>(item)
                               : py::dict(py::reinterpret_borrow<py::object>(item));
    const std::string owner = "material " + std::to_string(index);
    material.flags = cast_field<std::uint16_t>(entry["flags"], owner, "flags", kUint16Requirement);
    material.region =
        cast_field<std::uint8_t>(entry["region"], owner, "region", "an integer in 0..255");
    material.specular_exponent = cast_field<float>(entry["specular_exponent"], owner,
                                                   "specular_exponent", kNumberRequirement);
    material.specular_color = sequence_to_vector3(entry["specular_color"]);
    material.ambient_color = sequence_to_vector3(entry["ambient_color"]);
    if ((material.flags & MATERIAL_HAS_TEXTURE) != 0) {
        copy_texture(entry["texture"], material, texels);
    } else {
        material.color = sequence_to_vector3(entry["color"]);
    }
}

void add_mesh(RenderContext& self, const FloatArray& vertices, const FloatArray& normals,
              const FloatArray& uvs, const IndexArray& faces, const IndexArray& face_materials,
              const py::list& materials, const FloatArray& matrix, const FloatArray& translation,
              int mask) {
    if (!self.in_render) {
        throw std::runtime_error("add_mesh before begin_render");
    }
    if (self.finalized) {
        throw std::runtime_error("add_mesh after finalize_render");
    }
    check_mesh_shapes(vertices, normals, uvs, faces, face_materials);
    const std::size_t material_count = py::len(materials);
    // Recorded before the copy: a failed add leaves it here, unknown to the scene, until the
    // next frame frees it.
    MeshStorage& storage = *self.meshes.emplace_back(std::make_unique<MeshStorage>());
    const auto vertex_count = static_cast<std::size_t>(vertices.shape(0));
    storage.vertices.resize(vertex_count);
    storage.normals.resize(vertex_count);
    storage.uvs.resize(vertex_count);
    storage.faces.resize(static_cast<std::size_t>(faces.shape(0)));
    copy_vertices(storage, vertices, normals, uvs);
    copy_faces(storage, faces, face_materials, material_count);
    storage.materials.resize(material_count);
    storage.textures.resize(material_count);
    for (std::size_t i = 0; i < material_count; ++i) {
        copy_material(materials[i], i, storage.materials[i], storage.textures[i]);
    }
    storage.mesh = Mesh{storage.vertices.data(), storage.vertices.size(), storage.normals.data(),
                        storage.normals.size(),  storage.uvs.data(),      storage.uvs.size(),
                        storage.faces.data(),    storage.faces.size(),    storage.materials.data(),
                        storage.materials.size()};
    const Vector3 offset = array_to_vector3(translation);
    const Matrix3 placement = array_to_matrix3(matrix);
    context_add_model(self.context, storage.mesh, Transform{placement, offset},
                      static_cast<MeshFlag>(static_cast<std::uint32_t>(mask)));
}

py::dict render_to_dict(RenderContext& self, const FloatArray& view, bool silhouette) {
    if (!self.finalized) {
        throw std::runtime_error("render_view/render_silhouette before finalize_render");
    }
    const Matrix3 view_matrix = array_to_matrix3(view);
    Image image;
    try {
        const py::gil_scoped_release release;
        image = silhouette ? context_render_silhouette(self.context, view_matrix)
                           : context_render_view(self.context, view_matrix);
    } catch (const Interrupted&) {
        // The signal handler's exception is set for this thread: raise it.
        throw py::error_already_set();
    }
    py::array_t<std::uint8_t> pixels(
        {static_cast<py::ssize_t>(image.height), static_cast<py::ssize_t>(image.width)});
    if (!image.pixels.empty() && image.width != 0 && image.height != 0) {
        std::memcpy(pixels.mutable_data(), image.pixels.data(), image.pixels.size());
    }
    py::dict result;
    result["width"] = py::int_(image.width);
    result["height"] = py::int_(image.height);
    result["x_offset"] = py::int_(image.x_offset);
    result["y_offset"] = py::int_(image.y_offset);
    result["pixels"] = std::move(pixels);
    return result;
}

py::dict render_view(RenderContext& self, const FloatArray& view) {
    return render_to_dict(self, view, false);
}

py::dict render_silhouette(RenderContext& self, const FloatArray& view) {
    return render_to_dict(self, view, true);
}

// pybind11 ignores __init__ called again on a live object, so the Context would silently keep
// its old lights and upt; the call is refused instead, before pybind11's constructor runs.
void refuse_second_init(py::class_<RenderContext>& context_class) {
    py::object init = context_class.attr("__init__");
    // The constructor's own docstring, with its signature, stands for the wrapper's.
    const std::string doc = py::str(init.attr("__doc__"));
    py::options options;
    options.disable_function_signatures();
    context_class.attr("__init__") = py::cpp_function(
        [init](py::handle self, const py::args& args, const py::kwargs& kwargs) {
            if (constructed_contexts().count(self.cast<RenderContext*>()) != 0) {
                throw std::runtime_error("Context is already initialised");
            }
            init(self, *args, **kwargs);
        },
        py::is_method(context_class), py::doc(doc.c_str()));
}

}  // namespace

void bind_context(py::module_& module) {
    py::class_<RenderContext> context_class(module, "Context");
    context_class
        .def(py::init(&make_render_context), py::arg("lights"), py::arg("dither_mode"),
             py::arg("stability"), py::arg("upt"))
        .def("begin_render", guarded(&begin_render))
        .def("add_mesh", guarded(&add_mesh), py::arg("vertices"), py::arg("normals"),
             py::arg("uvs"), py::arg("faces"), py::arg("face_materials"), py::arg("materials"),
             py::arg("matrix"), py::arg("translation"), py::arg("mask") = 0)
        .def("finalize_render", guarded(&finalize_render))
        .def("render_view", guarded(&render_view), py::arg("view"))
        .def("render_silhouette", guarded(&render_silhouette), py::arg("view"))
        .def("end_render", guarded(&end_render));
    refuse_second_init(context_class);
}

}  // namespace Sprell
