/*
 * Pulls pictures out of base64 text in a model object's attributes, turns them into textures, and
 * shows one in a view that pans and zooms. find_member_documents searches an object and its
 * relatives, and decode_document_image checks, decodes and shrinks the picture before giving its
 * pixels to the TextureSink. The outcome is cached per object, so the search runs again only for
 * another object or a cleared list. The view functions change a DocumentView, and place() derives
 * the screen rectangle from it, so zooming, clamping and drawing agree on where the picture is.
 */
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#include <stb/stb_image.h>
#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize.h>

#include "kivoro/app/shell/document.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <limits>

#include "kivoro/app/screens/ui.hpp"
#include "kivoro/core/base/unicode.hpp"

namespace kivoro::app {
namespace {

// Strict decoder for one alphabet, where c62 and c63 are the characters for the values 62 and 63.
// Whitespace counts as an error, so callers strip it first; empty text gives an empty vector.
std::optional<std::vector<uint8_t>> decode_base64(std::string_view text, char c62, char c63) {
    std::array<int8_t, 256> map;
    map.fill(-1);
    for (int i = 0; i < 26; ++i) {
        map['A' + i] = static_cast<int8_t>(i);
        map['a' + i] = static_cast<int8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i) map['0' + i] = static_cast<int8_t>(52 + i);
    map[static_cast<unsigned char>(c62)] = 62;
    map[static_cast<unsigned char>(c63)] = 63;
    size_t end = text.size();
    size_t pad = 0;
    // At most two '=' come off; a third stays in the text and fails the map lookup below.
    while (end > 0 && text[end - 1] == '=' && pad < 2) {
        --end;
        ++pad;
    }
    // One character beyond a full group carries 6 bits, too few for a byte.
    if (end % 4 == 1) return std::nullopt;
    // Padding may be left out, but if present it must complete a group of four: "TWE=" passes (3 +
    // 1), "TWE==" does not (3 + 2).
    if (pad && (end + pad) % 4 != 0) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(end / 4 * 3 + 3);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < end; ++i) {
        const int8_t v = map[static_cast<unsigned char>(text[i])];
        if (v < 0) return std::nullopt;
        // For "TWE=" the values are 19, 22 and 4. After two, acc is 1238 with 12 bits, giving 1238
        // >> 4 = 77 ('M') and leaving 6; the third makes 388 with 10 bits, giving 388 >> 2 = 97
        // ('a') and leaving 0.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    if (acc != 0) return std::nullopt;  // stray bits: not a canonical encoding
    return out;
}

// Judges by the leading bytes alone, so the type named in a data URL has no say. The four formats
// are those compiled into stb_image above; anything else gives null.
const char* mime_of(const std::vector<uint8_t>& b) {
    auto starts = [&](std::initializer_list<uint8_t> sig) {
        return b.size() >= sig.size() && std::equal(sig.begin(), sig.end(), b.begin());
    };
    if (starts({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return "image/png";
    if (starts({0xFF, 0xD8, 0xFF})) return "image/jpeg";
    if (starts({'G', 'I', 'F', '8'})) return "image/gif";
    if (starts({'B', 'M'})) return "image/bmp";
    return nullptr;
}

}  // namespace

// Tries the standard alphabet, then the URL-safe one. Text that mixes them, say '+' with '_',
// fails both passes.
std::optional<std::vector<uint8_t>> decode_base64_either(std::string_view text) {
    if (auto d = decode_base64(text, '+', '/')) return d;
    return decode_base64(text, '-', '_');
}

std::optional<DocumentImage> decode_document_image(const TextureSink& sink, std::string_view name, std::string_view text) {
    if (text.size() > kMaxDocumentText) return std::nullopt;
    text = core::unicode::trim_view(text);
    if (text.size() < 48) return std::nullopt;
    // Cheap test before the costly decode: ordinary prose fails at its first space or punctuation
    // mark. A "data:" URL of another kind fails here too, at its colon.
    if (!text.starts_with("data:image")) {
        const size_t n = std::min<size_t>(text.size(), 64);
        for (size_t i = 0; i < n; ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (!(std::isalnum(c) || c == '+' || c == '/' || c == '=' || c == '-' || c == '_' || c == '\r' || c == '\n'))
                return std::nullopt;
        }
    }
    std::string_view payload = text;
    if (text.starts_with("data:")) {
        // The header up to the comma is skipped unread, so the payload is taken as base64 whatever
        // the header says.
        const size_t comma = text.find(',', 5);
        if (comma == std::string_view::npos) return std::nullopt;
        payload = text.substr(comma + 1);
        if (payload.size() < 48) return std::nullopt;
    }
    std::string compact;
    compact.reserve(payload.size());
    // Line-wrapped base64 has to be joined, since the decoder refuses whitespace. Stepping by code
    // point drops a multi-byte space whole.
    for (size_t pos = 0; pos < payload.size();) {
        const size_t from = pos;
        const char32_t cp = core::unicode::next_code_point(payload, pos);
        if (!core::unicode::is_whitespace(cp)) compact.append(payload.substr(from, pos - from));
    }
    auto bytes = decode_base64_either(compact);
    // stb_image takes the length as an int, so a larger size must not reach the cast below.
    if (!bytes || bytes->size() > static_cast<size_t>(std::numeric_limits<int>::max())) return std::nullopt;
    const char* mime = mime_of(*bytes);
    if (!mime) return std::nullopt;
    int w = 0, h = 0, comp = 0;
    const int len = static_cast<int>(bytes->size());
    // Reads only the header, so the pixel limit is applied before the full decode allocates
    // memory.
    if (!stbi_info_from_memory(bytes->data(), len, &w, &h, &comp)) return std::nullopt;
    // Multiplied in 64 bits: 70000 x 70000 is 4.9 billion, which would wrap in 32.
    if (w <= 0 || h <= 0 || static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > kMaxDocumentPixels) return std::nullopt;
    // The last argument forces four channels whatever the file has, which the resize and the sink
    // rely on; comp still reports the file's own count.
    std::unique_ptr<stbi_uc, void (*)(void*)> pixels(stbi_load_from_memory(bytes->data(), len, &w, &h, &comp, 4),
                                                     stbi_image_free);
    if (!pixels) return std::nullopt;
    uint32_t uw = static_cast<uint32_t>(w), uh = static_cast<uint32_t>(h);
    std::vector<uint8_t> scaled;
    const uint8_t* rgba = pixels.get();
    // Both sides shrink by one factor, so the shape is kept. A very thin picture could round to
    // nothing, hence the minimum of 1: with a limit of 1000, 4000 x 1 gives 0.25, rounded to 0 and
    // raised to 1.
    if (std::max(uw, uh) > kMaxDocumentSide) {
        const double s = static_cast<double>(kMaxDocumentSide) / std::max(uw, uh);
        const uint32_t nw = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(uw * s)));
        const uint32_t nh = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(uh * s)));
        scaled.resize(static_cast<size_t>(nw) * nh * 4);
        if (!stbir_resize_uint8(rgba, w, h, 0, scaled.data(), static_cast<int>(nw), static_cast<int>(nh), 0, 4))
            return std::nullopt;
        uw = nw;
        uh = nh;
        rgba = scaled.data();
    }
    // rgba points into pixels or scaled, and both are freed when this function returns.
    auto texture = sink(name, uw, uh, rgba);
    if (!texture) return std::nullopt;
    DocumentImage d;
    d.name = std::string(name);
    d.texture = std::move(texture);
    // Width and height are those of the texture after shrinking, while bytes keeps the encoded
    // file as it came.
    d.width = uw;
    d.height = uh;
    d.bytes = std::make_shared<const std::vector<uint8_t>>(std::move(*bytes));
    d.mime_type = mime;
    return d;
}

