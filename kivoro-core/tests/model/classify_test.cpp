/*
 * Pins down the text rules that decide what a model's names and attributes mean: tag names are
 * normalized and sorted into body or feature tags, attribute keys and values are matched against
 * class names, and package names become keys and labels. The matching forgives case, spacing and
 * some punctuation, so the tests pair accepted spellings with near misses. The last test runs
 * flag_members_and_plates, which applies the class rules to the objects of a model.
 */
#include "kivoro/core/model/classify.hpp"

#include <gtest/gtest.h>

namespace kivoro::core {
namespace {

using Dicts = std::vector<AttributeDictionary>;

// Builds a list of one dictionary with one entry, in the order key, type, value. The type is fixed
// to "String" since these tests vary only names and values.
Dicts one(std::string dict, std::string key, std::string value) {
    return {{std::move(dict), {{std::move(key), "String", std::move(value)}}}};
}

TEST(NormalizeTagName, DefaultLayerNamesBecomeUntagged) {
    // Trimming covers Unicode spaces too: the last name starts with U+00A0, a no-break space.
    for (const char* name : {"Layer0", "  Layer0\t", "LAYER0", "", "   ", "UNTAGGED", "untagged", "\xC2\xA0Untagged"})
        EXPECT_EQ(normalize_tag_name(name), "Untagged") << '"' << name << '"';
    // Inner spaces are kept, so this is an ordinary tag and not the default layer.
    EXPECT_EQ(normalize_tag_name("Layer 0"), "Layer 0");
    EXPECT_EQ(normalize_tag_name("Layer00"), "Layer00");
    EXPECT_EQ(normalize_tag_name("  Steel:S_B "), "Steel:S_B");
}

TEST(NormalizeTagName, ComposesButKeepsCompatibilityCharacters) {
    EXPECT_EQ(normalize_tag_name("Caf"
                                 "e\xCC\x81"),
              "Caf\xC3\xA9");                                           // e + U+0301 -> U+00E9
    // Canonical composition leaves the fi ligature alone; a compatibility form would turn it into
    // the letters f and i and could merge two different tags.
    EXPECT_EQ(normalize_tag_name("\xEF\xAC\x81le"), "\xEF\xAC\x81le");  // U+FB01 stays
}

TEST(IsBodyTag, FeatureWordsAnywhereInTheName) {
    EXPECT_TRUE(is_body_tag(""));
    EXPECT_TRUE(is_body_tag("Steel"));
    EXPECT_TRUE(is_body_tag("Center Line"));
    EXPECT_TRUE(is_body_tag("Hole"));
    for (const char* name :
         {"BOLT HEADS", "Bolt Heads 2", "center lines 2", "Labels", "Hole Etches", "Holes", "Shear Studs", " label "})
        EXPECT_FALSE(is_body_tag(name)) << name;
}

TEST(KeyMatches, TailComparedOnAlphanumericsOnly) {
    // Only the part after the last separator counts, then case and punctuation are dropped:
    // "a/b::Ifc 2X3" leaves "Ifc 2X3", which compares as ifc2x3.
    for (const char* key : {"IFC2x3", "ifc2x3", "IFC_2x3", "Schema.IFC2x3", "a/b::Ifc 2X3", "x.y/IFC-2x3"})
        EXPECT_TRUE(key_matches(key, "IFC2x3")) << key;
    // The whole tail must match, not a prefix. "IFC2x3::" fails because its tail is empty, and
    // "IFC2x3.other" because its tail is "other".
    for (const char* key : {"IFC2x3Extra", "IFC2", "", "IFC2x3::", "IFC2x3.other"})
        EXPECT_FALSE(key_matches(key, "IFC2x3")) << key;
    EXPECT_TRUE(key_matches("gravlok", "Gravlok"));
    EXPECT_TRUE(key_matches("\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"));  // été / ÉTÉ
    // Each character is mapped on its own with the full mapping: ß gives "SS",
    // which is not the capital sharp s U+1E9E.
    EXPECT_FALSE(key_matches("\xC3\x9F", "\xE1\xBA\x9E"));
}

TEST(KeyMatches, EmptyWord) {
    // An empty word matches a key whose tail has no letters or digits, such as "x::" or "--", but
    // a key that is itself empty matches nothing, not even an empty word.
    EXPECT_TRUE(key_matches("x::", ""));
    EXPECT_TRUE(key_matches("--", ""));
    EXPECT_FALSE(key_matches("x", ""));
    EXPECT_FALSE(key_matches("", ""));
}

TEST(HasClassification, GravlokValuesKeysAndDictionaries) {
    // The value must be the schema name, "::" and the class, ignoring case and outer spaces. An
    // inner space, a longer schema name or a further "::" part all break the match.
    EXPECT_TRUE(has_classification(one("Any", "k", "Gravlok::member"), "Member"));
    EXPECT_TRUE(has_classification(one("Any", "k", "gravlok::Member "), "Member"));
    EXPECT_TRUE(has_classification(one("Any", "k", " GRAVLOK::MEMBER"), "member"));
    EXPECT_FALSE(has_classification(one("Any", "k", "Gravlok:: Member"), "Member"));
    EXPECT_FALSE(has_classification(one("Any", "k", "MyGravlok::Member"), "Member"));
    EXPECT_FALSE(has_classification(one("Any", "k", "Gravlok::Member::X"), "Member"));
    // A key naming Gravlok, or a dictionary named exactly Gravlok, with the class as value.
    EXPECT_TRUE(has_classification(one("AppliedSchemaTypes", "Gravlok", "Member"), "Member"));
    // The key is reduced to its tail, so "x.gravlok" counts as Gravlok. Dictionary names are not
    // reduced here, which is why "Instance::Gravlok" below is refused.
    EXPECT_TRUE(has_classification(one("Definition::AppliedSchemaTypes", "x.gravlok", " plate "), "Plate"));
    EXPECT_TRUE(has_classification(one(" Gravlok ", "SchemaType", "Plate"), "Plate"));
    EXPECT_FALSE(has_classification(one("Instance::Gravlok", "SchemaType", "Plate"), "Plate"));
    EXPECT_FALSE(has_classification(one("Gravlok", "SchemaType", "Plates"), "Plate"));
    EXPECT_FALSE(has_classification({}, "Member"));
}

TEST(HasIfcClass, IfcKeysAndSchemaDictionaries) {
    // In an applied-schema dictionary the key does not matter. In other dictionaries the key has
    // to name a known schema: "IFC 2x3" and "schema/ifc4" pass, while "IFC4x1" and "Type" do not.
    EXPECT_TRUE(has_ifc_class(one("IfcAppliedSchemaTypes", "anything", " Plate "), "Plate"));
    EXPECT_TRUE(has_ifc_class(one("Definition::APPLIEDSCHEMATYPES", "k", "ifcmember"), "IfcMember"));
    EXPECT_TRUE(has_ifc_class(one("Props", "IFC 2x3", "IfcMember"), "IfcMember"));
    EXPECT_TRUE(has_ifc_class(one("Props", "schema/ifc4", "Member"), "Member"));
    EXPECT_FALSE(has_ifc_class(one("Props", "IFC4x1", "Member"), "Member"));
    EXPECT_FALSE(has_ifc_class(one("Props", "Type", "Member"), "Member"));
}

TEST(IsGrid, ClassificationOrSchemaTypeEntry) {
    EXPECT_TRUE(is_grid(one("x", "k", "Gravlok::Grid")));
    // This second route accepts a prefixed dictionary name, unlike has_classification, and drops
    // colons and spaces before the value: " ::grid " is read as grid. The key and the value must
    // still match in full.
    EXPECT_TRUE(is_grid(one("Definition::Gravlok", " SchemaType ", " ::grid ")));
    EXPECT_TRUE(is_grid(one("Instance:: Gravlok ", "schematype", ": Grid")));
    EXPECT_FALSE(is_grid(one("Definition::Gravlok", "SchemaTypes", "grid")));
    EXPECT_FALSE(is_grid(one("Definition::NotGravlok", "schematype", "grid")));
    EXPECT_FALSE(is_grid(one("Gravlok", "schematype", "gridline")));
}

TEST(PackageKey, Cases) {
    struct Case {
        const char* name;
        std::optional<std::string> key;
    };
    // The prefix is written in capitals and the rest keeps its case: "pkg_3 b" loses the
    // underscore and the space and gives PKG3b. A tab is kept. A digit may follow the prefix
    // directly, but a letter needs a separator, so "pkgA" has no key.
    const Case cases[] = {{"pkg", "PKG"},           {"  pkg12  ", "PKG12"}, {"pkg 12", "PKG12"},
                          {"Pkg-A.1", "PKGA1"},     {"pkg_3 b", "PKG3b"},   {"pkg\t3", "PKG\t3"},
                          {"pkgA", std::nullopt},   {"pkgs", std::nullopt}, {"Package 4", std::nullopt},
                          {"xpkg 1", std::nullopt}, {"pk", std::nullopt}};
    for (const Case& c : cases) EXPECT_EQ(package_key(c.name), c.key) << c.name;
}

TEST(PackageLabel, Cases) {
    struct Case {
        const char* name;
        std::optional<std::string> label;
    };
    // Unlike the key, the label keeps words apart and is all capitals. In "Pkg_1.2-b" the
    // underscore becomes a space while the dot and inner hyphen stay, giving PKG 1.2-B. The string
    // after the sharp s is split because the e that follows is a hex digit and would extend the
    // escape.
    const Case cases[] = {{"pkg", "PKG"},
                          {"pkg  12  a", "PKG 12 A"},
                          {"pkg-", "PKG"},
                          {"Pkg_1.2-b", "PKG 1.2-B"},
                          {"PKG - 3 b", "PKG 3 B"},
                          {"pkg\t3\xE3\x80\x80x", "PKG 3 X"},  // U+3000 splits too
                          {"pkg stra\xC3\x9F"
                           "e",
                           "PKG STRASSE"},
                          {"pkgs", std::nullopt}};
    for (const Case& c : cases) EXPECT_EQ(package_label(c.name), c.label) << c.name;
}

TEST(FlagMembersAndPlates, BothFlagsAndObjectsWithoutInfo) {
    ModelTables m;
    m.objects.resize(4);
    m.objects[1].info = NodeInfo{};
    // One object can be both: the first dictionary makes it a member, the second a plate, so the
    // two flags must be decided independently.
    m.objects[1].info->dictionaries = {{"Gravlok", {{"SchemaType", "String", "Member"}}},
                                       {"IFC", {{"IFC2x3", "String", "IfcPlate"}}}};
    m.objects[2].info = NodeInfo{};
    m.objects[2].info->dictionaries = one("Definition::AppliedSchemaTypes", "IFC 2x3", "IfcMember");
    // Set beforehand to show that an object without info is skipped, not reset to false.
    m.objects[3].member = true;  // no NodeInfo: left alone
    flag_members_and_plates(m);
    EXPECT_FALSE(m.objects[0].member || m.objects[0].plate);
    EXPECT_TRUE(m.objects[1].member && m.objects[1].plate);
    EXPECT_TRUE(m.objects[2].member);
    EXPECT_FALSE(m.objects[2].plate);
    EXPECT_TRUE(m.objects[3].member);
}

}  // namespace
}  // namespace kivoro::core
