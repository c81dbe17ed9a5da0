/* The SketchUp C API as Calvorin Kivoro uses it: every SU function the model
 * reader calls, with its handle kinds, result numbers and ownership rules.
 *
 * On this machine the functions are served by kivoro-sketchup-sdk, a stand-in
 * that reads model descriptions of ours (see platform/sketchup-sdk/README.md);
 * a Windows build links the vendor's SketchUpAPI library in its place.
 *
 * Conventions
 * - Every function returns an SUResult; SU_ERROR_NONE (0) is success. Out-values
 *   are written only on success.
 * - Handles are small structs around a pointer; a handle whose pointer is null
 *   is "null" (SUIsInvalid). Handles reached from a model belong to the model
 *   and stay valid until SUModelRelease. The caller creates and releases only:
 *   models, strings, typed values, image representations, mesh helpers and the
 *   instance paths handed out by the linear-dimension point queries.
 * - Create functions want a null handle to fill; release functions null it.
 * - Lengths are inches; transformations are 16 doubles in column order
 *   (0..2 x axis, 4..6 y axis, 8..10 z axis, 12..14 translation).
 * - Lists: SU...GetNum... gives a count; SU...Get... fills up to `len` handles
 *   and reports how many it wrote.
 * - Threads: one thread at a time in the whole API; the model reader makes
 *   every call under its one SDK lock.
 */
#ifndef KIVORO_SKETCHUP_SDK_SKETCHUP_API_H
#define KIVORO_SKETCHUP_SDK_SKETCHUP_API_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum SUResult {
    SU_ERROR_NONE = 0,
    SU_ERROR_NULL_HANDLE = 1,     /* a null handle where one is needed */
    SU_ERROR_WRONG_KIND = 2,      /* a handle of another kind */
    SU_ERROR_NULL_OUTPUT = 3,     /* a null out-pointer */
    SU_ERROR_OUTPUT_NOT_NULL = 4, /* a create call given a handle that is set */
    SU_ERROR_FILE_UNREADABLE = 5, /* the file could not be read */
    SU_ERROR_NO_DATA = 6,         /* the asked-for thing is not there */
    SU_ERROR_BUFFER_TOO_SMALL = 7,
    SU_ERROR_BAD_DESCRIPTION = 8, /* a model description with a structural fault */
    SU_ERROR_TYPE_MISMATCH = 9,   /* a typed value of another type */
    SU_ERROR_UNSUPPORTED = 10,
    SU_ERROR_SIMULATED = 11,     /* a failure the description asked for */
    SU_ERROR_NOT_A_MODEL = 12,   /* not a valid SketchUp model */
    SU_ERROR_MODEL_TOO_NEW = 13, /* saved by a newer SketchUp than supported */
    SU_ERROR_OUT_OF_MEMORY = 14  /* the model needs more memory than there is */
} SUResult;

typedef uint8_t SUByte;

#define SU_DECLARE_REF(name) \
    typedef struct name {    \
        void* ptr;           \
    } name
SU_DECLARE_REF(SUModelRef);
SU_DECLARE_REF(SUStringRef);
SU_DECLARE_REF(SUEntitiesRef);
SU_DECLARE_REF(SUEntityRef);
SU_DECLARE_REF(SUDrawingElementRef);
SU_DECLARE_REF(SUFaceRef);
SU_DECLARE_REF(SUEdgeRef);
SU_DECLARE_REF(SUVertexRef);
SU_DECLARE_REF(SUGroupRef);
SU_DECLARE_REF(SUComponentDefinitionRef);
SU_DECLARE_REF(SUComponentInstanceRef);
SU_DECLARE_REF(SULayerRef);
SU_DECLARE_REF(SULayerFolderRef);
SU_DECLARE_REF(SUSceneRef);
SU_DECLARE_REF(SUCameraRef);
SU_DECLARE_REF(SUMaterialRef);
SU_DECLARE_REF(SUTextureRef);
SU_DECLARE_REF(SUImageRepRef);
SU_DECLARE_REF(SUMeshHelperRef);
SU_DECLARE_REF(SUDimensionRef);
SU_DECLARE_REF(SUDimensionLinearRef);
SU_DECLARE_REF(SUInstancePathRef);
SU_DECLARE_REF(SUAttributeDictionaryRef);
SU_DECLARE_REF(SUTypedValueRef);
#undef SU_DECLARE_REF

