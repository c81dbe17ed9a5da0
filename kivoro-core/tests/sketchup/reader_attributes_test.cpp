// Attribute dictionaries: typed values as label and text, prefixes, and the
// model-level values the load reads.
#include <gtest/gtest.h>

#include "reader_support.hpp"

namespace kivoro::core {
namespace {

using testing::load_ok;
using testing::model_json;
using testing::object_index;
using testing::SketchUpFiles;

// Writes small JSON models to scratch files, loads each one and compares the attribute text and
// model-level values in the resulting tables. The first test covers every entry of one group's
// dictionary, with its type label, text and order. The others read values from model-level
// dictionaries, where lists, padding and letter case are reduced to a single string. A "fail" list
// in the JSON names the SDK calls that fail for that value.
TEST(SketchUpAttributes, TypedValuesAsText) {
    SketchUpFiles files;
    const ModelTables m = load_ok(files.write("a.skp", model_json(R"("entities": {"groups": [{"name": "A",
        "attributes": {"Values": {
          "bool": true,
          "tenth": {"type": "Double", "value": 0.1},
          "three": {"type": "Double", "value": 3},
          "vec": {"type": "Vector3D", "value": [1, 2.5, 0]},
          "strings": ["A", "B"],
          "nested": {"type": "Array", "value": [{"type": "Array", "value": [{"type": "Int32", "value": 1}, {"type": "Int32", "value": 2}]}]},
          "colour": {"type": "Color", "value": [1, 2, 3, 4]},
          "time": {"type": "Time", "value": 5},
          "byte": {"type": "Byte", "value": 255},
          "short": {"type": "Short", "value": -5},
          "int": 42,
          "float": {"type": "Float", "value": 0.1},
          "small": {"type": "Double", "value": 2.5e-7},
          "big": {"type": "Double", "value": 1e20},
          "negzero": {"type": "Double", "value": -0.0},
          "empty": null,
          "no items": [],
          "unreadable": {"type": "Int32", "value": 1, "fail": ["SUTypedValueGetType"]},
          "lost": {"type": "Int32", "value": 1, "fail": ["SUAttributeDictionaryGetValue"]},
          "getter fails": {"type": "Int32", "value": 7, "fail": ["SUTypedValueGetInt32"]},
          "nul\u0000key": "x"
        },
        "No keys": {}}}]})")));
    const ModelObject& a = m.objects[object_index(m, "A")];
    ASSERT_TRUE(a.info);
    ASSERT_EQ(a.info->dictionaries.size(), 2u);
    // The 21 keys written give 19 entries, in the order of the JSON. "lost" is left out because
    // its value cannot be fetched, and the key holding a NUL is left out too, not cut to "nul".
    // When only the type is unreadable the entry stays with a label and no text; when the typed
    // getter fails the type stays and the text is the zero default, here "0" and not 7.
    const std::vector<AttributeEntry> expected{
        {"bool", "Bool", "true"},
        {"tenth", "Double", "0.1"},
        {"three", "Double", "3"},
        {"vec", "Vector3D", "1, 2.5, 0"},
        {"strings", "Array", "[A, B]"},
        {"nested", "Array", "[[1, 2]]"},
        {"colour", "Unsupported", ""},
        {"time", "Unsupported", ""},
        {"byte", "Byte", "255"},
        {"short", "Short", "-5"},
        {"int", "Int32", "42"},
        {"float", "Float", "0.1"},
        {"small", "Double", "0.00000025"},
        {"big", "Double", "100000000000000000000"},
        {"negzero", "Double", "-0"},
        {"empty", "Empty", ""},
        {"no items", "Array", "[]"},
        {"unreadable", "Unreadable", ""},
        {"getter fails", "Int32", "0"},
    };
    EXPECT_EQ(a.info->dictionaries[0].name, "Values");
    EXPECT_EQ(a.info->dictionaries[0].entries, expected);
    EXPECT_EQ(a.info->dictionaries[1].name, "No keys");
    EXPECT_TRUE(a.info->dictionaries[1].entries.empty());
}

TEST(SketchUpAttributes, ModelCodeForms) {
    SketchUpFiles files;
    struct Case {
        const char* code_json;
        const char* code;
    } cases[] = {
        {"12345678", "12345678"},
        {R"([" 12345ab ", "99999ZZ"])", "12345AB"},
        {"[]", ""},
        {R"({"type": "Short", "value": 1234})", ""},
        {R"("1234567")", "1234567"},
    };
    // Each round writes a.skp again, so a model must be loaded before the next case replaces it.
    for (const auto& c : cases) {
        const ModelTables m = load_ok(files.write(
            "a.skp", model_json(std::string(R"("attributes": {"CalvorinKivoro": {"Code": )") + c.code_json + "}}")));
        // In the list case the first item " 12345ab " is trimmed and put in capitals, and the
        // second item is ignored. An empty list and the Short both leave the code empty.
        EXPECT_EQ(m.code, c.code) << c.code_json;
        EXPECT_EQ(m.project_builder, "");
        EXPECT_EQ(m.fabricator, "");
    }
}

TEST(SketchUpAttributes, ArrayOfFirstItemForModelSettings) {
    SketchUpFiles files;
    const ModelTables m = load_ok(files.write("a.skp", model_json(R"("attributes": {"ModelSettings": {
        "project_builder": [" Builder One ", "Two"], "fabricator": {"type": "Double", "value": 2.5}}})")));
    // The first item loses its outer spaces, and a Double is accepted as its text.
    EXPECT_EQ(m.project_builder, "Builder One");
    EXPECT_EQ(m.fabricator, "2.5");
}

}  // namespace
}  // namespace kivoro::core
