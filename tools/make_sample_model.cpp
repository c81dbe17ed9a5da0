// Writes the synthetic steel frame as a baked model file:
//   kivoro-make-sample <output.kmodel>
//   kivoro-make-sample --seeds <folder>   (a few small models, a fuzzing corpus)
//   kivoro-make-sample --triangles <count> <output.kmodel>   (the frame grown to about that many)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>

#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/core/model/baked.hpp"
#include "kivoro/testing/synthetic.hpp"

namespace {

using namespace kivoro::core;

bool write(const ModelTables& m, const std::filesystem::path& path) {
    auto r = write_baked_model(m, path);
    if (!r) {
        std::fprintf(stderr, "Could not write %s: %s\n", path_text(path).c_str(), r.error().message.c_str());
        return false;
    }
    return true;
}

bool write_seeds(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "Could not create %s: %s\n", path_text(dir).c_str(), ec.message().c_str());
        return false;
    }
    SyntheticOptions tiny;
    tiny.bays_x = tiny.bays_y = tiny.storeys = 1;
    tiny.round_segments = 4;
    tiny.scenes = 1;
    tiny.texture = false;
    SyntheticOptions textured = tiny;
    textured.texture = true;
    textured.scenes = 2;
    SyntheticOptions many_scenes = tiny;
    many_scenes.scenes = 70;  // two words per hidden-bit row
    // A coordinate that is not equal to itself.
    ModelTables not_a_number = make_synthetic_frame(tiny);
    not_a_number.vertices[0].position[1] = std::numeric_limits<float>::quiet_NaN();
    return write(make_synthetic_frame(tiny), dir / "tiny.kmodel") && write(not_a_number, dir / "nan-vertex.kmodel") &&
           write(make_synthetic_frame(textured), dir / "textured.kmodel") &&
           write(make_synthetic_frame(many_scenes), dir / "many-scenes.kmodel");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--seeds") return write_seeds(argv[2]) ? 0 : 1;
    if (argc == 4 && std::string(argv[1]) == "--triangles" && std::atoll(argv[2]) > 0)
        return write(make_synthetic_frame(synthetic_options_for_triangles(std::atoll(argv[2]))), argv[3]) ? 0 : 1;
    // An output that begins with "-" is a mistyped option, not a file to write ("./-name" writes one).
    if (argc != 2 || argv[1][0] == '-') {
        std::fprintf(
            stderr,
            "usage: kivoro-make-sample <output.kmodel> | --seeds <folder> | --triangles <count> <output.kmodel>\n");
        return 2;
    }
    return write(make_synthetic_frame(), argv[1]) ? 0 : 1;
}