#define SU_INVALID \
    { 0 }
#define SUIsInvalid(ref) ((ref).ptr == 0)
#define SUIsValid(ref) ((ref).ptr != 0)
#define SUSetInvalid(ref) ((ref).ptr = 0)

typedef struct SUPoint3D {
    double x, y, z;
} SUPoint3D;
typedef struct SUVector3D {
    double x, y, z;
} SUVector3D;
typedef struct SUTransformation {
    double values[16];
} SUTransformation;
typedef struct SUColor {
    SUByte red, green, blue, alpha;
} SUColor;

/* Status of an open beside its result number; the reader decides on the result. */
typedef enum SUModelLoadStatus { SUModelLoadStatus_Success = 0, SUModelLoadStatus_NewerVersion = 1 } SUModelLoadStatus;

typedef enum SUDimensionType {
    SUDimensionType_Invalid = 0,
    SUDimensionType_Linear = 1,
    SUDimensionType_Radial = 2
} SUDimensionType;

/* A layer's behaviour in scenes: shown unless a scene lists it, or the reverse. */
typedef enum SULayerSceneBehavior {
    SULayerSceneBehavior_ShownByDefault = 0,
    SULayerSceneBehavior_HiddenByDefault = 1
} SULayerSceneBehavior;

typedef enum SUTypedValueType {
    SUTypedValueType_Empty = 0,
    SUTypedValueType_Byte = 1,
    SUTypedValueType_Short = 2,
    SUTypedValueType_Int32 = 3,
    SUTypedValueType_Float = 4,
    SUTypedValueType_Double = 5,
    SUTypedValueType_Bool = 6,
    SUTypedValueType_Color = 7,
    SUTypedValueType_Time = 8,
    SUTypedValueType_String = 9,
    SUTypedValueType_Vector3D = 10,
    SUTypedValueType_Array = 11
} SUTypedValueType;

/* Life cycle. SUInitialize once per process; a model lives from a successful
 * open until SUModelRelease. The path is zero-terminated UTF-8. */
void SUInitialize(void);
SUResult SUModelCreateFromFileWithStatus(SUModelRef* model, const char* path, SUModelLoadStatus* status);
SUResult SUModelRelease(SUModelRef* model);

/* Strings: created empty, filled by getters, released by the caller.
 * Length in bytes without the terminator; GetUTF8 writes at most len - 1 bytes
 * and a zero byte, and counts the zero byte among the bytes written. */
SUResult SUStringCreate(SUStringRef* out);
SUResult SUStringRelease(SUStringRef* string);
SUResult SUStringGetUTF8Length(SUStringRef string, size_t* length);
SUResult SUStringGetUTF8(SUStringRef string, size_t len, char out[], size_t* count);

/* Model. A missing dictionary gives SU_ERROR_NO_DATA and leaves *dictionary null. */
SUResult SUModelGetEntities(SUModelRef model, SUEntitiesRef* entities);
SUResult SUModelGetCamera(SUModelRef model, SUCameraRef* camera);
SUResult SUModelGetNumScenes(SUModelRef model, size_t* count);
SUResult SUModelGetScenes(SUModelRef model, size_t len, SUSceneRef scenes[], size_t* count);
SUResult SUModelGetAttributeDictionary(SUModelRef model, const char* name, SUAttributeDictionaryRef* dictionary);

