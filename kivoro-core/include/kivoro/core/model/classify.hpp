// What the steel models say through names and attribute dictionaries: the
// default layer, feature tags, Gravlok and IFC classification, grids and
// erection packages. Pure functions over UTF-8 texts; nothing fails.
// Any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kivoro/core/base/text.hpp"
#include "kivoro/core/model/model.hpp"

namespace kivoro::core {

// NFC, trimmed; the empty name, "Layer0" and "untagged" (ASCII case ignored)
// become "Untagged".
std::string normalize_tag_name(std::string_view name);
// False when the trimmed, lower-cased name holds a feature word ("holes",
// "bolt heads", "studs", "label", "center lines", "etches").
bool is_body_tag(std::string_view name);
// Whether an attribute key names `word`: its tail after the right-most
// "::", "." or "/" compared on alphanumerics only, upper-cased.
bool key_matches(std::string_view key, std::string_view word);
// Classified as `name` through Gravlok ("Gravlok::Member" values, or a
// Gravlok key or dictionary whose value is `name`).
bool has_classification(std::span<const AttributeDictionary> dictionaries, std::string_view name);
// An IFC2x3/IFC4 entry, or an entry of an "AppliedSchemaTypes" dictionary, holds `name`.
bool has_ifc_class(std::span<const AttributeDictionary> dictionaries, std::string_view name);
bool is_grid(std::span<const AttributeDictionary> dictionaries);
// "PKG" and the rest without ' ', '-', '.', '_' for an erection-package name
// ("pkg 12" -> "PKG12"); none when the name is no package.
std::optional<std::string> package_key(std::string_view name);
// "PKG" or "PKG " and the rest's words upper-cased ("pkg  12  a" -> "PKG 12 A").
std::optional<std::string> package_label(std::string_view name);
// Sets `member` and `plate` of every object that has NodeInfo.
void flag_members_and_plates(ModelTables& model);

}  // namespace kivoro::core
