// Layers as tags: names, colours, per-scene visibility with layer folders,
// and the per-scene hidden flags of elements.
#include <gtest/gtest.h>

#include "reader_support.hpp"

namespace kivoro::core {
namespace {

using testing::load_ok;
using testing::model_json;
using testing::object_index;
using testing::SketchUpFiles;
using testing::tag_index;

std::vector<uint8_t> shown_per_scene(const ModelTables& m, uint32_t tag) {
    std::vector<uint8_t> out;
    for (const Scene& s : m.scenes) out.push_back(s.tag_shown.at(tag));
    return out;
}

std::vector<uint8_t> hidden_per_scene(const ModelTables& m, uint32_t object) {
    std::vector<uint8_t> out;
    for (uint64_t s = 0; s < m.scenes.size(); ++s) out.push_back(object_hidden_in_scene(m, object, s) ? 1 : 0);
    return out;
}

TEST(SketchUpTags, VisibilityPerScene) {
    const ModelTables m = load_ok(testing::sketchup_data("tags.kskp"));
    ASSERT_EQ(m.scenes.size(), 4u);  // Model, Remember, Forget, Remember none
    struct Case {
        const char* tag;
        std::vector<uint8_t> shown;
    } cases[] = {
        {"Steel", {1, 1, 1, 1}},
        // Hidden in the model: hidden where scenes do not remember tags; the
        // scene behaviour (shown by default) decides where they do.
        {"Hidden layer", {0, 1, 0, 1}},
        // Listed by a remembering scene: the behaviour is turned round.
        {"Listed shown", {1, 0, 1, 1}},
        {"Listed hidden", {1, 1, 1, 0}},
        // A folder listed by the scene hides the layers inside it.
        {"In folder", {1, 0, 1, 1}},
        // A folder switched off in the model hides its layers outside scenes.
        {"In off folder", {0, 1, 0, 1}},
        {"Untagged", {1, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        auto t = tag_index(m, c.tag);
        ASSERT_TRUE(t) << c.tag;
        EXPECT_EQ(shown_per_scene(m, *t), c.shown) << c.tag;
    }
}

TEST(SketchUpTags, NamesFoldAndColoursComeFromTheFirstLayer) {
    const ModelTables m = load_ok(testing::sketchup_data("tags.kskp"));
    const auto steel = tag_index(m, "Steel");
    ASSERT_TRUE(steel);
    EXPECT_EQ(m.objects[object_index(m, "on steel again")].tag, *steel);
    EXPECT_EQ(m.tags[*steel].color, (Vec3{1, 0, 0}));
    EXPECT_EQ(shown_per_scene(m, *steel), (std::vector<uint8_t>{1, 1, 1, 1}));
    // The alpha byte of a layer colour is ignored; a layer without one has none.
    EXPECT_EQ(m.tags[*tag_index(m, "Hidden layer")].color, (Vec3{0, 0, 1}));
    EXPECT_FALSE(m.tags[*tag_index(m, "Listed shown")].color);
    // No layer and the default layer both are "Untagged", tag 0.
    EXPECT_EQ(m.objects[object_index(m, "on no layer")].tag, 0u);
    EXPECT_EQ(m.objects[object_index(m, "on layer0")].tag, 0u);
    EXPECT_EQ(m.tags[0].name, "Untagged");
    size_t untagged = 0;
    for (const Tag& t : m.tags) untagged += t.name == "Untagged";
    EXPECT_EQ(untagged, 1u);
}

TEST(SketchUpTags, HiddenFlagsPerScene) {
    const ModelTables m = load_ok(testing::sketchup_data("tags.kskp"));
    EXPECT_EQ(hidden_per_scene(m, object_index(m, "hidden group")), (std::vector<uint8_t>{1, 0, 1, 1}));
    EXPECT_EQ(hidden_per_scene(m, object_index(m, "hidden in forget")), (std::vector<uint8_t>{0, 0, 1, 0}));
    EXPECT_EQ(hidden_per_scene(m, object_index(m, "on steel")), (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(hidden_per_scene(m, 0), (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST(SketchUpTags, OnlyTheInnermost64FoldersCount) {
    // Two chains of 70 folders; in one the 65th from the layer is switched
    // off (beyond the limit), in the other the 64th (within it).
    std::string folders, layers;
    for (const char* chain : {"a", "b"}) {
        for (int i = 0; i < 70; ++i) {
            const std::string id = std::string(chain) + std::to_string(i);
            const bool off = (chain[0] == 'a' && i == 64) || (chain[0] == 'b' && i == 63);
            if (!folders.empty()) folders += ",";
            folders += R"({"id": ")" + id + R"(", "name": "F", "visible": )" + (off ? "false" : "true") +
                       (i < 69 ? R"(, "folder": ")" + std::string(chain) + std::to_string(i + 1) + "\"" : "") + "}";
        }
    }
    SketchUpFiles files;
    const ModelTables m = load_ok(files.write("deep.skp", model_json(R"("layer_folders": [)" + folders + R"(],
        "layers": [{"name": "Deep A", "folder": "a0"}, {"name": "Deep B", "folder": "b0"}],
        "entities": {"groups": [{"name": "x", "layer": "Deep A"}, {"name": "y", "layer": "Deep B"}]})")));
    EXPECT_EQ(m.scenes[0].tag_shown.at(*tag_index(m, "Deep A")), 1);
    EXPECT_EQ(m.scenes[0].tag_shown.at(*tag_index(m, "Deep B")), 0);
}

TEST(SketchUpTags, UnreadableLayerStateCountsAsShown) {
    SketchUpFiles files;
    const ModelTables m = load_ok(files.write("a.skp", model_json(R"(
        "layers": [{"name": "Odd", "visible": false, "fail": ["SULayerGetVisibility"]},
                   {"name": "Nameless", "fail": ["SULayerGetName"]}],
        "entities": {"groups": [{"name": "g", "layer": "Odd"},
                                {"name": "n", "layer": "Nameless"},
                                {"name": "h", "layer": "Odd", "fail": ["SUDrawingElementGetLayer"]}]})")));
    const auto odd = tag_index(m, "Odd");
    ASSERT_TRUE(odd);
    EXPECT_EQ(m.scenes[0].tag_shown.at(*odd), 1);
    // An unreadable name is the empty name, which is "Untagged"; so is the
    // tag of an element whose layer cannot be read.
    EXPECT_EQ(m.objects[object_index(m, "n")].tag, 0u);
    EXPECT_EQ(m.objects[object_index(m, "h")].tag, 0u);
}

}  // namespace
}  // namespace kivoro::core