/* Entities collections. `standalone_only` false lists face edges too. */
SUResult SUEntitiesGetNumFaces(SUEntitiesRef entities, size_t* count);
SUResult SUEntitiesGetFaces(SUEntitiesRef entities, size_t len, SUFaceRef faces[], size_t* count);
SUResult SUEntitiesGetNumEdges(SUEntitiesRef entities, bool standalone_only, size_t* count);
SUResult SUEntitiesGetEdges(SUEntitiesRef entities, bool standalone_only, size_t len, SUEdgeRef edges[], size_t* count);
SUResult SUEntitiesGetNumGroups(SUEntitiesRef entities, size_t* count);
SUResult SUEntitiesGetGroups(SUEntitiesRef entities, size_t len, SUGroupRef groups[], size_t* count);
SUResult SUEntitiesGetNumInstances(SUEntitiesRef entities, size_t* count);
SUResult SUEntitiesGetInstances(SUEntitiesRef entities, size_t len, SUComponentInstanceRef instances[], size_t* count);
SUResult SUEntitiesGetNumDimensions(SUEntitiesRef entities, size_t* count);
SUResult SUEntitiesGetDimensions(SUEntitiesRef entities, size_t len, SUDimensionRef dimensions[], size_t* count);

/* Kind changes: the same object seen as another kind; null when it is not one. */
SUDrawingElementRef SUFaceToDrawingElement(SUFaceRef face);
SUDrawingElementRef SUEdgeToDrawingElement(SUEdgeRef edge);
SUEntityRef SUGroupToEntity(SUGroupRef group);
SUDrawingElementRef SUGroupToDrawingElement(SUGroupRef group);
SUEntityRef SUComponentInstanceToEntity(SUComponentInstanceRef instance);
SUDrawingElementRef SUComponentInstanceToDrawingElement(SUComponentInstanceRef instance);
SUEntityRef SUComponentDefinitionToEntity(SUComponentDefinitionRef definition);
SUEntityRef SUDimensionToEntity(SUDimensionRef dimension);
SUDrawingElementRef SUDimensionToDrawingElement(SUDimensionRef dimension);
SUDimensionLinearRef SUDimensionLinearFromDimension(SUDimensionRef dimension);
SUEntityRef SULayerToEntity(SULayerRef layer);
SUEntityRef SULayerFolderToEntity(SULayerFolderRef folder);

/* Entities and drawing elements. Layer and material are null when none. */
SUResult SUEntityGetPersistentID(SUEntityRef entity, int64_t* persistent_id);
SUResult SUDrawingElementGetHidden(SUDrawingElementRef element, bool* hidden);
SUResult SUDrawingElementGetLayer(SUDrawingElementRef element, SULayerRef* layer);
SUResult SUDrawingElementGetMaterial(SUDrawingElementRef element, SUMaterialRef* material);

/* Scenes. */
SUResult SUSceneGetName(SUSceneRef scene, SUStringRef* name);
SUResult SUSceneGetUseCamera(SUSceneRef scene, bool* use_camera);
SUResult SUSceneGetCamera(SUSceneRef scene, SUCameraRef* camera);
SUResult SUSceneGetUseHiddenLayers(SUSceneRef scene, bool* use_hidden_layers);
SUResult SUSceneGetNumLayers(SUSceneRef scene, size_t* count);
SUResult SUSceneGetLayers(SUSceneRef scene, size_t len, SULayerRef layers[], size_t* count);
SUResult SUSceneGetNumLayerFolders(SUSceneRef scene, size_t* count);
SUResult SUSceneGetLayerFolders(SUSceneRef scene, size_t len, SULayerFolderRef folders[], size_t* count);
SUResult SUSceneGetDrawingElementHidden(SUSceneRef scene, SUDrawingElementRef element, bool* hidden);

/* Cameras. Eye and target in inches, up a direction, field of view in degrees. */
SUResult SUCameraGetOrientation(SUCameraRef camera, SUPoint3D* eye, SUPoint3D* target, SUVector3D* up);
SUResult SUCameraGetPerspective(SUCameraRef camera, bool* perspective);
SUResult SUCameraGetPerspectiveFrustumFOV(SUCameraRef camera, double* fov);
SUResult SUCameraGetOrthographicFrustumHeight(SUCameraRef camera, double* height);