// The key matches without regard to ASCII case. Its length is checked first, which keeps the
// indexing below in range.
bool is_document_attribute(const core::AttributeEntry& e) {
    if (e.key.size() != 15 || e.value.size() <= 200) return false;
    constexpr std::string_view kKey = "gravlokdocument";
    for (size_t i = 0; i < 15; ++i) {
        char c = e.key[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != kKey[i]) return false;
    }
    return true;
}

// Lists the object, then its parents from the nearest up, then its descendants. The order matters:
// find_member_documents stops at the first relative with a usable picture. An index out of range
// gives an empty list.
std::vector<uint32_t> member_family(const std::vector<core::ModelObject>& objects, uint32_t object) {
    std::vector<uint32_t> family;
    if (object >= objects.size()) return family;
    family.push_back(object);
    std::optional<uint32_t> up = objects[object].parent;
    while (up && *up < objects.size() && family.size() <= objects.size()) {  // bounded against a broken chain
        family.push_back(*up);
        up = objects[*up].parent;
    }
    // Depth first, with the last child taken first. Nothing records which objects were seen, so
    // the visited count is what ends the walk if the children form a loop.
    std::vector<uint32_t> stack(objects[object].children.begin(), objects[object].children.end());
    size_t visited = 0;
    while (!stack.empty() && visited++ < objects.size()) {
        const uint32_t o = stack.back();
        stack.pop_back();
        if (o >= objects.size()) continue;
        family.push_back(o);
        stack.insert(stack.end(), objects[o].children.begin(), objects[o].children.end());
    }
    return family;
}

