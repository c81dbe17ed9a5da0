// The C API of the stand-in SDK over the object graph of description.hpp.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "description.hpp"
#include "sketchup_sdk/standin.h"

using namespace kivoro::sketchup_sdk;

namespace {

// The open-object counts go up when a create or a point query makes an object and down in
// release(), so a count above zero at the end of a test means something was left unreleased. The
// count of initialize calls and the count of opens grow without ever going down.
std::atomic<size_t> g_initialize_calls{0}, g_models{0}, g_strings{0}, g_typed_values{0}, g_image_reps{0},
    g_mesh_helpers{0}, g_instance_paths{0}, g_models_opened{0};

// Handle pointers are stored as Object*, so they must be read back as Object* before the
// dynamic_cast; going from void* straight to T* could give a wrong address. The result is null
// both for a null handle and for an object of another kind, and callers look at ref.ptr to tell
// the two apart.
template <class T, class R>
T* as(R ref) {
    return dynamic_cast<T*>(static_cast<Object*>(ref.ptr));
}

// The parameter type does the work: a derived pointer is converted to Object* on the way in, which
// is the form as() expects inside the void*. A null object gives a null handle.
template <class R>
R ref_to(Object* o) {
    R r;
    r.ptr = o;
    return r;
}

}  // namespace

// The subject handle of a call: null, of another kind, or asked to fail.
#define SUBJECT(T, var, handle)                     \
    if (!(handle).ptr) return SU_ERROR_NULL_HANDLE; \
    T* var = as<T>(handle);                         \
    if (!var) return SU_ERROR_WRONG_KIND;           \
    if (var->fails_in(__func__)) return SU_ERROR_SIMULATED
// Like SUBJECT, this returns from the function that uses it, so it fits only functions returning
// SUResult. Put it before the first write to an output, so that a refused call leaves the caller's
// variables as they were.
#define NEED(out) \
    if (!(out)) return SU_ERROR_NULL_OUTPUT

namespace {

// Hands out handles to objects that stay with their owner; nothing is created, so the caller has
// nothing to release. A short buffer is not an error: with 5 objects and len 3, three handles are
// written and *count is 3.
template <class R, class T>
SUResult fill(const std::vector<T*>& src, size_t len, R out[], size_t* count) {
    NEED(count);
    // A null array is accepted together with len 0; the call then succeeds with a count of 0.
    if (len > 0 && !out) return SU_ERROR_NULL_OUTPUT;
    size_t n = std::min(len, src.size());
    for (size_t i = 0; i < n; ++i) out[i] = ref_to<R>(src[i]);
    *count = n;
    return SU_ERROR_NONE;
}

// Text getters end here. The caller must have made the string with SUStringCreate, and whatever it
// held before is replaced.
SUResult set_string(SUStringRef* out, const std::string& text) {
    NEED(out);
    auto* s = as<StringObject>(*out);
    // as() gave null for one of two reasons; a set pointer means the handle is of another kind.
    if (!s) return out->ptr ? SU_ERROR_WRONG_KIND : SU_ERROR_NULL_HANDLE;
    s->utf8 = text;
    return SU_ERROR_NONE;
}

// T is named by the caller and R follows from the argument. No request to fail is looked up here,
// because there is no object yet that could carry one.
template <class T, class R>
SUResult create(R* out, std::atomic<size_t>& counter) {
    NEED(out);
    // Overwriting a set handle would lose the object it points to, so the caller has to release it
    // first.
    if (out->ptr) return SU_ERROR_OUTPUT_NOT_NULL;
    // The cast to Object* before the pointer becomes void* must stay, since as() reads it back as
    // that type.
    out->ptr = static_cast<Object*>(new T());
    ++counter;
    return SU_ERROR_NONE;
}

// Counterpart of create(), also used for objects that other functions allocate. Kind is checked
// before anything is deleted, so a wrong handle leaves both the object and the counter untouched.
template <class T, class R>
SUResult release(R* handle, std::atomic<size_t>& counter) {
    NEED(handle);
    if (!handle->ptr) return SU_ERROR_NULL_HANDLE;
    T* obj = as<T>(*handle);
    if (!obj) return SU_ERROR_WRONG_KIND;
    delete obj;
    --counter;
    // Nulling the caller's variable makes a second release through it return SU_ERROR_NULL_HANDLE.
    // Other copies of the handle still hold the old address and must not be used again.
    handle->ptr = nullptr;
    return SU_ERROR_NONE;
}

// out = a * b + c, false when that does not fit in size_t.
bool times_plus(size_t a, size_t b, size_t c, size_t& out) {
    // The test divides instead of multiplying, so it cannot overflow itself. If the largest value
    // were 255, then a=80, b=3, c=20 would compare 80 with (255-20)/3 = 78 and refuse, and indeed
    // 80*3+20 is 260. With b zero the division is skipped and the result is c.
    if (b != 0 && a > (SIZE_MAX - c) / b) return false;
    out = a * b + c;
    return true;
}

// Builds a new list of pointers in stored order. The edges themselves are not copied, so handles
// made from the list outlive it.
std::vector<Edge*> edges_of(const Entities& es, bool standalone_only) {
    std::vector<Edge*> out;
    for (Edge* e : es.edges)
        if (!standalone_only || e->standalone) out.push_back(e);
    return out;
}

}  // namespace