/* Groups and components. Transformations relative to the holding collection. */
SUResult SUGroupGetName(SUGroupRef group, SUStringRef* name);
SUResult SUGroupGetTransform(SUGroupRef group, SUTransformation* transform);
SUResult SUGroupGetEntities(SUGroupRef group, SUEntitiesRef* entities);
SUResult SUComponentInstanceGetName(SUComponentInstanceRef instance, SUStringRef* name);
SUResult SUComponentInstanceGetTransform(SUComponentInstanceRef instance, SUTransformation* transform);
SUResult SUComponentInstanceGetDefinition(SUComponentInstanceRef instance, SUComponentDefinitionRef* definition);
SUResult SUComponentDefinitionGetName(SUComponentDefinitionRef definition, SUStringRef* name);
SUResult SUComponentDefinitionGetEntities(SUComponentDefinitionRef definition, SUEntitiesRef* entities);

/* Layers (tags) and layer folders. Parent folder null at the top. */
SUResult SULayerGetName(SULayerRef layer, SUStringRef* name);
SUResult SULayerGetMaterial(SULayerRef layer, SUMaterialRef* material);
SUResult SULayerGetVisibility(SULayerRef layer, bool* visible);
SUResult SULayerGetSceneBehavior(SULayerRef layer, SULayerSceneBehavior* in_scenes,
                                 SULayerSceneBehavior* in_new_scenes);
SUResult SULayerGetParentLayerFolder(SULayerRef layer, SULayerFolderRef* folder);
SUResult SULayerFolderGetVisibility(SULayerFolderRef folder, bool* visible);
SUResult SULayerFolderGetParentLayerFolder(SULayerFolderRef folder, SULayerFolderRef* parent);

/* Faces, materials, textures. A face without front material gives
 * SU_ERROR_NO_DATA; a material without texture likewise. */
SUResult SUFaceGetFrontMaterial(SUFaceRef face, SUMaterialRef* material);
SUResult SUMaterialGetName(SUMaterialRef material, SUStringRef* name);
SUResult SUMaterialGetColor(SUMaterialRef material, SUColor* color);
SUResult SUMaterialGetOpacity(SUMaterialRef material, double* opacity);
SUResult SUMaterialGetTexture(SUMaterialRef material, SUTextureRef* texture);
SUResult SUTextureGetDimensions(SUTextureRef texture, size_t* width, size_t* height, double* s_scale, double* t_scale);

/* Image representations: created empty by the caller, filled from a texture.
 * Pixels are stored row after row, 32-bit pixels as blue, green, red, alpha,
 * each row followed by GetRowPadding extra bytes. */
SUResult SUImageRepCreate(SUImageRepRef* image);
SUResult SUImageRepRelease(SUImageRepRef* image);
SUResult SUTextureGetImageRep(SUTextureRef texture, SUImageRepRef* image);
SUResult SUImageRepConvertTo32BitsPerPixel(SUImageRepRef image);
SUResult SUImageRepGetPixelDimensions(SUImageRepRef image, size_t* width, size_t* height);
SUResult SUImageRepGetDataSize(SUImageRepRef image, size_t* data_size, size_t* bits_per_pixel);
SUResult SUImageRepGetRowPadding(SUImageRepRef image, size_t* padding);
SUResult SUImageRepGetData(SUImageRepRef image, size_t data_size, SUByte data[]);

/* Mesh helper: the triangulation of one face, in the face's own collection.
 * Texture coordinates are (s, t, q) in the x, y and z of an SUPoint3D. */
SUResult SUMeshHelperCreate(SUMeshHelperRef* mesh, SUFaceRef face);
SUResult SUMeshHelperRelease(SUMeshHelperRef* mesh);
SUResult SUMeshHelperGetNumVertices(SUMeshHelperRef mesh, size_t* count);
SUResult SUMeshHelperGetNumTriangles(SUMeshHelperRef mesh, size_t* count);
SUResult SUMeshHelperGetVertices(SUMeshHelperRef mesh, size_t len, SUPoint3D vertices[], size_t* count);
SUResult SUMeshHelperGetNormals(SUMeshHelperRef mesh, size_t len, SUVector3D normals[], size_t* count);
SUResult SUMeshHelperGetFrontSTQCoords(SUMeshHelperRef mesh, size_t len, SUPoint3D stq[], size_t* count);
SUResult SUMeshHelperGetVertexIndices(SUMeshHelperRef mesh, size_t len, size_t indices[], size_t* count);

