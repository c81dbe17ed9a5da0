// The stand-in's object graph: one model read from a JSON description. Every
// handle of the C API points at an Object; the model owns all of them except
// the ones a caller creates (strings, typed values, image reps, mesh helpers,
// instance paths).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sketchup_sdk/sketchup_api.h"

namespace kivoro::sketchup_sdk {

struct Object {
    virtual ~Object() = default;
    // Names of SU functions that fail (SU_ERROR_SIMULATED) when called with
    // this object as their subject: the description's "fail" list.
    std::set<std::string> fails;
    bool fails_in(const char* function) const { return !fails.empty() && fails.count(function) != 0; }
};

struct StringObject : Object {
    std::string utf8;
};

struct TypedValue : Object {
    SUTypedValueType type = SUTypedValueType_Empty;
    int64_t integer = 0;  // byte, short, int32, bool, time
    double number = 0;    // float, double
    std::string text;
    std::array<double, 3> vector{};  // Vector3D
    SUColor color{};
    std::vector<std::unique_ptr<TypedValue>> items;  // Array

    std::unique_ptr<TypedValue> clone() const;
    void assign(const TypedValue& other);
};

struct Dictionary : Object {
    std::string name;
    std::vector<std::pair<std::string, std::unique_ptr<TypedValue>>> entries;
};

struct Entity : Object {
    int64_t persistent_id = 0;
    std::vector<Dictionary*> dictionaries;
};

struct Texture : Object {
    size_t width = 0, height = 0;
    double s_scale = 1, t_scale = 1;
    size_t bits_per_pixel = 32;
    size_t row_padding = 0;
    std::vector<SUByte> data;  // as the SDK stores it: rows, BGR(A), padding
};

struct Material : Entity {
    std::string name;
    SUColor color{200, 200, 200, 255};
    double opacity = 1;
    Texture* texture = nullptr;
};

struct LayerFolder : Entity {
    std::string name;
    bool visible = true;
    LayerFolder* parent = nullptr;
};

struct Layer : Entity {
    std::string name;
    Material* material = nullptr;  // the layer's colour
    bool visible = true;
    SULayerSceneBehavior behavior = SULayerSceneBehavior_ShownByDefault;
    LayerFolder* folder = nullptr;
};

struct Camera : Object {
    SUPoint3D eye{0, -1000, 500};
    SUPoint3D target{0, 0, 0};
    SUVector3D up{0, 0, 1};
    bool perspective = true;
    double fov = 35;
    double ortho_height = 500;
};

struct Scene;

struct DrawingElement : Entity {
    bool hidden = false;
    Layer* layer = nullptr;
    Material* material = nullptr;
    std::set<const Scene*> hidden_in, shown_in;
};

struct Vertex : Object {
    SUPoint3D position{};
};

struct Mesh {
    std::vector<SUPoint3D> vertices;
    std::vector<SUVector3D> normals;
    std::vector<SUPoint3D> stq;
    std::vector<size_t> indices;
};

struct Face : DrawingElement {
    Material* front = nullptr;
    Mesh mesh;
};

struct Edge : DrawingElement {
    bool soft = false, smooth = false, standalone = true;
    Vertex start, end;
};

struct Group;
struct ComponentInstance;
struct Dimension;

struct Entities : Object {
    std::vector<Face*> faces;
    std::vector<Edge*> edges;
    std::vector<Group*> groups;
    std::vector<ComponentInstance*> instances;
    std::vector<Dimension*> dimensions;
};

struct Group : DrawingElement {
    std::string name;
    SUTransformation transform{};
    Entities* entities = nullptr;
};

struct ComponentDefinition : Entity {
    std::string name;
    Entities* entities = nullptr;
};

struct ComponentInstance : DrawingElement {
    std::string name;
    SUTransformation transform{};
    ComponentDefinition* definition = nullptr;
};

struct InstancePath : Object {};

struct Dimension : DrawingElement {
    SUDimensionType type = SUDimensionType_Linear;
    SUPoint3D start{}, end{};
    bool start_attached = false, end_attached = false;
    SUVector3D x_axis{1, 0, 0};
    SUVector3D normal{0, 0, 1};
    std::optional<SUPoint3D> text_position;
};

struct Scene : Object {
    std::string name;
    bool use_camera = true;
    Camera* camera = nullptr;
    bool use_hidden_layers = true;
    std::vector<Layer*> layers;
    std::vector<LayerFolder*> folders;
};

struct ImageRep : Object {
    size_t width = 0, height = 0, bits_per_pixel = 0, row_padding = 0;
    std::vector<SUByte> data;
    bool filled = false;
};

struct MeshHelper : Object {
    Mesh mesh;
};

struct Model : Object {
    std::vector<std::unique_ptr<Object>> pool;  // owns every object of the model
    Entities* entities = nullptr;
    Camera* camera = nullptr;
    std::vector<Scene*> scenes;
    std::vector<Dictionary*> dictionaries;

    template <class T>
    T* make() {
        auto owned = std::make_unique<T>();
        T* raw = owned.get();
        pool.push_back(std::move(owned));
        return raw;
    }
};

// Reads the description in `path`. On failure gives the open result number
// (SU_ERROR_FILE_UNREADABLE, SU_ERROR_NOT_A_MODEL, SU_ERROR_MODEL_TOO_NEW or
// SU_ERROR_BAD_DESCRIPTION) and no model.
std::pair<std::unique_ptr<Model>, SUResult> read_description(const char* path);

}  // namespace kivoro::sketchup_sdk