extern "C" {

// The values are placed by position and must follow the field order of SUStandInCounts. Each
// counter is loaded on its own, so calls running on another thread may fall between two loads.
SUStandInCounts SUStandInGetCounts(void) {
    return {g_initialize_calls.load(), g_models.load(),       g_strings.load(),        g_typed_values.load(),
            g_image_reps.load(),       g_mesh_helpers.load(), g_instance_paths.load(), g_models_opened.load()};
}

// Counting is all that happens here; no function in the API below checks that this call was made.
void SUInitialize(void) { ++g_initialize_calls; }

SUResult SUModelCreateFromFileWithStatus(SUModelRef* model, const char* path, SUModelLoadStatus* status) {
    NEED(model);
    // Checked before the file is read, so a handle that is already set costs no work and keeps its
    // model.
    if (model->ptr) return SU_ERROR_OUTPUT_NOT_NULL;
    if (!path) return SU_ERROR_NULL_HANDLE;
    auto [m, result] = read_description(path);
    // The status may be null. It is also written when the open fails, and a failure other than a
    // too new model still gives SUModelLoadStatus_Success, so callers must decide on the returned
    // result.
    if (status) *status = result == SU_ERROR_MODEL_TOO_NEW ? SUModelLoadStatus_NewerVersion : SUModelLoadStatus_Success;
    if (result != SU_ERROR_NONE) return result;
    // Ownership passes from m to the caller's handle here, and from then on SUModelRelease is what
    // frees the model. On the error return above, m still owns whatever was read.
    model->ptr = static_cast<Object*>(m.release());
    ++g_models;
    ++g_models_opened;
    return SU_ERROR_NONE;
}

// Objects the caller created, such as strings or mesh helpers, are counted separately and still
// need their own release.
SUResult SUModelRelease(SUModelRef* model) { return release<Model>(model, g_models); }

SUResult SUStringCreate(SUStringRef* out) { return create<StringObject>(out, g_strings); }
SUResult SUStringRelease(SUStringRef* string) { return release<StringObject>(string, g_strings); }

SUResult SUStringGetUTF8Length(SUStringRef string, size_t* length) {
    SUBJECT(StringObject, s, string);
    NEED(length);
    *length = s->utf8.size();
    return SU_ERROR_NONE;
}

// For the text "hello", len 6 copies 5 bytes plus the zero byte and reports 6. With len 3 it
// copies "he" plus the zero byte, reports 3 and still succeeds. A full copy therefore needs a
// buffer of the length from SUStringGetUTF8Length plus one.
SUResult SUStringGetUTF8(SUStringRef string, size_t len, char out[], size_t* count) {
    SUBJECT(StringObject, s, string);
    NEED(count);
    // Without room for the zero byte nothing can be written, and len - 1 below would wrap round to
    // a huge number. The buffer may be null in this case.
    if (len == 0) {
        *count = 0;
        return SU_ERROR_NONE;
    }
    NEED(out);
    // One byte of the buffer is kept back for the terminator. The cut counts bytes, so a short
    // buffer can end in the middle of a multi-byte character.
    size_t n = std::min(len - 1, s->utf8.size());
    std::memcpy(out, s->utf8.data(), n);
    out[n] = '\0';
    *count = n + 1;
    return SU_ERROR_NONE;
}

// Model
SUResult SUModelGetEntities(SUModelRef model, SUEntitiesRef* entities) {
    SUBJECT(Model, m, model);
    NEED(entities);
    *entities = ref_to<SUEntitiesRef>(m->entities);
    return SU_ERROR_NONE;
}

SUResult SUModelGetCamera(SUModelRef model, SUCameraRef* camera) {
    SUBJECT(Model, m, model);
    NEED(camera);
    *camera = ref_to<SUCameraRef>(m->camera);
    return SU_ERROR_NONE;
}

// The count and SUModelGetScenes read the same list, so this number is the right len for fetching
// all scenes.
SUResult SUModelGetNumScenes(SUModelRef model, size_t* count) {
    SUBJECT(Model, m, model);
    NEED(count);
    *count = m->scenes.size();
    return SU_ERROR_NONE;
}

SUResult SUModelGetScenes(SUModelRef model, size_t len, SUSceneRef scenes[], size_t* count) {
    SUBJECT(Model, m, model);
    return fill(m->scenes, len, scenes, count);
}

SUResult SUModelGetAttributeDictionary(SUModelRef model, const char* name, SUAttributeDictionaryRef* dictionary) {
    SUBJECT(Model, m, model);
    NEED(dictionary);
    if (!name) return SU_ERROR_NULL_HANDLE;
    // The names are searched in stored order and the first match is returned. The comparison is
    // exact, including upper and lower case.
    for (Dictionary* d : m->dictionaries) {
        if (d->name == name) {
            *dictionary = ref_to<SUAttributeDictionaryRef>(d);
            return SU_ERROR_NONE;
        }
    }
    // *dictionary is not written on this path, so it is null afterwards only if the caller passed
    // it in null.
    return SU_ERROR_NO_DATA;
}

// Entities
#define LIST_PAIR(Num, Get, Ref, field)                                          \
    SUResult Num(SUEntitiesRef entities, size_t* count) {                        \
        SUBJECT(Entities, es, entities);                                         \
        NEED(count);                                                             \
        *count = es->field.size();                                               \
        return SU_ERROR_NONE;                                                    \
    }                                                                            \
    SUResult Get(SUEntitiesRef entities, size_t len, Ref out[], size_t* count) { \
        SUBJECT(Entities, es, entities);                                         \
        return fill(es->field, len, out, count);                                 \
    }
// Each line makes a count function and a list function over the same vector, so the count is a
// sufficient len for the list. __func__ inside the macro is the name of the generated function,
// which lets a description make either one fail by itself. Edges are written out below because
// they need a filter.
LIST_PAIR(SUEntitiesGetNumFaces, SUEntitiesGetFaces, SUFaceRef, faces)
LIST_PAIR(SUEntitiesGetNumGroups, SUEntitiesGetGroups, SUGroupRef, groups)
LIST_PAIR(SUEntitiesGetNumInstances, SUEntitiesGetInstances, SUComponentInstanceRef, instances)
LIST_PAIR(SUEntitiesGetNumDimensions, SUEntitiesGetDimensions, SUDimensionRef, dimensions)
#undef LIST_PAIR

SUResult SUEntitiesGetNumEdges(SUEntitiesRef entities, bool standalone_only, size_t* count) {
    // The count comes from the same filtered list that SUEntitiesGetEdges hands out. Pass the same
    // standalone_only to both calls, or the count will not fit the list.
    SUBJECT(Entities, es, entities);
    NEED(count);
    *count = edges_of(*es, standalone_only).size();
    return SU_ERROR_NONE;
}

SUResult SUEntitiesGetEdges(SUEntitiesRef entities, bool standalone_only, size_t len, SUEdgeRef edges[],
                            size_t* count) {
    SUBJECT(Entities, es, entities);
    // The temporary list lives until fill() returns, which is long enough because only the edge
    // pointers are taken from it.
    return fill(edges_of(*es, standalone_only), len, edges, count);
}

// Kind changes
#define KIND_CHANGE(fn, From, To, T) \
    To fn(From from) { return ref_to<To>(as<T>(from)); }
// The new handle keeps the same object address; only the handle type changes. These functions
// return no SUResult, so a null handle or a wrong kind shows up as a null result, and the next
// call made with that handle reports SU_ERROR_NULL_HANDLE.
KIND_CHANGE(SUFaceToDrawingElement, SUFaceRef, SUDrawingElementRef, Face)
KIND_CHANGE(SUEdgeToDrawingElement, SUEdgeRef, SUDrawingElementRef, Edge)
KIND_CHANGE(SUGroupToEntity, SUGroupRef, SUEntityRef, Group)
KIND_CHANGE(SUGroupToDrawingElement, SUGroupRef, SUDrawingElementRef, Group)
KIND_CHANGE(SUComponentInstanceToEntity, SUComponentInstanceRef, SUEntityRef, ComponentInstance)
KIND_CHANGE(SUComponentInstanceToDrawingElement, SUComponentInstanceRef, SUDrawingElementRef, ComponentInstance)
KIND_CHANGE(SUComponentDefinitionToEntity, SUComponentDefinitionRef, SUEntityRef, ComponentDefinition)
KIND_CHANGE(SUDimensionToEntity, SUDimensionRef, SUEntityRef, Dimension)
KIND_CHANGE(SUDimensionToDrawingElement, SUDimensionRef, SUDrawingElementRef, Dimension)
KIND_CHANGE(SULayerToEntity, SULayerRef, SUEntityRef, Layer)
KIND_CHANGE(SULayerFolderToEntity, SULayerFolderRef, SUEntityRef, LayerFolder)
#undef KIND_CHANGE

SUDimensionLinearRef SUDimensionLinearFromDimension(SUDimensionRef dimension) {
    // The type is tested here because linear and other dimensions share one class, which a cast
    // cannot tell apart. The linear getters below check only for a Dimension and rely on this
    // step.
    Dimension* d = as<Dimension>(dimension);
    return ref_to<SUDimensionLinearRef>(d && d->type == SUDimensionType_Linear ? d : nullptr);
}

// Entities and drawing elements
SUResult SUEntityGetPersistentID(SUEntityRef entity, int64_t* persistent_id) {
    // The cast is to a base class, so this one function serves the different kinds that are turned
    // into an SUEntityRef.
    SUBJECT(Entity, e, entity);
    NEED(persistent_id);
    *persistent_id = e->persistent_id;
    return SU_ERROR_NONE;
}

SUResult SUDrawingElementGetHidden(SUDrawingElementRef element, bool* hidden) {
    SUBJECT(DrawingElement, e, element);
    NEED(hidden);
    *hidden = e->hidden;
    return SU_ERROR_NONE;
}

// An element without a layer is a success with a null handle, so test the handle as well as the
// result. SUDrawingElementGetMaterial behaves the same way.
SUResult SUDrawingElementGetLayer(SUDrawingElementRef element, SULayerRef* layer) {
    SUBJECT(DrawingElement, e, element);
    NEED(layer);
    *layer = ref_to<SULayerRef>(e->layer);
    return SU_ERROR_NONE;
}

SUResult SUDrawingElementGetMaterial(SUDrawingElementRef element, SUMaterialRef* material) {
    SUBJECT(DrawingElement, e, element);
    NEED(material);
    *material = ref_to<SUMaterialRef>(e->material);
    return SU_ERROR_NONE;
}

// Scenes
SUResult SUSceneGetName(SUSceneRef scene, SUStringRef* name) {
    SUBJECT(Scene, s, scene);
    return set_string(name, s->name);
}

SUResult SUSceneGetUseCamera(SUSceneRef scene, bool* use_camera) {
    SUBJECT(Scene, s, scene);
    NEED(use_camera);
    *use_camera = s->use_camera;
    return SU_ERROR_NONE;
}

// The camera is handed out whatever use_camera says; a caller that wants to respect that flag must
// ask SUSceneGetUseCamera as well.
SUResult SUSceneGetCamera(SUSceneRef scene, SUCameraRef* camera) {
    SUBJECT(Scene, s, scene);
    NEED(camera);
    *camera = ref_to<SUCameraRef>(s->camera);
    return SU_ERROR_NONE;
}

SUResult SUSceneGetUseHiddenLayers(SUSceneRef scene, bool* use_hidden_layers) {
    SUBJECT(Scene, s, scene);
    NEED(use_hidden_layers);
    *use_hidden_layers = s->use_hidden_layers;
    return SU_ERROR_NONE;
}

// The list is reported whether or not the scene uses hidden layers; that flag comes from
// SUSceneGetUseHiddenLayers.
SUResult SUSceneGetNumLayers(SUSceneRef scene, size_t* count) {
    SUBJECT(Scene, s, scene);
    NEED(count);
    *count = s->layers.size();
    return SU_ERROR_NONE;
}

SUResult SUSceneGetLayers(SUSceneRef scene, size_t len, SULayerRef layers[], size_t* count) {
    SUBJECT(Scene, s, scene);
    return fill(s->layers, len, layers, count);
}

SUResult SUSceneGetNumLayerFolders(SUSceneRef scene, size_t* count) {
    SUBJECT(Scene, s, scene);
    NEED(count);
    *count = s->folders.size();
    return SU_ERROR_NONE;
}

SUResult SUSceneGetLayerFolders(SUSceneRef scene, size_t len, SULayerFolderRef folders[], size_t* count) {
    SUBJECT(Scene, s, scene);
    return fill(s->folders, len, folders, count);
}

// Both handles are subjects of the call, so either the scene or the element can be asked to fail
// it. The scene is checked first.
SUResult SUSceneGetDrawingElementHidden(SUSceneRef scene, SUDrawingElementRef element, bool* hidden) {
    SUBJECT(Scene, s, scene);
    SUBJECT(DrawingElement, e, element);
    NEED(hidden);
    // A scene's own entry overrides the element's flag, and a hidden entry wins over a shown one.
    // An element with hidden set to true and scene A in shown_in is visible in A, but hidden in a
    // scene that has no entry for it.
    if (e->hidden_in.count(s)) *hidden = true;
    else if (e->shown_in.count(s)) *hidden = false;
    else *hidden = e->hidden;
    return SU_ERROR_NONE;
}

// Cameras
SUResult SUCameraGetOrientation(SUCameraRef camera, SUPoint3D* eye, SUPoint3D* target, SUVector3D* up) {
    SUBJECT(Camera, c, camera);
    // The three outputs are checked before the first is written, so the caller gets either a whole
    // orientation or none.
    NEED(eye);
    NEED(target);
    NEED(up);
    *eye = c->eye;
    *target = c->target;
    *up = c->up;
    return SU_ERROR_NONE;
}

SUResult SUCameraGetPerspective(SUCameraRef camera, bool* perspective) {
    SUBJECT(Camera, c, camera);
    NEED(perspective);
    *perspective = c->perspective;
    return SU_ERROR_NONE;
}

SUResult SUCameraGetPerspectiveFrustumFOV(SUCameraRef camera, double* fov) {
    SUBJECT(Camera, c, camera);
    NEED(fov);
    // A field of view exists only for a perspective camera. Ask SUCameraGetPerspective first to
    // learn which of the two frustum queries will answer.
    if (!c->perspective) return SU_ERROR_NO_DATA;
    *fov = c->fov;
    return SU_ERROR_NONE;
}

SUResult SUCameraGetOrthographicFrustumHeight(SUCameraRef camera, double* height) {
    SUBJECT(Camera, c, camera);
    NEED(height);
    // Mirror of the field of view query: exactly one of the two gives a value for a given camera.
    if (c->perspective) return SU_ERROR_NO_DATA;
    *height = c->ortho_height;
    return SU_ERROR_NONE;
}

// Groups and components
SUResult SUGroupGetName(SUGroupRef group, SUStringRef* name) {
    SUBJECT(Group, g, group);
    return set_string(name, g->name);
}

SUResult SUGroupGetTransform(SUGroupRef group, SUTransformation* transform) {
    SUBJECT(Group, g, group);
    NEED(transform);
    *transform = g->transform;
    return SU_ERROR_NONE;
}

// A group gives its collection directly, whereas a component instance leads to its collection
// through its definition.
SUResult SUGroupGetEntities(SUGroupRef group, SUEntitiesRef* entities) {
    SUBJECT(Group, g, group);
    NEED(entities);
    *entities = ref_to<SUEntitiesRef>(g->entities);
    return SU_ERROR_NONE;
}

// This is the name of the instance itself; the name of its definition is a separate text, read
// through SUComponentDefinitionGetName.
SUResult SUComponentInstanceGetName(SUComponentInstanceRef instance, SUStringRef* name) {
    SUBJECT(ComponentInstance, i, instance);
    return set_string(name, i->name);
}

SUResult SUComponentInstanceGetTransform(SUComponentInstanceRef instance, SUTransformation* transform) {
    SUBJECT(ComponentInstance, i, instance);
    NEED(transform);
    *transform = i->transform;
    return SU_ERROR_NONE;
}

SUResult SUComponentInstanceGetDefinition(SUComponentInstanceRef instance, SUComponentDefinitionRef* definition) {
    SUBJECT(ComponentInstance, i, instance);
    NEED(definition);
    *definition = ref_to<SUComponentDefinitionRef>(i->definition);
    return SU_ERROR_NONE;
}

SUResult SUComponentDefinitionGetName(SUComponentDefinitionRef definition, SUStringRef* name) {
    SUBJECT(ComponentDefinition, d, definition);
    return set_string(name, d->name);
}

SUResult SUComponentDefinitionGetEntities(SUComponentDefinitionRef definition, SUEntitiesRef* entities) {
    SUBJECT(ComponentDefinition, d, definition);
    NEED(entities);
    *entities = ref_to<SUEntitiesRef>(d->entities);
    return SU_ERROR_NONE;
}

// Layers and folders
SUResult SULayerGetName(SULayerRef layer, SUStringRef* name) {
    SUBJECT(Layer, l, layer);
    return set_string(name, l->name);
}

SUResult SULayerGetMaterial(SULayerRef layer, SUMaterialRef* material) {
    SUBJECT(Layer, l, layer);
    NEED(material);
    *material = ref_to<SUMaterialRef>(l->material);
    return SU_ERROR_NONE;
}

// Only the layer's own flag. Whether a folder above it is hidden must be found by following
// SULayerGetParentLayerFolder and then SULayerFolderGetParentLayerFolder until the handle is null.
SUResult SULayerGetVisibility(SULayerRef layer, bool* visible) {
    SUBJECT(Layer, l, layer);
    NEED(visible);
    *visible = l->visible;
    return SU_ERROR_NONE;
}

// Each layer stores one behaviour, and both outputs receive it, so they are equal here. Both
// pointers are required even when the caller wants one value.
SUResult SULayerGetSceneBehavior(SULayerRef layer, SULayerSceneBehavior* in_scenes,
                                 SULayerSceneBehavior* in_new_scenes) {
    SUBJECT(Layer, l, layer);
    NEED(in_scenes);
    NEED(in_new_scenes);
    *in_scenes = l->behavior;
    *in_new_scenes = l->behavior;
    return SU_ERROR_NONE;
}

SUResult SULayerGetParentLayerFolder(SULayerRef layer, SULayerFolderRef* folder) {
    SUBJECT(Layer, l, layer);
    NEED(folder);
    *folder = ref_to<SULayerFolderRef>(l->folder);
    return SU_ERROR_NONE;
}

SUResult SULayerFolderGetVisibility(SULayerFolderRef folder, bool* visible) {
    SUBJECT(LayerFolder, f, folder);
    NEED(visible);
    *visible = f->visible;
    return SU_ERROR_NONE;
}

SUResult SULayerFolderGetParentLayerFolder(SULayerFolderRef folder, SULayerFolderRef* parent) {
    SUBJECT(LayerFolder, f, folder);
    NEED(parent);
    *parent = ref_to<SULayerFolderRef>(f->parent);
    return SU_ERROR_NONE;
}

// Faces, materials, textures
SUResult SUFaceGetFrontMaterial(SUFaceRef face, SUMaterialRef* material) {
    SUBJECT(Face, f, face);
    NEED(material);
    // Unlike a layer's or drawing element's missing material, a missing front material is an error
    // result, and *material keeps its old value. The material that SUDrawingElementGetMaterial
    // gives for a face is a different field.
    if (!f->front) return SU_ERROR_NO_DATA;
    *material = ref_to<SUMaterialRef>(f->front);
    return SU_ERROR_NONE;
}

SUResult SUMaterialGetName(SUMaterialRef material, SUStringRef* name) {
    SUBJECT(Material, m, material);
    return set_string(name, m->name);
}

SUResult SUMaterialGetColor(SUMaterialRef material, SUColor* color) {
    SUBJECT(Material, m, material);
    NEED(color);
    *color = m->color;
    return SU_ERROR_NONE;
}

// Opacity is stored apart from the alpha byte in the colour, and neither getter combines the two.
SUResult SUMaterialGetOpacity(SUMaterialRef material, double* opacity) {
    SUBJECT(Material, m, material);
    NEED(opacity);
    *opacity = m->opacity;
    return SU_ERROR_NONE;
}

SUResult SUMaterialGetTexture(SUMaterialRef material, SUTextureRef* texture) {
    SUBJECT(Material, m, material);
    NEED(texture);
    if (!m->texture) return SU_ERROR_NO_DATA;
    *texture = ref_to<SUTextureRef>(m->texture);
    return SU_ERROR_NONE;
}

SUResult SUTextureGetDimensions(SUTextureRef texture, size_t* width, size_t* height, double* s_scale, double* t_scale) {
    SUBJECT(Texture, t, texture);
    NEED(width);
    NEED(height);
    NEED(s_scale);
    NEED(t_scale);
    *width = t->width;
    *height = t->height;
    *s_scale = t->s_scale;
    *t_scale = t->t_scale;
    return SU_ERROR_NONE;
}

// Image representations
SUResult SUImageRepCreate(SUImageRepRef* image) { return create<ImageRep>(image, g_image_reps); }
SUResult SUImageRepRelease(SUImageRepRef* image) { return release<ImageRep>(image, g_image_reps); }

SUResult SUTextureGetImageRep(SUTextureRef texture, SUImageRepRef* image) {
    SUBJECT(Texture, t, texture);
    NEED(image);
    auto* rep = as<ImageRep>(*image);
    // The image must come from SUImageRepCreate; this call fills it and does not allocate it.
    if (!rep) return image->ptr ? SU_ERROR_WRONG_KIND : SU_ERROR_NULL_HANDLE;
    rep->fails = t->fails;  // failures asked of the texture's image carry over
    rep->width = t->width;
    rep->height = t->height;
    rep->bits_per_pixel = t->bits_per_pixel;
    rep->row_padding = t->row_padding;
    // The bytes are copied, so converting the image later leaves the texture as it was, and the
    // same texture can fill another image.
    rep->data = t->data;
    // Until this is set, the size, data and conversion calls on the image return SU_ERROR_NO_DATA.
    rep->filled = true;
    return SU_ERROR_NONE;
}

// Widens each pixel from 3 bytes to 4. Any depth other than 32 is read as 3 bytes per pixel.
SUResult SUImageRepConvertTo32BitsPerPixel(SUImageRepRef image) {
    SUBJECT(ImageRep, rep, image);
    if (!rep->filled) return SU_ERROR_NO_DATA;
    if (rep->bits_per_pixel == 32) return SU_ERROR_NONE;
    size_t in_stride = 0, out_stride = 0, in_size = 0, out_size = 0;
    // Row padding stays the same size in both layouts. For 2 by 2 pixels with padding 2, the rows
    // take 2*3+2 = 8 and 2*4+2 = 10 bytes, and the images 16 and 20. The checks stop at the first
    // size that does not fit.
    const bool sizes_fit = times_plus(rep->width, 3, rep->row_padding, in_stride) &&
                           times_plus(rep->width, 4, rep->row_padding, out_stride) &&
                           times_plus(in_stride, rep->height, 0, in_size) &&
                           times_plus(out_stride, rep->height, 0, out_size);
    // An image with fewer bytes than its size needs keeps them as they are.
    if (!sizes_fit || rep->data.size() < in_size) {
        // Only the depth changes here, so the data can be smaller than width, height and 32 bits
        // suggest. A caller must compare the size from SUImageRepGetDataSize with what it expects
        // before it indexes pixels.
        rep->bits_per_pixel = 32;
        return SU_ERROR_NONE;
    }
    // Starting from zeros gives the padding bytes a fixed value; those of the input are not
    // carried over.
    std::vector<SUByte> out(out_size, 0);
    for (size_t r = 0; r < rep->height; ++r) {
        for (size_t x = 0; x < rep->width; ++x) {
            // With the 2 by 2 image above, the pixel at row 1, column 1 is read from byte 8+3 = 11
            // and written to byte 10+4 = 14.
            size_t i = r * in_stride + 3 * x;
            size_t o = r * out_stride + 4 * x;
            out[o] = rep->data[i];
            out[o + 1] = rep->data[i + 1];
            out[o + 2] = rep->data[i + 2];
            // The source has no alpha, so each pixel becomes fully opaque.
            out[o + 3] = 255;
        }
    }
    rep->data = std::move(out);
    rep->bits_per_pixel = 32;
    return SU_ERROR_NONE;
}

SUResult SUImageRepGetPixelDimensions(SUImageRepRef image, size_t* width, size_t* height) {
    SUBJECT(ImageRep, rep, image);
    NEED(width);
    NEED(height);
    if (!rep->filled) return SU_ERROR_NO_DATA;
    *width = rep->width;
    *height = rep->height;
    return SU_ERROR_NONE;
}

SUResult SUImageRepGetDataSize(SUImageRepRef image, size_t* data_size, size_t* bits_per_pixel) {
    SUBJECT(ImageRep, rep, image);
    NEED(data_size);
    NEED(bits_per_pixel);
    if (!rep->filled) return SU_ERROR_NO_DATA;
    *data_size = rep->data.size();
    *bits_per_pixel = rep->bits_per_pixel;
    return SU_ERROR_NONE;
}

// Needed to find the start of a row: after conversion a row of 2 pixels with padding 2 takes 10
// bytes, not 8.
SUResult SUImageRepGetRowPadding(SUImageRepRef image, size_t* padding) {
    SUBJECT(ImageRep, rep, image);
    NEED(padding);
    *padding = rep->row_padding;
    return SU_ERROR_NONE;
}

SUResult SUImageRepGetData(SUImageRepRef image, size_t data_size, SUByte data[]) {
    SUBJECT(ImageRep, rep, image);
    NEED(data);
    if (!rep->filled) return SU_ERROR_NO_DATA;
    // The whole image is copied or nothing is. A larger buffer is fine and its tail is left
    // untouched; the size to pass comes from SUImageRepGetDataSize, asked after any conversion.
    if (data_size < rep->data.size()) return SU_ERROR_BUFFER_TOO_SMALL;
    std::copy(rep->data.begin(), rep->data.end(), data);
    return SU_ERROR_NONE;
}

// Mesh helper
SUResult SUMeshHelperCreate(SUMeshHelperRef* mesh, SUFaceRef face) {
    // The subject is the face, because the helper does not exist yet; a request to fail this call
    // is therefore looked up on the face.
    SUBJECT(Face, f, face);
    NEED(mesh);
    if (mesh->ptr) return SU_ERROR_OUTPUT_NOT_NULL;
    auto* helper = new MeshHelper();
    // The helper gets its own copy of the triangulation, so its getters do not go back to the
    // face.
    helper->mesh = f->mesh;
    helper->fails = f->fails;  // so a face can ask its triangulation calls to fail
    // This does the work of create() by hand because the helper must be filled from the face; the
    // counter has to go up here for SUMeshHelperRelease to balance it.
    mesh->ptr = static_cast<Object*>(helper);
    ++g_mesh_helpers;
    return SU_ERROR_NONE;
}

SUResult SUMeshHelperRelease(SUMeshHelperRef* mesh) { return release<MeshHelper>(mesh, g_mesh_helpers); }

SUResult SUMeshHelperGetNumVertices(SUMeshHelperRef mesh, size_t* count) {
    SUBJECT(MeshHelper, m, mesh);
    NEED(count);
    *count = m->mesh.vertices.size();
    return SU_ERROR_NONE;
}

SUResult SUMeshHelperGetNumTriangles(SUMeshHelperRef mesh, size_t* count) {
    SUBJECT(MeshHelper, m, mesh);
    // Three indices make one triangle, so the index list needs three times this count: 12 indices
    // are 4 triangles.
    NEED(count);
    *count = m->mesh.indices.size() / 3;
    return SU_ERROR_NONE;
}

}  // extern "C"