/* Edges and vertices. */
SUResult SUEdgeGetSoft(SUEdgeRef edge, bool* soft);
SUResult SUEdgeGetSmooth(SUEdgeRef edge, bool* smooth);
SUResult SUEdgeGetStartVertex(SUEdgeRef edge, SUVertexRef* vertex);
SUResult SUEdgeGetEndVertex(SUEdgeRef edge, SUVertexRef* vertex);
SUResult SUVertexGetPosition(SUVertexRef vertex, SUPoint3D* position);

/* Dimensions. The point queries hand out an instance path (possibly null) that
 * the caller releases when it is not null. */
SUResult SUDimensionGetType(SUDimensionRef dimension, SUDimensionType* type);
SUResult SUDimensionLinearGetStartPoint(SUDimensionLinearRef dimension, SUPoint3D* point, SUInstancePathRef* path);
SUResult SUDimensionLinearGetEndPoint(SUDimensionLinearRef dimension, SUPoint3D* point, SUInstancePathRef* path);
SUResult SUDimensionLinearGetXAxis(SUDimensionLinearRef dimension, SUVector3D* axis);
SUResult SUDimensionLinearGetNormal(SUDimensionLinearRef dimension, SUVector3D* normal);
SUResult SUDimensionLinearGetTextPosition(SUDimensionLinearRef dimension, SUPoint3D* position);
SUResult SUInstancePathRelease(SUInstancePathRef* path);

/* Attribute dictionaries. GetKeys fills strings the caller created; GetValue
 * copies a value into a typed value the caller created. */
SUResult SUEntityGetNumAttributeDictionaries(SUEntityRef entity, size_t* count);
SUResult SUEntityGetAttributeDictionaries(SUEntityRef entity, size_t len, SUAttributeDictionaryRef dictionaries[],
                                          size_t* count);
SUResult SUAttributeDictionaryGetName(SUAttributeDictionaryRef dictionary, SUStringRef* name);
SUResult SUAttributeDictionaryGetNumKeys(SUAttributeDictionaryRef dictionary, size_t* count);
SUResult SUAttributeDictionaryGetKeys(SUAttributeDictionaryRef dictionary, size_t len, SUStringRef keys[],
                                      size_t* count);
SUResult SUAttributeDictionaryGetValue(SUAttributeDictionaryRef dictionary, const char* key, SUTypedValueRef* value);

/* Typed values. Array items belong to their array value. */
SUResult SUTypedValueCreate(SUTypedValueRef* value);
SUResult SUTypedValueRelease(SUTypedValueRef* value);
SUResult SUTypedValueGetType(SUTypedValueRef value, SUTypedValueType* type);
SUResult SUTypedValueGetByte(SUTypedValueRef value, SUByte* byte_value);
SUResult SUTypedValueGetInt16(SUTypedValueRef value, int16_t* int16_value);
SUResult SUTypedValueGetInt32(SUTypedValueRef value, int32_t* int32_value);
SUResult SUTypedValueGetFloat(SUTypedValueRef value, float* float_value);
SUResult SUTypedValueGetDouble(SUTypedValueRef value, double* double_value);
SUResult SUTypedValueGetBool(SUTypedValueRef value, bool* bool_value);
SUResult SUTypedValueGetString(SUTypedValueRef value, SUStringRef* string_value);
SUResult SUTypedValueGetVector3d(SUTypedValueRef value, double vector3d_value[3]);
SUResult SUTypedValueGetNumArrayItems(SUTypedValueRef value, size_t* count);
SUResult SUTypedValueGetArrayItems(SUTypedValueRef value, size_t len, SUTypedValueRef values[], size_t* count);

#ifdef __cplusplus
}
#endif

#endif
