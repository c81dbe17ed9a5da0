// Helpers of the SketchUp reader tests: model descriptions written to a
// temporary folder, loads that record their progress, and the stand-in SDK's
// counters of objects the reader must release.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include <unistd.h>
#include <string>
#include <utility>
#include <vector>

#include "kivoro/core/sketchup/loading.hpp"
#include "kivoro/core/model/model.hpp"
#include "sketchup_sdk/standin.h"

namespace kivoro::core::testing {

// Falls back to the current directory when KIVORO_SOURCE_DIR is unset, so the tests then have to
// run from the top of the source tree.
inline std::filesystem::path sketchup_data(const std::string& name) {
    const char* root = std::getenv("KIVORO_SOURCE_DIR");
    return std::filesystem::path(root ? root : ".") / "kivoro-core/tests/data/sketchup" / name;
}

// A folder of its own for one test, removed afterwards.
class SketchUpFiles {
public:
    // Has to be constructed while a test is running, since the folder name is built from the
    // current suite and test. The process id keeps parallel runs apart. Two instances within one
    // test would share a folder, and the second would empty it.
    SketchUpFiles() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::temp_directory_path() / ("kivoro-sketchup-" + std::string(info->test_suite_name()) +
                                                         "-" + info->name() + "-" + std::to_string(::getpid()));
        // Clears what an earlier process with the same id may have left behind.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    ~SketchUpFiles() { std::filesystem::remove_all(dir_); }
    SketchUpFiles(const SketchUpFiles&) = delete;
    SketchUpFiles& operator=(const SketchUpFiles&) = delete;

    std::filesystem::path write(const std::string& name, const std::string& text) const {
        const auto path = dir_ / name;
        // Binary mode keeps the byte count equal to the text's, which the progress tests depend
        // on. The temporary stream closes at the end of this statement, so the file is complete
        // before its path is returned.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
};

// A description: the marker and whatever the test adds.
inline std::string model_json(const std::string& body) {
    // The body is a list of JSON members without outer braces: "a": 1 gives
    // {"kivoro_sketchup_model": 1, "a": 1}, and an empty body adds no comma.
    return std::string(R"({"kivoro_sketchup_model": 1)") + (body.empty() ? "" : ", " + body) + "}";
}

struct RecordedLoad {
    std::vector<std::pair<float, std::string>> reports;
    // Holds a cancelled result until load_recorded assigns the real one.
    LoadResult<ModelTables> result = load_cancelled();

    const ModelTables& tables() const { return result.value(); }
    bool ok() const { return result.ok(); }
    std::string error() const { return ok() ? std::string("(loaded)") : result.error().message; }
};

inline RecordedLoad load_recorded(const std::filesystem::path& path) {
    RecordedLoad out;
    LoadProgress progress;
    progress.report = [&](float f, const std::string& t) { out.reports.emplace_back(f, t); };
    out.result = load_sketchup_model(path, progress);
    return out;
}

// Loads and expects success; the tables are checked for leaks of SDK objects.
inline ModelTables load_ok(const std::filesystem::path& path) {
    RecordedLoad load = load_recorded(path);
    // EXPECT rather than ASSERT, because ASSERT needs a void function. After a failed load the
    // leak check still runs and the caller gets empty tables.
    EXPECT_TRUE(load.ok()) << load.error();
    const SUStandInCounts c = SUStandInGetCounts();
    EXPECT_EQ(c.models + c.strings + c.typed_values + c.image_reps + c.mesh_helpers + c.instance_paths, 0u)
        << "the reader left SDK objects unreleased";
    if (!load.ok()) return {};
    return std::move(load.result.value());
}

// The first match wins. The pointer refers into the tables, so they must outlive it.
inline const ModelObject* object_named(const ModelTables& m, const std::string& name) {
    for (const auto& o : m.objects)
        if (o.name == name) return &o;
    return nullptr;
}

inline uint32_t object_index(const ModelTables& m, const std::string& name) {
    for (uint32_t i = 0; i < m.objects.size(); ++i)
        if (m.objects[i].name == name) return i;
    // A missing name fails the test but does not stop it; the returned 0 is the root's index.
    ADD_FAILURE() << "no object " << name;
    return 0;
}

// A missing tag is an ordinary answer here, unlike in object_index; the caller decides whether it
// is a failure.
inline std::optional<uint32_t> tag_index(const ModelTables& m, const std::string& name) {
    for (uint32_t i = 0; i < m.tags.size(); ++i)
        if (m.tags[i].name == name) return i;
    return std::nullopt;
}

// Vertex positions of an object's own parts.
inline std::vector<Vec3> own_positions(const ModelTables& m, uint32_t object) {
    std::vector<Vec3> out;
    const ModelObject& o = m.objects[object];
    // Part and vertex ranges are half-open, so an object without parts gives an empty list.
    for (uint32_t p = o.first_part; p < o.part_end; ++p)
        for (uint32_t v = m.parts[p].vertex_start; v < m.parts[p].vertex_end; ++v)
            out.push_back(m.vertices[v].position);
    return out;
}

inline std::vector<Vec3> own_line_points(const ModelTables& m, uint32_t object) {
    std::vector<Vec3> out;
    const ModelObject& o = m.objects[object];
    for (uint32_t l = o.first_line_set; l < o.line_set_end; ++l)
        for (uint32_t p = m.line_sets[l].point_start; p < m.line_sets[l].point_end; ++p)
            out.push_back(m.line_points[p]);
    return out;
}

}  // namespace kivoro::core::testing