namespace {
// Does for plain values what fill() does for handles, with the same rules for len and count. The
// extern "C" block is closed before it because a template cannot have C linkage.
template <class T>
SUResult copy_out(const std::vector<T>& src, size_t len, T out[], size_t* count) {
    NEED(count);
    if (len > 0 && !out) return SU_ERROR_NULL_OUTPUT;
    size_t n = std::min(len, src.size());
    std::copy(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(n), out);
    *count = n;
    return SU_ERROR_NONE;
}
}  // namespace

extern "C" {

SUResult SUMeshHelperGetVertices(SUMeshHelperRef mesh, size_t len, SUPoint3D vertices[], size_t* count) {
    SUBJECT(MeshHelper, m, mesh);
    return copy_out(m->mesh.vertices, len, vertices, count);
}

// Vertices, normals and texture coordinates are separate lists, each clipped to its own length.
// Compare the reported counts before using one index across them.
SUResult SUMeshHelperGetNormals(SUMeshHelperRef mesh, size_t len, SUVector3D normals[], size_t* count) {
    SUBJECT(MeshHelper, m, mesh);
    return copy_out(m->mesh.normals, len, normals, count);
}

SUResult SUMeshHelperGetFrontSTQCoords(SUMeshHelperRef mesh, size_t len, SUPoint3D stq[], size_t* count) {
    SUBJECT(MeshHelper, m, mesh);
    return copy_out(m->mesh.stq, len, stq, count);
}

// The len counts single indices, not triangles, so pass three times the number from
// SUMeshHelperGetNumTriangles.
SUResult SUMeshHelperGetVertexIndices(SUMeshHelperRef mesh, size_t len, size_t indices[], size_t* count) {
    SUBJECT(MeshHelper, m, mesh);
    return copy_out(m->mesh.indices, len, indices, count);
}

// Edges
SUResult SUEdgeGetSoft(SUEdgeRef edge, bool* soft) {
    SUBJECT(Edge, e, edge);
    NEED(soft);
    *soft = e->soft;
    return SU_ERROR_NONE;
}

SUResult SUEdgeGetSmooth(SUEdgeRef edge, bool* smooth) {
    SUBJECT(Edge, e, edge);
    NEED(smooth);
    *smooth = e->smooth;
    return SU_ERROR_NONE;
}

SUResult SUEdgeGetStartVertex(SUEdgeRef edge, SUVertexRef* vertex) {
    SUBJECT(Edge, e, edge);
    // The handle points at a vertex held inside the edge itself. Two edges that meet at one point
    // therefore give different vertex handles, so compare positions to find shared corners.
    NEED(vertex);
    *vertex = ref_to<SUVertexRef>(&e->start);
    return SU_ERROR_NONE;
}

SUResult SUEdgeGetEndVertex(SUEdgeRef edge, SUVertexRef* vertex) {
    SUBJECT(Edge, e, edge);
    NEED(vertex);
    *vertex = ref_to<SUVertexRef>(&e->end);
    return SU_ERROR_NONE;
}

SUResult SUVertexGetPosition(SUVertexRef vertex, SUPoint3D* position) {
    SUBJECT(Vertex, v, vertex);
    NEED(position);
    *position = v->position;
    return SU_ERROR_NONE;
}

// Dimensions
SUResult SUDimensionGetType(SUDimensionRef dimension, SUDimensionType* type) {
    SUBJECT(Dimension, d, dimension);
    NEED(type);
    *type = d->type;
    return SU_ERROR_NONE;
}

}  // extern "C"

