// The identity of a SketchUp file for publishing.
#include <gtest/gtest.h>

#include "kivoro/core/sketchup/identity.hpp"
#include "reader_support.hpp"

namespace kivoro::core {
namespace {

using testing::model_json;
using testing::SketchUpFiles;

// Padding and letter case are normalised on the way in: the code "  12345ab  " comes back as
// "12345AB" and " Harbour Works " loses its outer spaces, while scene names keep the order of the
// file.
TEST(ModelIdentityRead, CodeBuilderFabricatorAndScenes) {
    SketchUpFiles files;
    const auto path = files.write("Main.skp", model_json(R"(
        "attributes": {"CalvorinKivoro": {"Code": "  12345ab  "},
                       "ModelSettings": {"project_builder": " Harbour Works ", "fabricator": "Calvorin Steel"}},
        "scenes": [{"name": "Overview"}, {"name": "Kivoro"}, {"name": "Erection"}])"));
    const auto result = read_model_identity(path);
    ASSERT_TRUE(result.ok());
    // Positional initialisers: builder, fabricator, scenes, code. Swapping the first two would
    // still compile.
    const SketchUpIdentity expected{"Harbour Works", "Calvorin Steel", {"Overview", "Kivoro", "Erection"}, "12345AB"};
    EXPECT_EQ(result.value(), expected);
    // The count must be back at zero while the result is still alive, so the reader may not leave
    // a model open after it returns.
    EXPECT_EQ(SUStandInGetCounts().models, 0u);
}

// A hyphen makes the code invalid, yet the read still succeeds. The code is then absent, whereas a
// missing builder is an empty string.
TEST(ModelIdentityRead, InvalidCodeLeavesTheOtherFields) {
    SketchUpFiles files;
    const auto path = files.write("a.skp", model_json(R"(
        "attributes": {"CalvorinKivoro": {"Code": "12345-AB"}, "ModelSettings": {"fabricator": "F"}})"));
    const auto result = read_model_identity(path);
    ASSERT_TRUE(result.ok());
    const auto& identity = result.value();
    EXPECT_FALSE(identity.code);
    EXPECT_EQ(identity.fabricator, "F");
    EXPECT_EQ(identity.project_builder, "");
    EXPECT_TRUE(identity.scene_names.empty());
}

TEST(ModelIdentityRead, OpenFailuresAreTheOpenSentences) {
    SketchUpFiles files;
    // The NUL case passes the length 8 (3 letters, the NUL, 4 for ".skp") because a plain literal
    // would end at the NUL.
    const struct {
        std::filesystem::path path;
        const char* text;
    } cases[] = {
        {files.write("notes.skp", "not a model"), "This file is not a valid SketchUp model."},
        {files.dir() / "absent.skp", "SketchUp could not open the file (SUResult 5)."},
        {files.dir(), "SketchUp could not open the file (SUResult 5)."},
#ifdef _WIN32
        // Windows names are UTF-16: an unpaired surrogate stands for U+FFFD, so no file has that name.
        {files.dir() / L"bad\xD800.skp", "SketchUp could not open the file (SUResult 5)."},
#else
        {files.dir() / "bad\xff.skp", "The path is not valid UTF-8."},
#endif
        {files.dir() / std::string("nul\0.skp", 8), "The path contains a NUL byte."},
    };
    for (const auto& c : cases) {
        const auto result = read_model_identity(c.path);
        ASSERT_FALSE(result.ok()) << c.path;
        // Compares the whole error with what load_message builds, not just its text.
        EXPECT_EQ(result.error(), load_message(c.text));
    }
}

}  // namespace
}  // namespace kivoro::core