void find_member_documents(MemberDocuments& cache, std::optional<size_t>& document, DocumentView& view,
                           const std::vector<core::ModelObject>& objects, const TextureSink& sink, uint32_t object) {
    // An empty list counts as a result too, so an object without documents is not searched again
    // on each call. Only the object index is compared; a change in the objects themselves goes
    // unnoticed until the list is cleared.
    if (cache.list && cache.object == object) return;
    std::vector<DocumentImage> list;
    for (uint32_t o : member_family(objects, object)) {
        const auto& info = objects[o].info;
        if (!info) continue;
        for (const auto& dict : info->dictionaries) {
            for (const auto& e : dict.entries) {
                if (!is_document_attribute(e)) continue;
                // An attribute that fails to decode does not end the search. The first that
                // succeeds ends all three loops, so the list holds one picture at most.
                if (auto d = decode_document_image(sink, dict.name + " / " + e.key, e.value)) {
                    list.push_back(std::move(*d));
                    break;
                }
            }
            if (!list.empty()) break;
        }
        if (!list.empty()) break;
    }
    // An open view stays open on the new object's picture, with zoom and pan back at their
    // defaults; if there is no picture, it closes.
    if (document && !list.empty()) {
        document = 0;
        view = DocumentView{};
    } else {
        document.reset();
    }
    cache.object = object;
    cache.list = std::move(list);
}

// The largest scale at which the whole picture fits: 1600 x 600 in an area of 800 x 600 gives
// min(0.5, 1) = 0.5. A ratio of 0 / 0 is NaN, and then the other side decides.
float document_fit_scale(ImVec2 area, ImVec2 picture) {
    const float a = area.x / picture.x, b = area.y / picture.y;
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::min(a, b);
}

namespace {
struct Placed {
    ImVec2 size, min;
};
// Zoom is relative to the fitted size, and pan moves the picture's centre from the area's centre.
// In an 800 x 600 area at the origin, a 400 x 300 picture at zoom 1 is scaled by 2 and starts at
// (0, 0); a pan of 10 in x starts it at (10, 0).
Placed place(const DocumentView& v, const DocumentArea& area, ImVec2 picture) {
    const ImVec2 as(area.max.x - area.min.x, area.max.y - area.min.y);
    const float s = v.zoom * document_fit_scale(as, picture);
    const ImVec2 size(picture.x * s, picture.y * s);
    const ImVec2 c((area.min.x + area.max.x) * 0.5f + v.pan[0], (area.min.y + area.max.y) * 0.5f + v.pan[1]);
    return {size, ImVec2(c.x - size.x * 0.5f, c.y - size.y * 0.5f)};
}

// Keeps the spot of the picture under `point` where it is. With picture and area both 800 x 600 at
// the origin, going from zoom 1 to 2 about (200, 300) puts the left edge at 200 - 0.25 * 1600 =
// -200, so pan x becomes -200 + 800 - 400 = 200. Divides by the placed size, so callers first rule
// out an empty one.
void rescale_about(DocumentView& v, const DocumentArea& area, ImVec2 picture, ImVec2 point, float new_zoom) {
    const Placed p = place(v, area, picture);
    const float r = new_zoom / v.zoom;
    const ImVec2 ns(p.size.x * r, p.size.y * r);
    const ImVec2 nmin(point.x - (point.x - p.min.x) / p.size.x * ns.x, point.y - (point.y - p.min.y) / p.size.y * ns.y);
    v.pan = {nmin.x + ns.x * 0.5f - (area.min.x + area.max.x) * 0.5f, nmin.y + ns.y * 0.5f - (area.min.y + area.max.y) * 0.5f};
    v.zoom = new_zoom;
}
}  // namespace

