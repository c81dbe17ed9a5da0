// Small hand-built models and a file crafter for the baked-file tests. The
// crafter writes the container without the writer's checks, so tests can
// hand the reader any section bytes and chunk sizes they need.
// The test's own thread; the models are plain values. Nothing fails.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kivoro/core/model/baked.hpp"
#include "kivoro/core/model/lz4_block.hpp"
#include "kivoro/core/model/model.hpp"
#include "kivoro/core/model/table_codec.hpp"
#include "kivoro/os/process.hpp"

namespace kivoro::core::testing {

using Bytes = std::vector<uint8_t>;

// One scene, one tag, the root object and nothing else.
inline ModelTables minimal_model() {
    ModelTables m;
    m.scenes.push_back(Scene{"Model", std::nullopt, {1}});
    m.tags.push_back(Tag{"Untagged", std::nullopt, true});
    ModelObject root;
    root.name = "root";
    root.kind = ObjectKind::Root;
    m.objects.push_back(root);
    m.words_per_row = 1;
    m.object_hidden_bits = {0};
    return m;
}

// Every kind of record at least once, with non-ASCII texts.
inline ModelTables small_model() {
    ModelTables m;
    m.source_name = "Träger – Halle 3.skp";
    m.source_sha256 = std::string(64, 'a');
    m.code = "12345AB";
    m.project_builder = "Bau GmbH";
    m.fabricator = "Stahl & Söhne";
    m.origin = {1.5, -2.25, 1e9};
    m.scenes.push_back(Scene{"Model", SceneCamera{{1, 2, 3}, {0, 0, 0}, {0, 0, 1}, true, 35.0f, 0.0f}, {1, 1}});
    m.scenes.push_back(Scene{"Kivoro", std::nullopt, {1, 0}});
    m.start_scene = 1;
    m.tags.push_back(Tag{"Untagged", std::nullopt, true});
    m.tags.push_back(Tag{"Holes", Vec3{0.5f, 0.25f, 1.0f}, false});
    m.materials.push_back(Material{"SketchUp Default", {0.72f, 0.74f, 0.78f, 1.0f}, std::nullopt});
    m.materials.push_back(Material{"Rost", {0.5f, 0.2f, 0.1f, 0.5f}, 0u});
    m.textures.push_back(Texture{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}});
    ModelObject root;
    root.name = "Halle";
    root.kind = ObjectKind::Root;
    root.children = {1};
    ModelObject beam;
    beam.name = "Träger";
    beam.kind = ObjectKind::ComponentInstance;
    beam.parent = 0;
    beam.tag = 1;
    beam.effective_tag = 1;
    beam.info = NodeInfo{
        "4711",  "ComponentInstance",
        "",      "HEA 200",
        "Holes", {AttributeDictionary{"Instance::gravlok", {AttributeEntry{"kind", "String", "beam"}}}}};
    beam.first_part = 0;
    beam.part_end = 1;
    beam.first_line_set = 0;
    beam.line_set_end = 1;
    beam.aabb.add_point({0, 0, 0});
    beam.aabb.add_point({1, 1, 0});
    beam.member = true;
    root.aabb = beam.aabb;
    m.objects = {root, beam};
    Part part;
    part.object = 1;
    part.material = 1;
    part.tag = 1;
    part.vertex_end = 3;
    part.index_end = 3;
    part.aabb = beam.aabb;
    m.parts = {part};
    m.line_sets = {LineSet{1, 0, 2}};
    m.dimensions = {ModelDimension{"99", {0, 0, 0}, {1, 0, 0}, {0, 0, 0}, {1, 0.5f, 0}, {0, 1, 0}, 0, 1}};
    m.words_per_row = 1;
    m.object_hidden_bits = {0, 2};
    m.dimension_hidden_bits = {1};
    m.bounds = root.aabb;
    m.vertices = {ModelVertex{{0, 0, 0}, {0, 0, 1}, {0, 0}}, ModelVertex{{1, 0, 0}, {0, 0, 1}, {1, 0}},
                  ModelVertex{{1, 1, 0}, {0, 0, 1}, {1, 1}}};
    m.indices = {0, 1, 2};
    m.line_points = {{0, 0, 0}, {1, 1, 0}};
    return m;
}

inline void put_u32(Bytes& out, uint32_t v) {
    const std::size_t at = out.size();
    out.resize(at + 4);
    for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// One chunk: `block` as it stands, with the raw size the chunk states.
inline void put_chunk(Bytes& out, uint32_t raw_size, const Bytes& block) {
    put_u32(out, static_cast<uint32_t>(4 + block.size()));
    put_u32(out, raw_size);
    const std::size_t at = out.size();
    out.resize(at + block.size());
    if (!block.empty()) std::memcpy(out.data() + at, block.data(), block.size());
}

inline Bytes compress(const Bytes& data) {
    Bytes block(lz4::compress_bound(data.size()));
    block.resize(lz4::compress_block(data, block));
    return block;
}

// A whole section of `data` in one chunk (or the terminator alone when empty).
inline Bytes section(const Bytes& data) {
    Bytes out;
    if (!data.empty()) put_chunk(out, static_cast<uint32_t>(data.size()), compress(data));
    put_u32(out, 0);
    return out;
}

template <class T, class A>
Bytes raw_bytes(const std::vector<T, A>& v) {
    Bytes b(v.size() * sizeof(T));
    if (!b.empty()) std::memcpy(b.data(), v.data(), b.size());
    return b;
}

inline Bytes magic() { return Bytes(kBakedMagic.begin(), kBakedMagic.end()); }

// The file the writer would produce, but without validating `m`.
inline Bytes craft_file(const ModelTables& m) {
    Bytes f = magic();
    for (const Bytes& s :
         {serialize_model_tables(m), raw_bytes(m.vertices), raw_bytes(m.indices), raw_bytes(m.line_points)}) {
        Bytes sec = section(s);
        f.insert(f.end(), sec.begin(), sec.end());
    }
    return f;
}

inline Bytes read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A fresh empty folder under the system temporary folder, removed on scope exit.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        static int counter = 0;
        path = std::filesystem::temp_directory_path() /
               ("kivoro-baked-" + std::to_string(os::current_process_id()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// The error text of a read, or "" when it succeeded.
inline std::string read_error(const Bytes& file, const BakedReadOptions& options = {}) {
    auto r = read_baked_model_bytes(file, options);
    if (!r) return r.error().message;
    return "";
}

}  // namespace kivoro::core::testing
