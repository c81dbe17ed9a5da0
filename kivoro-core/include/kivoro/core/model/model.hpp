// The loaded model: plain tables that refer to each other by u32 index.
// Built once (by ModelBuilder or the baked-file reader), then shared read-only
// (its one user may still trade its vertex and line-point arrays for a copy: geometry.hpp).
// Any thread once built (nothing in it changes after); nothing here fails.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kivoro/core/base/boxed.hpp"

namespace kivoro::core {

struct GeometryCopy;  // geometry.hpp

using Vec2 = std::array<float, 2>;
using Vec3 = std::array<float, 3>;
using Vec4 = std::array<float, 4>;
using DVec3 = std::array<double, 3>;

// Axis-aligned box. Empty when min.x > max.x (only x is ever tested, so a box
// holding NaN counts as non-empty).
struct Aabb {
    Vec3 min{std::numeric_limits<float>::max(), std::numeric_limits<float>::max(), std::numeric_limits<float>::max()};
    Vec3 max{-std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
             -std::numeric_limits<float>::max()};

    static Aabb empty() { return Aabb{}; }
    bool is_empty() const { return min[0] > max[0]; }
    void add_point(const Vec3& p);
    // Skipped when `other` is empty.
    void add_box(const Aabb& other);
    bool operator==(const Aabb&) const = default;
};

struct SceneCamera {
    Vec3 eye{};
    Vec3 target{};
    Vec3 up{};
    bool perspective = true;
    float fov_degrees = 35.0f;
    float ortho_height = 0.0f;
    bool operator==(const SceneCamera&) const = default;
};

struct Scene {
    std::string name;
    std::optional<SceneCamera> camera;
    std::vector<uint8_t> tag_shown;  // one per tag; 1 = shown in this scene
    bool operator==(const Scene&) const = default;
};

struct Tag {
    std::string name;  // normalised
    std::optional<Vec3> color;
    bool body = true;
    bool operator==(const Tag&) const = default;
};

struct Material {
    std::string name;
    Vec4 rgba{0.72f, 0.74f, 0.78f, 1.0f};
    std::optional<uint32_t> texture;
    bool operator==(const Material&) const = default;
};

struct Texture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;  // width * height * 4, rows without gaps
    bool operator==(const Texture&) const = default;
};

enum class ObjectKind : uint8_t { Root = 0, Group = 1, ComponentInstance = 2 };

struct AttributeEntry {
    std::string key;
    std::string type;  // "Empty", "Byte", ..., "Unsupported", "Unreadable"
    std::string value;
    bool operator==(const AttributeEntry&) const = default;
};

struct AttributeDictionary {
    std::string name;
    std::vector<AttributeEntry> entries;
    bool operator==(const AttributeDictionary&) const = default;
};

struct NodeInfo {
    std::string persistent_id;
    std::string entity_type;  // "Group" or "ComponentInstance"
    std::string instance_name;
    std::string definition_name;
    std::string tag_name;
    std::vector<AttributeDictionary> dictionaries;
    bool operator==(const NodeInfo&) const = default;
};

struct ModelObject {
    std::string name;
    ObjectKind kind = ObjectKind::Group;
    std::optional<uint32_t> parent;
    std::vector<uint32_t> children;
    uint32_t tag = 0;
    uint32_t effective_tag = 0;
    Boxed<NodeInfo> info;  // out of line: most objects of a large model have none
    uint32_t first_part = 0;
    uint32_t part_end = 0;
    uint32_t first_line_set = 0;
    uint32_t line_set_end = 0;
    Aabb aabb;
    bool member = false;
    bool plate = false;
    bool operator==(const ModelObject&) const = default;
};

struct Part {
    uint32_t object = 0;
    uint32_t material = 0;
    uint32_t tag = 0;
    uint32_t vertex_start = 0;
    uint32_t vertex_end = 0;
    uint32_t index_start = 0;
    uint32_t index_end = 0;
    Aabb aabb;
    bool operator==(const Part&) const = default;
};

struct LineSet {
    uint32_t object = 0;
    uint32_t point_start = 0;
    uint32_t point_end = 0;
    bool operator==(const LineSet&) const = default;
};

struct ModelDimension {
    std::string persistent_id;
    Vec3 start{};
    Vec3 end{};
    Vec3 anchor_start{};
    Vec3 anchor_end{};
    Vec3 offset_dir{};
    uint32_t tag = 0;
    uint32_t object = 0;
    bool operator==(const ModelDimension&) const = default;
};

