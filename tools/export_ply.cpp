// Writes the triangles a baked model shows on opening (its start scene's
// objects, every part of each) as a binary little-endian PLY file, for
// viewers that do not read baked models:
//   kivoro-export-ply <model.kmodel> <output.ply>
// Each vertex carries its position and normal; each face its three vertex
// numbers. Vertices no shown face uses are left out.
#include <bit>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "kivoro/core/base/durable_write.hpp"
#include "kivoro/core/model/baked.hpp"
#include "kivoro/core/model/visibility.hpp"

namespace {

using namespace kivoro::core;
static_assert(std::endian::native == std::endian::little, "the PLY body is written in the machine's byte order");

template <class T>
void put(std::vector<std::byte>& out, const T& v) {
    const auto at = out.size();
    out.resize(at + sizeof(T));
    std::memcpy(out.data() + at, &v, sizeof(T));
}

// The file's bytes: header, then the used vertices renumbered in order, then the faces.
std::vector<std::byte> ply_of(const ModelTables& m) {
    VisibilityFilter filter;
    if (m.start_scene && *m.start_scene < m.scenes.size()) {
        filter.scene = *m.start_scene;
        filter.use_scene = true;
        filter.tag_shown = m.scenes[*m.start_scene].tag_shown;
    }
    const std::vector<uint8_t> shown = object_visibility(m, filter);
    std::vector<uint32_t> number(m.vertices.size(), UINT32_MAX);
    uint32_t vertices = 0;
    uint64_t faces = 0;
    for (const Part& p : m.parts) {
        if (!shown[p.object]) continue;
        faces += (p.index_end - p.index_start) / 3;
        for (uint32_t k = p.index_start; k < p.index_end; ++k)
            if (number[m.indices[k]] == UINT32_MAX) number[m.indices[k]] = vertices++;
    }
    const std::string header =
        "ply\nformat binary_little_endian 1.0\ncomment written by kivoro-export-ply\n"
        "element vertex " +
        std::to_string(vertices) +
        "\nproperty float x\nproperty float y\nproperty float z\n"
        "property float nx\nproperty float ny\nproperty float nz\n"
        "element face " +
        std::to_string(faces) + "\nproperty list uchar int vertex_indices\nend_header\n";
    std::vector<std::byte> out;
    out.reserve(header.size() + vertices * 24ull + faces * 13);
    for (char c : header) out.push_back(static_cast<std::byte>(c));
    std::vector<uint32_t> order(vertices);
    for (uint32_t v = 0; v < number.size(); ++v)
        if (number[v] != UINT32_MAX) order[number[v]] = v;
    for (uint32_t v : order) {
        const ModelVertex& mv = m.vertices[v];
        for (float f : mv.position) put(out, f);
        for (float f : mv.normal) put(out, f);
    }
    for (const Part& p : m.parts) {
        if (!shown[p.object]) continue;
        for (uint32_t k = p.index_start; k + 2 < p.index_end; k += 3) {
            put(out, uint8_t{3});
            for (uint32_t i = 0; i < 3; ++i) put(out, static_cast<int32_t>(number[m.indices[k + i]]));
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: kivoro-export-ply <model.kmodel> <output.ply>\n");
        return 2;
    }
    auto read = read_baked_model(argv[1]);
    if (!read.ok()) {
        std::fprintf(stderr, "Could not read %s: %s\n", argv[1], read.error().message.c_str());
        return 1;
    }
    const auto bytes = ply_of(read.value());
    const Done written = write_file_durably(argv[2], std::span<const std::byte>(bytes));
    if (!written) {
        std::fprintf(stderr, "%s\n", written.error().message.c_str());
        return 1;
    }
    return 0;
}
