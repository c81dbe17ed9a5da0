/*
 * Writes and reads the coordinate frames that grid objects carry as text attributes, and lists the
 * grids of a model under distinct names. make_frame_dictionary turns an origin and two directions
 * into a named dictionary of space-separated decimal triples; read_grid_frame finds that
 * dictionary by its name and parses the triples back. Both send their directions through the same
 * orthonormalisation, done in double and narrowed to float at the end, so the axes are
 * perpendicular unit vectors to float precision. list_grids reads the frame of each grid object,
 * leaves out those with no readable frame, then settles repeated names.
 */
#include "kivoro/core/queries/grid.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>

#include "kivoro/core/model/classify.hpp"
#include "kivoro/core/base/unicode.hpp"
#include "kivoro/core/model/visibility.hpp"

namespace kivoro::core {
namespace {

double dot(const DVec3& a, const DVec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The unit vector of v, or nothing when 1 / |v| is not a positive finite number.
std::optional<DVec3> unit(const DVec3& v) {
    double inv = 1.0 / std::sqrt(dot(v, v));
    // A zero vector gives infinity here and one too long to square gives 0. The test is negated so
    // that NaN, which fails every comparison, is refused too.
    if (!(inv > 0.0) || !std::isfinite(inv)) return std::nullopt;
    return DVec3{v[0] * inv, v[1] * inv, v[2] * inv};
}

struct Axes {
    DVec3 x, y, z;
};

// Keeps the direction of x and bends y to fit: the part of y along x is removed, and z is their
// right-handed cross product. With x = (2,0,0) and y = (1,3,0), k is 1, the remainder is (0,3,0),
// and the axes come out as (1,0,0), (0,1,0) and (0,0,1). A zero x, or a y that leaves nothing once
// its x part is gone, yields no axes.
std::optional<Axes> orthonormal(const DVec3& x, const DVec3& y) {
    auto ux = unit(x);
    if (!ux) return std::nullopt;
    double k = dot(*ux, y);
    auto uy = unit(DVec3{y[0] - k * (*ux)[0], y[1] - k * (*ux)[1], y[2] - k * (*ux)[2]});
    if (!uy) return std::nullopt;
    const DVec3& a = *ux;
    const DVec3& b = *uy;
    return Axes{a, b, DVec3{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]}};
}

Vec3 to_f32(const DVec3& v) { return {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])}; }

// Shortest fixed-notation decimal that reads back to the same f32.
std::string format_f32(float v) {
    // Fixed notation spells out every place: the largest f32 takes 39 digits and the tiniest ones
    // need just under 50 characters, so 64 always has room.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

std::string format_triple(const Vec3& v) { return format_f32(v[0]) + " " + format_f32(v[1]) + " " + format_f32(v[2]); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A finite decimal number: [sign] digits [. digits] [e [sign] digits], at
// least one digit in the mantissa, read as the nearest f32.
std::optional<float> parse_number(std::string_view s) {
    size_t i = 0;
    bool negative = false;
    // The sign is taken off by hand because std::from_chars does not accept a leading plus. A
    // second sign, as in "+-5", stays in the body and fails for want of a digit.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    std::string_view body = s.substr(i);
    size_t j = 0;
    size_t mantissa_digits = 0;
    while (j < body.size() && is_digit(body[j])) ++j, ++mantissa_digits;
    if (j < body.size() && body[j] == '.') {
        ++j;
        while (j < body.size() && is_digit(body[j])) ++j, ++mantissa_digits;
    }
    if (mantissa_digits == 0) return std::nullopt;  // also inf / nan words: non-finite
    if (j < body.size() && (body[j] == 'e' || body[j] == 'E')) {
        ++j;
        if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
        size_t exp_digits = 0;
        while (j < body.size() && is_digit(body[j])) ++j, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (j != body.size()) return std::nullopt;
    float value = 0;
    auto r = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    // from_chars reports this for values too large and too small alike, so the text is read again
    // as a double to tell them apart: 1e39 exceeds the f32 maximum and is refused, while 1e-50
    // narrows to 0 and is kept.
    if (r.ec == std::errc::result_out_of_range) {
        // Overflow is no number; underflow rounds to the nearest tiny f32.
        double d = std::strtod(std::string(body).c_str(), nullptr);
        if (!(std::fabs(d) <= std::numeric_limits<float>::max())) return std::nullopt;
        value = static_cast<float>(d);
    } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
        return std::nullopt;
    }
    if (!std::isfinite(value)) return std::nullopt;
    return negative ? -value : value;
}

}  // namespace

std::optional<std::array<Vec3, 3>> orthonormal_frame(const DVec3& x, const DVec3& y) {
    auto axes = orthonormal(x, y);
    if (!axes) return std::nullopt;
    return std::array<Vec3, 3>{to_f32(axes->x), to_f32(axes->y), to_f32(axes->z)};
}

std::optional<AttributeDictionary> make_frame_dictionary(const DVec3& origin, const DVec3& x, const DVec3& y) {
    auto axes = orthonormal_frame(x, y);
    if (!axes) return std::nullopt;
    AttributeDictionary d;
    d.name = std::string(kFrameDictionaryName);
    d.entries.push_back({"origin", "String", format_triple(to_f32(origin))});
    d.entries.push_back({"x", "String", format_triple((*axes)[0])});
    d.entries.push_back({"y", "String", format_triple((*axes)[1])});
    d.entries.push_back({"z", "String", format_triple((*axes)[2])});
    return d;
}

// The first entry with the key decides, even if a later duplicate would parse. Its value must hold
// exactly three numbers; one bad token rejects the whole triple.
std::optional<Vec3> attribute_triple(const std::vector<AttributeEntry>& entries, std::string_view key) {
    const AttributeEntry* entry = nullptr;
    for (const auto& e : entries) {
        if (e.key == key) {
            entry = &e;
            break;
        }
    }
    if (!entry) return std::nullopt;
    // Decoded to code points first, so that whitespace outside ASCII also separates the numbers.
    std::u32string text = unicode::to_utf32(entry->value);
    std::vector<std::string> tokens;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && unicode::is_whitespace(text[i])) ++i;
        size_t start = i;
        while (i < text.size() && !unicode::is_whitespace(text[i])) ++i;
        if (i > start) tokens.push_back(unicode::to_utf8(std::u32string_view(text).substr(start, i - start)));
    }
    if (tokens.size() != 3) return std::nullopt;
    Vec3 out{};
    for (int k = 0; k < 3; ++k) {
        auto v = parse_number(tokens[k]);
        if (!v) return std::nullopt;
        out[k] = *v;
    }
    return out;
}

