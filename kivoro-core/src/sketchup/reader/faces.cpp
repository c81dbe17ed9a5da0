// Faces into triangle meshes, and SketchUp materials with their textures.
#include <cmath>

#include "reader/reader.hpp"

namespace kivoro::core::sketchup {
namespace {

// The image's rows (BGRA, `stride` bytes apart) as straight RGBA.
Texture rgba_texture(const std::vector<SUByte>& data, size_t w, size_t h, size_t stride) {
    Texture t;
    t.width = static_cast<uint32_t>(w);
    t.height = static_cast<uint32_t>(h);
    t.rgba.reserve(4 * w * h);
    for (size_t r = 0; r < h; ++r) {
        for (size_t x = 0; x < w; ++x) {
            // Rows start `stride` bytes apart, so padding at a row's end is stepped over. With w =
            // 3 and 4 bytes of padding, stride is 16 and pixel x = 1 of row 2 starts at byte 2 *
            // 16 + 4 * 1 = 36. The caller must have made sure that `data` holds h whole rows.
            const SUByte* p = data.data() + r * stride + 4 * x;
            t.rgba.insert(t.rgba.end(), {p[2], p[1], p[0], p[3]});
        }
    }
    return t;
}

std::optional<Texture> texture_pixels(SUMaterialRef material) {
    SUTextureRef texture = SU_INVALID;
    if (SUMaterialGetTexture(material, &texture) != SU_ERROR_NONE || SUIsInvalid(texture)) return std::nullopt;
    // This image rep belongs to the function: once it is created, no path returns before the
    // release at the end.
    SUImageRepRef image = SU_INVALID;
    if (SUImageRepCreate(&image) != SU_ERROR_NONE) return std::nullopt;
    std::optional<Texture> out;
    size_t w = 0, h = 0, data_size = 0, bits = 0;
    // The order matters: the conversion to 32 bits has to come before the size query, so that
    // `data_size` and `bits` describe the converted image. The first call that fails ends the
    // chain and leaves `out` empty, and the material then goes without a texture.
    if (SUTextureGetImageRep(texture, &image) == SU_ERROR_NONE &&
        SUImageRepConvertTo32BitsPerPixel(image) == SU_ERROR_NONE &&
        SUImageRepGetPixelDimensions(image, &w, &h) == SU_ERROR_NONE &&
        SUImageRepGetDataSize(image, &data_size, &bits) == SU_ERROR_NONE && bits == 32 && w > 0 && h > 0 &&
        w <= UINT32_MAX && h <= UINT32_MAX) {
        size_t extra = 0;
        // When the padding cannot be read, the rows are taken as tightly packed.
        if (SUImageRepGetRowPadding(image, &extra) != SU_ERROR_NONE) extra = 0;
        const size_t stride = 4 * w + extra;
        std::vector<SUByte> data(data_size, 0);
        // Dividing instead of computing h * stride avoids an overflow, and stride > 0 is tested
        // first to keep the division defined. With w = 2, no padding and h = 3, stride is 8: 24
        // bytes give 3 rows and pass, 23 bytes give 2 and the image is left out.
        if (SUImageRepGetData(image, data_size, data.data()) == SU_ERROR_NONE && stride > 0 &&
            data_size / stride >= h) {
            out = rgba_texture(data, w, h, stride);
        }
    }
    SUImageRepRelease(&image);
    return out;
}

// The texture scale a face takes from an inherited material; (1, 1) unless
// the texture gives two finite scales above 0.
std::pair<double, double> inherited_scale(SUMaterialRef material) {
    SUTextureRef texture = SU_INVALID;
    size_t w = 0, h = 0;
    double s = 1, t = 1;
    // An invalid handle is normal here: it means that no container above the face has a material,
    // and the result is then (1, 1).
    if (SUIsValid(material) && SUMaterialGetTexture(material, &texture) == SU_ERROR_NONE && SUIsValid(texture) &&
        SUTextureGetDimensions(texture, &w, &h, &s, &t) == SU_ERROR_NONE && std::isfinite(s) && std::isfinite(t) &&
        s > 0 && t > 0)
        return {s, t};
    return {1, 1};
}

Vec3 unit_or_zero(const DVec3& v) {
    const double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // Written as !(len > 0) so that a NaN length is caught together with zero. A vector such as
    // (0, 3, 4) has length 5 and gives (0, 0.6, 0.8).
    if (!(len > 0) || !std::isfinite(len)) return {0, 0, 0};
    return {static_cast<float>(v[0] / len), static_cast<float>(v[1] / len), static_cast<float>(v[2] / len)};
}

// One mesh vertex in the model's frame: its normal when the mesh has one,
// its texture coordinates (scaled, v flipped) when it has those.
ModelVertex mesh_vertex(const SketchUpReader& reader, const Transform& world, std::pair<double, double> scale,
                        const SUPoint3D& point, const SUVector3D* normal, const SUPoint3D* stq) {
    ModelVertex vertex;
    vertex.position = to_model(reader, apply_point(world, point.x, point.y, point.z));
    if (normal) vertex.normal = unit_or_zero(apply_direction(world, normal->x, normal->y, normal->z));
    if (stq) {
        // The third coordinate is the projective divisor of the other two; one too close to 0 is
        // replaced by 1 so the division cannot blow up. For stq = (2, 1, 2) and scale (0.5, 0.5),
        // u = 2 / 2 * 0.5 = 0.5 and v = 1 - 1 / 2 * 0.5 = 0.75.
        const double q = std::fabs(stq->z) > 1e-12 ? stq->z : 1.0;
        vertex.uv = {static_cast<float>(stq->x / q * scale.first), static_cast<float>(1.0 - stq->y / q * scale.second)};
    }
    return vertex;
}

// Appends the triangulation of one face to `buffer`.
void append_face_mesh(const SketchUpReader& reader, SUFaceRef face, const Transform& world,
                      std::pair<double, double> scale, MeshBuffer& buffer) {
    SUMeshHelperRef mesh = SU_INVALID;
    if (SUMeshHelperCreate(&mesh, face) != SU_ERROR_NONE) return;
    size_t nv = 0, nt = 0;
    if (SUMeshHelperGetNumVertices(mesh, &nv) != SU_ERROR_NONE) nv = 0;
    if (SUMeshHelperGetNumTriangles(mesh, &nt) != SU_ERROR_NONE) nt = 0;
    if (nv > 0 && nt > 0) {
        std::vector<SUPoint3D> points(nv);
        std::vector<SUVector3D> normals(nv);
        std::vector<SUPoint3D> stq(nv);
        std::vector<size_t> indices(3 * nt);
        size_t v = 0, n = 0, c = 0, i = 0;
        const bool points_ok = SUMeshHelperGetVertices(mesh, nv, points.data(), &v) == SU_ERROR_NONE;
        // Points and indices are required, but normals and texture coordinates are optional: a
        // failed read sets the count to 0, and mesh_vertex then receives null pointers for them.
        if (SUMeshHelperGetNormals(mesh, nv, normals.data(), &n) != SU_ERROR_NONE) n = 0;
        if (SUMeshHelperGetFrontSTQCoords(mesh, nv, stq.data(), &c) != SU_ERROR_NONE) c = 0;
        const bool indices_ok = SUMeshHelperGetVertexIndices(mesh, 3 * nt, indices.data(), &i) == SU_ERROR_NONE;
        if (points_ok && indices_ok) {
            // The written counts are held to the sizes of the vectors above, so the loops below
            // cannot read past their ends.
            v = std::min(v, nv);
            n = std::min(n, nv);
            c = std::min(c, nv);
            i = std::min(i, 3 * nt);
            // Must be taken before any vertex is appended. The helper numbers each face's vertices
            // from 0 while the buffer collects many faces: with 4 vertices already there, indices
            // 0, 1, 2 are stored as 4, 5, 6.
            const size_t base = buffer.vertices.size();
            for (size_t k = 0; k < v; ++k)
                buffer.vertices.push_back(mesh_vertex(reader, world, scale, points[k], k < n ? &normals[k] : nullptr,
                                                      k < c ? &stq[k] : nullptr));
            // Only whole triples are used; with i = 7 the loop runs for t = 0 and t = 3 and leaves
            // the last index out.
            for (size_t t = 0; t + 3 <= i; t += 3) {
                // A triangle that names a vertex that was not written is dropped as a whole, which
                // keeps the buffer's index count a multiple of three.
                if (indices[t] >= v || indices[t + 1] >= v || indices[t + 2] >= v) continue;
                for (size_t j = 0; j < 3; ++j) buffer.indices.push_back(static_cast<uint32_t>(base + indices[t + j]));
            }
        }
    }
    SUMeshHelperRelease(&mesh);
}

}  // namespace

uint32_t material_of(SketchUpReader& reader, SUMaterialRef material) {
    if (SUIsInvalid(material)) return reader.default_material;
    const std::string name = read_name([&](SUStringRef* s) { return SUMaterialGetName(material, s); });
    if (name.empty()) return reader.default_material;
    // The cache is keyed by name, so colour and texture pixels are read once per name in a load,
    // however many faces use the material.
    if (auto it = reader.material_cache.find(name); it != reader.material_cache.end()) return it->second;
    Material m;
    m.name = name;
    SUColor c{};
    if (SUMaterialGetColor(material, &c) == SU_ERROR_NONE)
        m.rgba = {c.red / 255.0f, c.green / 255.0f, c.blue / 255.0f, c.alpha / 255.0f};
    else m.rgba = {0.72f, 0.74f, 0.78f, 1.0f};
    double opacity = 0;
    // Comes after the colour because a readable opacity replaces the alpha taken from it; if the
    // read fails, that alpha stays.
    if (SUMaterialGetOpacity(material, &opacity) == SU_ERROR_NONE) m.rgba[3] = static_cast<float>(opacity);
    // The texture goes to the builder first, since its result has to be in `m` before `m` is moved
    // into add_material.
    if (auto texture = texture_pixels(material)) m.texture = reader.builder.add_texture(std::move(*texture));
    const uint32_t index = reader.builder.add_material(std::move(m));
    reader.material_cache.emplace(name, index);
    return index;
}

std::optional<LoadError> read_faces(SketchUpReader& reader, SUEntitiesRef entities, const Transform& world,
                                    uint32_t container, uint32_t effective_tag, SUMaterialRef inherited,
                                    TagGeometry& tag_geometry) {
    const auto faces = read_list<SUFaceRef>(
        [&](size_t* n) { return SUEntitiesGetNumFaces(entities, n); },
        [&](size_t n, SUFaceRef* out, size_t* w) { return SUEntitiesGetFaces(entities, n, out, w); });
    if (faces.empty()) return std::nullopt;
    // Collects the faces that belong to the container itself, one buffer per material index, so
    // the collection yields one part per material and not one per face.
    std::map<uint32_t, MeshBuffer> own;
    const uint32_t untagged = untagged_tag(reader);
    for (SUFaceRef face : faces) {
        SUMaterialRef front = SU_INVALID;
        SUMaterialRef material = inherited;
        std::pair<double, double> scale{1, 1};
        // A face's own front material wins and keeps the scale (1, 1); only a face that falls back
        // to the inherited material has its coordinates scaled by that material's texture.
        if (SUFaceGetFrontMaterial(face, &front) == SU_ERROR_NONE && SUIsValid(front)) material = front;
        else scale = inherited_scale(inherited);
        const uint32_t material_index = material_of(reader, material);
        const uint32_t tag = tag_of_element(reader, SUFaceToDrawingElement(face));
        // Untagged faces and faces with the container's effective tag stay with the container;
        // others go to the shared tag geometry under their tag and material. If untagged is 0 and
        // the effective tag is 3, faces tagged 0 or 3 go to `own` and a face tagged 5 does not.
        MeshBuffer& buffer = (tag == untagged || tag == effective_tag) ? own[material_index]
                                                                       : tag_geometry.meshes[{tag, material_index}];
        append_face_mesh(reader, face, world, scale, buffer);
        // Raised before the progress call, which works from this count. A face whose mesh could
        // not be made is counted too.
        ++reader.surfaces;
        if (auto cancelled = report_geometry_progress(reader)) return cancelled;
    }
    // The buffers are moved out here, so this has to wait until all faces are read. A cancellation
    // above returns earlier and adds none of these parts.
    for (auto& [material_index, buffer] : own)
        reader.builder.add_part(container, material_index, effective_tag, std::move(buffer.vertices),
                                std::move(buffer.indices));
    return std::nullopt;
}

}  // namespace kivoro::core::sketchup
