/*
 * Reads meaning out of free text: tag names, attribute dictionaries and package names. The builder
 * passes tag names through normalize_tag_name and is_body_tag as tags are added, and calls
 * flag_members_and_plates once the objects are in their final table. The dictionary checks compare
 * an entry's trimmed value without regard to ASCII case, usually after testing whether its
 * dictionary or key qualifies.
 */
#include "kivoro/core/model/classify.hpp"

#include <array>

#include "kivoro/core/base/unicode.hpp"

namespace kivoro::core {
namespace {

using unicode::trim_view;

// Looked for as substrings of a lower-cased name, so an entry with a capital letter would never
// match.
constexpr std::array<std::string_view, 6> kFeatureWords = {"holes", "bolt heads",   "studs",
                                                           "label", "center lines", "etches"};

// The part of `key` after the separator that starts furthest right.
std::string_view key_tail(std::string_view key) {
    // For "a::b.c" the last "::" is at 1 and the last "." at 4, so the dot wins and the tail is
    // "c". A key that ends in a separator has an empty tail.
    std::size_t best = std::string_view::npos;
    std::size_t skip = 0;
    for (std::string_view sep : {std::string_view("::"), std::string_view("."), std::string_view("/")}) {
        std::size_t at = key.rfind(sep);
        if (at == std::string_view::npos) continue;
        if (best == std::string_view::npos || at > best) {
            best = at;
            skip = sep.size();
        }
    }
    return best == std::string_view::npos ? key : key.substr(best + skip);
}

bool is_package_separator(char32_t cp) { return cp == U'-' || cp == U'.' || cp == U'_' || unicode::is_whitespace(cp); }

}  // namespace

// NFC makes differently composed spellings of a name equal. A blank name, "Layer0" and "untagged"
// in any ASCII case all become the one name "Untagged".
std::string normalize_tag_name(std::string_view name) {
    std::string n = unicode::nfc(name);
    std::string_view t = trim_view(n);
    if (t.empty() || equals_ignore_ascii_case(t, "Layer0") || equals_ignore_ascii_case(t, "untagged"))
        return "Untagged";
    return std::string(t);
}

// A blank name counts as body; a feature word anywhere in the name, as in "Anchor Holes 2", rules
// it out.
bool is_body_tag(std::string_view name) {
    std::string t = unicode::to_lower(trim_view(name));
    if (t.empty()) return true;
    for (std::string_view w : kFeatureWords)
        if (t.find(w) != std::string::npos) return false;
    return true;
}

// Compares the key's tail with word, ignoring case and skipping whatever is not alphanumeric in
// the tail. Nothing is skipped in word, so it must be purely alphanumeric. "x.IFC 2x-3" matches
// "IFC2x3", but "IFC4x" runs past the end of "IFC4" and fails.
bool key_matches(std::string_view key, std::string_view word) {
    if (key.empty()) return false;
    std::string_view tail = key_tail(key);
    std::size_t w = 0;
    for (std::size_t pos = 0; pos < tail.size();) {
        char32_t c = unicode::next_code_point(tail, pos);
        if (!unicode::is_alphanumeric(c)) continue;
        if (w >= word.size()) return false;
        char32_t d = unicode::next_code_point(word, w);
        if (c != d && unicode::upper_mapping(c) != unicode::upper_mapping(d)) return false;
    }
    return w == word.size();
}

bool has_classification(std::span<const AttributeDictionary> dictionaries, std::string_view name) {
    for (const AttributeDictionary& d : dictionaries) {
        bool gravlok_dictionary = equals_ignore_ascii_case(trim_view(d.name), "Gravlok");
        for (const AttributeEntry& e : d.entries) {
            std::string_view v = trim_view(e.value);
            // The prefix has 7 characters and "::" two more, so the name starts at 9. A value in
            // this form counts under any key in any dictionary; a bare name needs a matching
            // dictionary or key.
            if (v.find("::") == 7 && equals_ignore_ascii_case(v.substr(0, 7), "Gravlok") &&
                equals_ignore_ascii_case(v.substr(9), name))
                return true;
            if ((gravlok_dictionary || key_matches(e.key, "Gravlok")) && equals_ignore_ascii_case(v, name)) return true;
        }
    }
    return false;
}

bool has_ifc_class(std::span<const AttributeDictionary> dictionaries, std::string_view name) {
    for (const AttributeDictionary& d : dictionaries) {
        // A dictionary whose name contains this word vouches for all its entries; elsewhere the
        // entry's own key must name one of the two IFC versions.
        bool schema_dictionary = unicode::to_lower(d.name).find("appliedschematypes") != std::string::npos;
        for (const AttributeEntry& e : d.entries) {
            bool counts = schema_dictionary || key_matches(e.key, "IFC2x3") || key_matches(e.key, "IFC4");
            if (counts && equals_ignore_ascii_case(trim_view(e.value), name)) return true;
        }
    }
    return false;
}

bool is_grid(std::span<const AttributeDictionary> dictionaries) {
    if (has_classification(dictionaries, "Grid")) return true;
    for (const AttributeDictionary& d : dictionaries) {
        std::string_view last = d.name;
        if (std::size_t at = last.rfind("::"); at != std::string_view::npos) last = last.substr(at + 2);
        if (!equals_ignore_ascii_case(trim_view(last), "Gravlok")) continue;
        for (const AttributeEntry& e : d.entries) {
            if (!equals_ignore_ascii_case(trim_view(e.key), "schematype")) continue;
            std::string_view v = trim_view(e.value);
            while (!v.empty() && v.front() == ':') v.remove_prefix(1);
            if (equals_ignore_ascii_case(trim_view(v), "grid")) return true;
        }
    }
    return false;
}

// Only the character right after the prefix is tested: a digit or separator passes, so "pkgs" is
// no package while bare "pkg" gives "PKG".
std::optional<std::string> package_key(std::string_view name) {
    std::string_view s = trim_view(name);
    if (!starts_with_ignore_ascii_case(s, "pkg")) return std::nullopt;
    std::string_view rest = s.substr(3);
    if (!rest.empty()) {
        std::size_t pos = 0;
        char32_t c = unicode::next_code_point(rest, pos);
        if (!(c >= U'0' && c <= U'9') && !is_package_separator(c)) return std::nullopt;
    }
    std::string key = "PKG";
    // "pkg 1-2" and "PKG12" thus share the key "PKG12".
    for (char c : rest)
        if (c != ' ' && c != '-' && c != '.' && c != '_') key.push_back(c);
    return key;
}

// For "pkg-_12 b" the separators before 12 are skipped and the rest is upper-cased, giving "PKG 12
// B".
std::optional<std::string> package_label(std::string_view name) {
    if (!package_key(name)) return std::nullopt;
    std::string_view rest = trim_view(name).substr(3);
    std::size_t pos = 0;
    while (pos < rest.size()) {
        std::size_t next = pos;
        if (!is_package_separator(unicode::next_code_point(rest, next))) break;
        pos = next;
    }
    rest = rest.substr(pos);
    // Split at white space and join the pieces with single spaces.
    std::string joined;
    std::size_t piece_start = 0;
    bool in_piece = false;
    for (std::size_t at = 0; at < rest.size();) {
        std::size_t here = at;
        bool white = unicode::is_whitespace(unicode::next_code_point(rest, at));
        if (!white && !in_piece) {
            piece_start = here;
            in_piece = true;
        } else if (white && in_piece) {
            if (!joined.empty()) joined.push_back(' ');
            joined.append(rest.substr(piece_start, here - piece_start));
            in_piece = false;
        }
    }
    if (in_piece) {
        if (!joined.empty()) joined.push_back(' ');
        joined.append(rest.substr(piece_start));
    }
    if (joined.empty()) return std::string("PKG");
    return "PKG " + unicode::to_upper(joined);
}

// The two flags are set independently, so an object can be both; one without info keeps the flags
// it has.
void flag_members_and_plates(ModelTables& model) {
    for (ModelObject& o : model.objects) {
        if (!o.info) continue;
        const auto& d = o.info->dictionaries;
        o.member = has_classification(d, "Member") || has_classification(d, "IfcMember") ||
                   has_ifc_class(d, "Member") || has_ifc_class(d, "IfcMember");
        o.plate = has_classification(d, "Plate") || has_classification(d, "IfcPlate") || has_ifc_class(d, "Plate") ||
                  has_ifc_class(d, "IfcPlate");
    }
}

}  // namespace kivoro::core