void zoom_document_view_at(DocumentView& v, const DocumentArea& area, ImVec2 picture, ImVec2 point, float factor,
                           float min_zoom) {
    const Placed p = place(v, area, picture);
    // Written as negations so that NaN sizes are turned away as well.
    if (!(p.size.x >= 0.001f) || !(p.size.y >= 0.001f)) return;
    // std::clamp needs min_zoom to be no more than 40; show_document_view caps it before calling.
    const float nz = std::clamp(factor * v.zoom, min_zoom, 40.0f);
    if (nz == v.zoom || std::isnan(nz)) return;
    rescale_about(v, area, picture, point, nz);
}

// Switches between close-up and default view: zoom 1 goes to 2.5, and the next double click resets
// it. From 0.3, 2.5 times is 0.75, which is raised to 1.
void document_double_click(DocumentView& v, const DocumentArea& area, ImVec2 picture, ImVec2 point) {
    if (v.zoom > 1.05f) {
        v = DocumentView{};
        return;
    }
    const Placed p = place(v, area, picture);
    if (!(p.size.x >= 0.001f) || !(p.size.y >= 0.001f)) return;
    const float nz = std::min(std::max(1.0f, 2.5f * v.zoom), 40.0f);
    if (nz != v.zoom) rescale_about(v, area, picture, point, nz);
}

// Lets the picture move only as far as it overhangs: 1000 wide in an area of 800 allows 100 either
// way. On an axis where it fits, the limit is 0 and it stays centred.
void clamp_document_pan(DocumentView& v, const DocumentArea& area, ImVec2 picture) {
    const Placed p = place(v, area, picture);
    const float lx = std::max((p.size.x - (area.max.x - area.min.x)) * 0.5f, 0.0f);
    const float ly = std::max((p.size.y - (area.max.y - area.min.y)) * 0.5f, 0.0f);
    v.pan[0] = std::isfinite(v.pan[0]) ? std::clamp(v.pan[0], -lx, lx) : 0.0f;
    v.pan[1] = std::isfinite(v.pan[1]) ? std::clamp(v.pan[1], -ly, ly) : 0.0f;
}

bool show_document_view(const DocumentArea& area, const DocumentImage& d, DocumentView& v, float min_zoom) {
    min_zoom = std::min(min_zoom, 40.0f);
    // ImGui asserts on an invisible button of zero size, so a collapsed area still gets one point
    // each way.
    const ImVec2 size(std::max(area.max.x - area.min.x, 1.0f), std::max(area.max.y - area.min.y, 1.0f));
    ImGui::SetCursorScreenPos(area.min);
    ImGui::InvisibleButton("##document_view", size);
    ui::record_area("document_view", area.min, area.max);
    const bool hovered = ImGui::IsItemHovered();
    const ImGuiIO& io = ImGui::GetIO();
    const ImVec2 picture(static_cast<float>(d.width), static_cast<float>(d.height));
    // Once a pinch has begun, dragging stays off until every button is up, so a finger left over
    // from it does not pan the picture.
    if (v.pinching && !ImGui::IsAnyMouseDown()) v.pinching = false;
    if (ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 0.0f) && !v.pinching) {
        v.pan[0] += io.MouseDelta.x;
        v.pan[1] += io.MouseDelta.y;
    }
    // The exponential makes notches undo each other: one up multiplies the zoom by exp(0.075),
    // about 1.078, and one down divides it by the same.
    if (hovered && io.MouseWheel != 0.0f) {
        // One wheel notch is taken as 50 points of scroll.
        const float factor = std::exp(0.0015f * io.MouseWheel * 50.0f);
        if (factor != 1.0f && ImGui::IsMousePosValid()) zoom_document_view_at(v, area, picture, io.MousePos, factor, min_zoom);
    }
    if (hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left) && ImGui::IsMousePosValid())
        document_double_click(v, area, picture, io.MousePos);
    // Comes after all input, so whatever drag, wheel or double click did to the pan is bounded
    // before drawing.
    clamp_document_pan(v, area, picture);
    const Placed p = place(v, area, picture);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->PushClipRect(area.min, area.max, true);
    if (d.texture) dl->AddImage(d.texture->id, p.min, ImVec2(p.min.x + p.size.x, p.min.y + p.size.y));
    dl->PopClipRect();
    if (ImGui::IsItemActive()) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeAll);
    else if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    return hovered;
}

}  // namespace kivoro::app