std::optional<GridFrame> read_grid_frame(const std::vector<AttributeDictionary>& dictionaries) {
    const AttributeDictionary* dict = nullptr;
    for (const auto& d : dictionaries) {
        if (d.name == kFrameDictionaryName) {
            dict = &d;
            break;
        }
    }
    if (!dict) return std::nullopt;
    auto x = attribute_triple(dict->entries, "x");
    auto y = attribute_triple(dict->entries, "y");
    // The stored z must be present and parse, but its value is not used: the z axis returned is
    // computed again from x and y, which keeps the frame right-handed.
    auto z = attribute_triple(dict->entries, "z");
    if (!x || !y || !z) return std::nullopt;
    auto axes = orthonormal(DVec3{(*x)[0], (*x)[1], (*x)[2]}, DVec3{(*y)[0], (*y)[1], (*y)[2]});
    if (!axes) return std::nullopt;
    auto origin = attribute_triple(dict->entries, "origin");
    if (!origin) return std::nullopt;
    return GridFrame{*origin, to_f32(axes->x), to_f32(axes->y), to_f32(axes->z)};
}

std::vector<GridEntry> list_grids(const ModelTables& model) {
    std::vector<GridEntry> grids;
    for (uint32_t i = 0; i < model.objects.size(); ++i) {
        const auto& info = model.objects[i].info;
        if (!info || !is_grid(info->dictionaries)) continue;
        auto frame = read_grid_frame(info->dictionaries);
        if (!frame) continue;
        std::string name = unicode::trim(object_label(model, i));
        grids.push_back(GridEntry{name.empty() ? std::string("Grid") : std::move(name), i, *frame});
    }
    // A repeated name becomes "name (n)" with n = its occurrence number, or
    // the next free number when a grid is already called that, so every name
    // in the list is unique. First occurrences keep their label.
    std::set<std::string> taken;
    // Every label is entered in the set before any is changed, so a generated name cannot take one
    // that a later grid already carries.
    std::vector<bool> repeated(grids.size(), false);
    for (size_t k = 0; k < grids.size(); ++k) repeated[k] = !taken.insert(grids[k].name).second;
    std::map<std::string, uint64_t> seen;
    for (size_t k = 0; k < grids.size(); ++k) {
        // Counts by the original label and runs for first occurrences too, so the second "Grid"
        // starts at n = 2. For the labels "Grid", "Grid", "Grid (2)", the second grid finds "Grid
        // (2)" taken and becomes "Grid (3)", and the third keeps its name.
        uint64_t earlier = seen[grids[k].name]++;
        if (!repeated[k]) continue;
        for (uint64_t n = earlier + 1;; ++n) {
            std::string candidate = grids[k].name + " (" + std::to_string(n) + ")";
            if (taken.insert(candidate).second) {
                grids[k].name = std::move(candidate);
                break;
            }
        }
    }
    return grids;
}

}  // namespace kivoro::core