// 32 bytes, the layout the GPU upload and the baked file rely on.
struct ModelVertex {
    Vec3 position{};
    Vec3 normal{};
    Vec2 uv{};
    bool operator==(const ModelVertex&) const = default;
};
static_assert(sizeof(ModelVertex) == 32);

namespace detail {
inline thread_local bool geometry_left_unset = false;
// Out of line, so that every geometry array's memory has this frame in its
// allocation stack (a heap profile tells it from the rest however much of
// the caller is inlined). Throw std::bad_alloc as operator new does.
void* allocate_geometry_bytes(std::size_t bytes);
void free_geometry_bytes(void* p, std::size_t bytes) noexcept;
}  // namespace detail

// std::allocator's behaviour, except that on a thread inside a
// LeaveGeometryUnset scope the elements a resize adds without a value are left
// as the allocation gave them (only for trivially copyable elements, whose
// objects the allocation itself creates). Everywhere else they are
// value-initialised as usual. Stateless: every instance is interchangeable.
template <class T>
struct GeometryAllocator {
    using value_type = T;
    GeometryAllocator() = default;
    template <class U>
    GeometryAllocator(const GeometryAllocator<U>&) noexcept {}
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(detail::allocate_geometry_bytes(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { detail::free_geometry_bytes(p, n * sizeof(T)); }
    template <class U>
    void construct(U* p) {
        if constexpr (std::is_trivially_copyable_v<U> && std::is_trivially_destructible_v<U>) {
            if (detail::geometry_left_unset) return;
        }
        ::new (static_cast<void*>(p)) U();
    }
    template <class U>
    bool operator==(const GeometryAllocator<U>&) const noexcept {
        return true;
    }
};

// The geometry arrays' type: a std::vector whose growth can skip the zero-fill
// for a reader that writes every byte of the new elements before anyone reads them.
template <class T>
using GeometryArray = std::vector<T, GeometryAllocator<T>>;

// Equal to a plain vector of the same elements (either way round).
template <class T>
bool operator==(const GeometryArray<T>& a, const std::vector<T>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// While alive, resize(n) of a GeometryArray on this thread leaves the added
// elements unset; the caller must write all of them before any is read.
class LeaveGeometryUnset {
public:
    LeaveGeometryUnset() : was_(detail::geometry_left_unset) { detail::geometry_left_unset = true; }
    ~LeaveGeometryUnset() { detail::geometry_left_unset = was_; }
    LeaveGeometryUnset(const LeaveGeometryUnset&) = delete;
    LeaveGeometryUnset& operator=(const LeaveGeometryUnset&) = delete;

private:
    bool was_;
};

struct ModelTables {
    // Fields 1..19: exactly what section 1 of the baked file carries, in order.
    std::string source_name;
    std::string source_sha256;
    std::string code;
    std::string project_builder;
    std::string fabricator;
    DVec3 origin{};
    std::vector<Scene> scenes;
    std::optional<uint64_t> start_scene;
    std::vector<Tag> tags;
    std::vector<Material> materials;
    std::vector<Texture> textures;
    std::vector<ModelObject> objects;
    std::vector<Part> parts;
    std::vector<LineSet> line_sets;
    std::vector<ModelDimension> dimensions;
    uint64_t words_per_row = 1;
    std::vector<uint64_t> object_hidden_bits;
    std::vector<uint64_t> dimension_hidden_bits;
    Aabb bounds;
    // Geometry arrays (sections 2..4 of the baked file).
    GeometryArray<ModelVertex> vertices;
    GeometryArray<uint32_t> indices;
    GeometryArray<Vec3> line_points;
    // Where `vertices` and `line_points` are read once the model gave them up
    // for a copy kept elsewhere (geometry.hpp: read them through
    // part_vertices and line_set_points); null while the arrays are here.
    std::shared_ptr<const GeometryCopy> geometry_copy;

    bool operator==(const ModelTables&) const = default;
};

// Bit s of object r's hidden-bit row; s must be below the scene count.
bool object_hidden_in_scene(const ModelTables& m, uint32_t object, uint64_t scene);
bool dimension_hidden_in_scene(const ModelTables& m, uint32_t dimension, uint64_t scene);

// Stops the program on a broken caller contract (an index outside its table,
// a mask of the wrong length): prints "internal error: {what}" to stderr and
// aborts. Model functions use it instead of answering with garbage.
[[noreturn]] void contract_fault(std::string_view what);

// Appends `object` and then all its descendants, pre-order, children in order.
// Walks with an explicit stack. `object` must lie inside the object table.
void collect_subtree(const ModelTables& m, uint32_t object, std::vector<uint32_t>& out);

}  // namespace kivoro::core