namespace {
// Shared by the start and end queries. Each query of an attached point allocates a new path, so
// asking for both ends of a dimension attached at both gives two paths to release.
SUResult dimension_point(const SUPoint3D& p, bool attached, SUPoint3D* point, SUInstancePathRef* path) {
    NEED(point);
    NEED(path);
    *point = p;
    // The old value is overwritten without being looked at, so a path from an earlier query must
    // be released before its variable is used again. An unattached point leaves the null in place.
    path->ptr = nullptr;
    if (attached) {
        path->ptr = static_cast<Object*>(new InstancePath());
        ++g_instance_paths;
    }
    return SU_ERROR_NONE;
}
}  // namespace

extern "C" {

SUResult SUDimensionLinearGetStartPoint(SUDimensionLinearRef dimension, SUPoint3D* point, SUInstancePathRef* path) {
    SUBJECT(Dimension, d, dimension);
    return dimension_point(d->start, d->start_attached, point, path);
}

SUResult SUDimensionLinearGetEndPoint(SUDimensionLinearRef dimension, SUPoint3D* point, SUInstancePathRef* path) {
    SUBJECT(Dimension, d, dimension);
    return dimension_point(d->end, d->end_attached, point, path);
}

SUResult SUDimensionLinearGetXAxis(SUDimensionLinearRef dimension, SUVector3D* axis) {
    SUBJECT(Dimension, d, dimension);
    NEED(axis);
    *axis = d->x_axis;
    return SU_ERROR_NONE;
}

SUResult SUDimensionLinearGetNormal(SUDimensionLinearRef dimension, SUVector3D* normal) {
    SUBJECT(Dimension, d, dimension);
    NEED(normal);
    *normal = d->normal;
    return SU_ERROR_NONE;
}

SUResult SUDimensionLinearGetTextPosition(SUDimensionLinearRef dimension, SUPoint3D* position) {
    SUBJECT(Dimension, d, dimension);
    NEED(position);
    // The text position is optional. Without one the output is left alone and the caller has to
    // choose a place itself.
    if (!d->text_position) return SU_ERROR_NO_DATA;
    *position = *d->text_position;
    return SU_ERROR_NONE;
}

// Releasing a null path returns SU_ERROR_NULL_HANDLE, so test the path after a point query before
// calling this.
SUResult SUInstancePathRelease(SUInstancePathRef* path) { return release<InstancePath>(path, g_instance_paths); }

// Attribute dictionaries
SUResult SUEntityGetNumAttributeDictionaries(SUEntityRef entity, size_t* count) {
    // This covers objects seen as entities; a model's own dictionaries are looked up by name
    // through SUModelGetAttributeDictionary.
    SUBJECT(Entity, e, entity);
    NEED(count);
    *count = e->dictionaries.size();
    return SU_ERROR_NONE;
}

SUResult SUEntityGetAttributeDictionaries(SUEntityRef entity, size_t len, SUAttributeDictionaryRef dictionaries[],
                                          size_t* count) {
    SUBJECT(Entity, e, entity);
    return fill(e->dictionaries, len, dictionaries, count);
}

SUResult SUAttributeDictionaryGetName(SUAttributeDictionaryRef dictionary, SUStringRef* name) {
    SUBJECT(Dictionary, d, dictionary);
    return set_string(name, d->name);
}

SUResult SUAttributeDictionaryGetNumKeys(SUAttributeDictionaryRef dictionary, size_t* count) {
    SUBJECT(Dictionary, d, dictionary);
    NEED(count);
    *count = d->entries.size();
    return SU_ERROR_NONE;
}

SUResult SUAttributeDictionaryGetKeys(SUAttributeDictionaryRef dictionary, size_t len, SUStringRef keys[],
                                      size_t* count) {
    SUBJECT(Dictionary, d, dictionary);
    NEED(count);
    // The array must hold at least min(len, number of keys) strings already made with
    // SUStringCreate, since set_string() fills them and creates none.
    if (len > 0 && !keys) return SU_ERROR_NULL_OUTPUT;
    size_t n = std::min(len, d->entries.size());
    for (size_t i = 0; i < n; ++i) {
        SUResult r = set_string(&keys[i], d->entries[i].first);
        // An unusable string stops the list part way: if keys[2] is null, the first two strings
        // are already filled, *count is not written and the error is returned.
        if (r != SU_ERROR_NONE) return r;
    }
    *count = n;
    return SU_ERROR_NONE;
}

SUResult SUAttributeDictionaryGetValue(SUAttributeDictionaryRef dictionary, const char* key, SUTypedValueRef* value) {
    SUBJECT(Dictionary, d, dictionary);
    NEED(value);
    if (!key) return SU_ERROR_NULL_HANDLE;
    // The caller supplies the typed value to be filled and keeps ownership of it, so it still
    // needs SUTypedValueRelease afterwards.
    auto* out = as<TypedValue>(*value);
    if (!out) return value->ptr ? SU_ERROR_WRONG_KIND : SU_ERROR_NULL_HANDLE;
    for (const auto& [k, v] : d->entries) {
        // Keys compare as zero-terminated texts, as the caller hands them over.
        if (std::strcmp(k.c_str(), key) == 0) {
            // This second check is on the stored value, so a description can make one key fail
            // while the others in the same dictionary still answer.
            if (v->fails_in(__func__)) return SU_ERROR_SIMULATED;
            out->assign(*v);
            return SU_ERROR_NONE;
        }
    }
    // The caller's typed value keeps its former content when the key is absent, so look at the
    // result before reading it.
    return SU_ERROR_NO_DATA;
}

// Typed values
SUResult SUTypedValueCreate(SUTypedValueRef* value) { return create<TypedValue>(value, g_typed_values); }
SUResult SUTypedValueRelease(SUTypedValueRef* value) { return release<TypedValue>(value, g_typed_values); }

SUResult SUTypedValueGetType(SUTypedValueRef value, SUTypedValueType* type) {
    SUBJECT(TypedValue, v, value);
    NEED(type);
    *type = v->type;
    return SU_ERROR_NONE;
}

// The stored type must match exactly and no getter converts: SUTypedValueGetDouble on an Int32
// value returns SU_ERROR_TYPE_MISMATCH. Call SUTypedValueGetType first to pick the getter.
#define TYPED_GETTER(fn, Type, Tag, expr)                  \
    SUResult fn(SUTypedValueRef value, Type* out) {        \
        SUBJECT(TypedValue, v, value);                     \
        NEED(out);                                         \
        if (v->type != Tag) return SU_ERROR_TYPE_MISMATCH; \
        *out = expr;                                       \
        return SU_ERROR_NONE;                              \
    }
// The whole-number kinds and the boolean share one integer field, and the two floating kinds share
// one number field; the tag decides which reading is allowed, and the cast narrows the value to
// the output type.
TYPED_GETTER(SUTypedValueGetByte, SUByte, SUTypedValueType_Byte, static_cast<SUByte>(v->integer))
TYPED_GETTER(SUTypedValueGetInt16, int16_t, SUTypedValueType_Short, static_cast<int16_t>(v->integer))
TYPED_GETTER(SUTypedValueGetInt32, int32_t, SUTypedValueType_Int32, static_cast<int32_t>(v->integer))
TYPED_GETTER(SUTypedValueGetFloat, float, SUTypedValueType_Float, static_cast<float>(v->number))
TYPED_GETTER(SUTypedValueGetDouble, double, SUTypedValueType_Double, v->number)
TYPED_GETTER(SUTypedValueGetBool, bool, SUTypedValueType_Bool, v->integer != 0)
#undef TYPED_GETTER

SUResult SUTypedValueGetString(SUTypedValueRef value, SUStringRef* string_value) {
    SUBJECT(TypedValue, v, value);
    // The type is tested before the string handle, so a value of another type reports a mismatch
    // even if the string is null.
    if (v->type != SUTypedValueType_String) return SU_ERROR_TYPE_MISMATCH;
    return set_string(string_value, v->text);
}

SUResult SUTypedValueGetVector3d(SUTypedValueRef value, double vector3d_value[3]) {
    SUBJECT(TypedValue, v, value);
    NEED(vector3d_value);
    if (v->type != SUTypedValueType_Vector3D) return SU_ERROR_TYPE_MISMATCH;
    // The output is a plain pointer to the caller's array, which must have room for three doubles.
    for (int i = 0; i < 3; ++i) vector3d_value[i] = v->vector[i];
    return SU_ERROR_NONE;
}

SUResult SUTypedValueGetNumArrayItems(SUTypedValueRef value, size_t* count) {
    SUBJECT(TypedValue, v, value);
    NEED(count);
    // An empty array succeeds with a count of 0, while a value that is not an array is a mismatch.
    if (v->type != SUTypedValueType_Array) return SU_ERROR_TYPE_MISMATCH;
    *count = v->items.size();
    return SU_ERROR_NONE;
}

SUResult SUTypedValueGetArrayItems(SUTypedValueRef value, size_t len, SUTypedValueRef values[], size_t* count) {
    SUBJECT(TypedValue, v, value);
    NEED(count);
    if (v->type != SUTypedValueType_Array) return SU_ERROR_TYPE_MISMATCH;
    if (len > 0 && !values) return SU_ERROR_NULL_OUTPUT;
    size_t n = std::min(len, v->items.size());
    // These handles point at items the array still owns. They must not go to SUTypedValueRelease,
    // which would delete an item its array also deletes, and they end when the array value is
    // released. An item may itself be an array and can be read by the same calls.
    for (size_t i = 0; i < n; ++i) values[i] = ref_to<SUTypedValueRef>(v->items[i].get());
    *count = n;
    return SU_ERROR_NONE;
}

}  // extern "C"
