/*
 * Draws the app's icons, either from PNG pictures built into the program or as shapes made with
 * ImGui draw lists. A picture is decoded, resized to the pixel size asked for, passed to a texture
 * sink and kept in a cache belonging to the ImGui context. A worker thread can prepare pixels
 * ahead of time; the cache takes what it finds there and makes the rest itself. The button
 * functions choose colours from the button's state and leave the choice between picture and shape
 * to paint_icon.
 */
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

#include "kivoro/app/uikit/icons.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>
#include <variant>

#include "embed.hpp"
#include "kivoro/app/uikit/controls.hpp"
#include "kivoro/app/uikit/fonts.hpp"
#include "kivoro/app/uikit/lanczos.hpp"
#include "kivoro/app/uikit/style.hpp"
#include "kivoro/app/uikit/ui.hpp"

// The image icons, built into the program (folder from the build).
#define KIVORO_ICON(n) KIVORO_EMBED(kivoro_icon_##n, KIVORO_ICON_DIR "/icon-" #n ".png")
// Each number listed here also needs its entry at the same position in the table of embedded().
KIVORO_ICON(00)
KIVORO_ICON(01)
KIVORO_ICON(02)
KIVORO_ICON(04)
KIVORO_ICON(05)
KIVORO_ICON(06)
KIVORO_ICON(07)
KIVORO_ICON(08)
KIVORO_ICON(14)
KIVORO_ICON(15)
KIVORO_ICON(16)
KIVORO_ICON(17)
KIVORO_ICON(18)
KIVORO_ICON(19)
KIVORO_ICON(20)
KIVORO_ICON(21)

namespace kivoro::app {
namespace {

// An image or drawn icon is inset this fraction of its button on every side.
constexpr float kIconInset = 0.18f;
// "Clear all dimensions" draws the dimension icon at this fraction of its size.
constexpr float kInnerDimensionScale = 0.78f;

// A byte range whose end is one past the last byte; two null pointers mark an index without a
// picture.
struct Embedded {
    const unsigned char* begin = nullptr;
    const unsigned char* end = nullptr;
};

const std::array<Embedded, kIconCount>& embedded() {
#define KIVORO_AT(n) \
    { kivoro_icon_##n, kivoro_icon_##n##_end }
    // The position in the table is the icon index. The empty entries hold places 3 and 9 to 13;
    // dropping one would shift every later picture to the wrong icon.
    static const std::array<Embedded, kIconCount> table = {{
        KIVORO_AT(00),
        KIVORO_AT(01),
        KIVORO_AT(02),
        {},
        KIVORO_AT(04),
        KIVORO_AT(05),
        KIVORO_AT(06),
        KIVORO_AT(07),
        KIVORO_AT(08),
        {},
        {},
        {},
        {},
        {},
        KIVORO_AT(14),
        KIVORO_AT(15),
        KIVORO_AT(16),
        KIVORO_AT(17),
        KIVORO_AT(18),
        KIVORO_AT(19),
        KIVORO_AT(20),
        KIVORO_AT(21),
    }};
#undef KIVORO_AT
    return table;
}

// Drawn icons: shapes in the unit square [0, 1]² mapped onto the rectangle.
struct Canvas {
    ImDrawList* d;
    ImVec2 min;
    float size;  // the smaller side; the drawing is centred in the rectangle
    ImU32 tint;
    // With min at (10, 20) and size 40, the point (0.5, 0.25) lands on (30, 30).
    ImVec2 at(float x, float y) const { return ImVec2(min.x + x * size, min.y + y * size); }
    // Strokes scale with the icon but never get thinner than 1: a fraction of 0.08 gives 4 at size
    // 50, and 1 instead of 0.8 at size 10.
    float w(float fraction) const { return std::max(fraction * size, 1.0f); }
    void line(float x0, float y0, float x1, float y1, float width = 0.08f) const {
        d->AddLine(at(x0, y0), at(x1, y1), tint, w(width));
    }
    void tri(float x0, float y0, float x1, float y1, float x2, float y2) const {
        d->AddTriangleFilled(at(x0, y0), at(x1, y1), at(x2, y2), tint);
    }
};

Canvas canvas(ImDrawList* d, ImVec2 min, ImVec2 max, ImU32 tint) {
    const float size = std::min(max.x - min.x, max.y - min.y);
    // A 60 by 40 rectangle at the origin gives size 40 and starts the drawing at x 10, y 0.
    return {d, ImVec2((min.x + max.x - size) * 0.5f, (min.y + max.y - size) * 0.5f), size, tint};
}

// The dimension icon at 78 %, crossed out by a circle and its diagonal, each
// with a dark under-stroke.
void paint_clear_dimensions(ImDrawList* d, float size, ImVec2 min, ImVec2 max, ImU32 tint) {
    const ImVec2 mid((min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f);
    const ImVec2 half((max.x - min.x) * kInnerDimensionScale * 0.5f, (max.y - min.y) * kInnerDimensionScale * 0.5f);
    // Goes back through paint_icon with a different index, so the call does not come round to this
    // function again. The smaller size is also listed by button_icon_pictures.
    paint_icon(d, icon_index(IconId::Dimension), ImVec2(mid.x - half.x, mid.y - half.y),
               ImVec2(mid.x + half.x, mid.y + half.y), tint);
    const float r = 0.45f * size;
    const float top = std::max(0.075f * size, 1.5f);
    // The under-stroke must be wider than the top one to show at its edges: at size 40 the top is
    // 3 and the under-stroke 5.8, leaving 1.4 on each side.
    const float under = std::max(0.07f * size, 2.0f) + top;
    // The factor is the cosine of 45 degrees, which puts both ends of the diagonal on the circle.
    // Since y grows downwards, the line runs from bottom left to top right.
    const float k = r * 0.70710678f;
    const ImVec2 a(mid.x - k, mid.y + k), b(mid.x + k, mid.y - k);
    // The dark circle and line are both drawn before the tinted pair, so no dark stroke covers a
    // tinted one.
    for (const auto& [col, width] : {std::pair{IM_COL32(28, 30, 36, 255), under}, std::pair{tint, top}}) {
        d->AddCircle(mid, r, col, 48, width);
        d->AddLine(a, b, col, width);
    }
}

// An index without a case here paints nothing.
void paint_drawn(ImDrawList* d, int index, ImVec2 min, ImVec2 max, ImU32 tint) {
    const Canvas c = canvas(d, min, max, tint);
    switch (index) {
    case icon_index(IconId::ClearDimensions): paint_clear_dimensions(d, c.size, min, max, tint); break;
    case icon_index(IconId::FieldWelds):  // field weld: reference line, flag on a staff, arrow to the joint
        c.line(0.30f, 0.62f, 0.95f, 0.62f);
        c.line(0.62f, 0.62f, 0.62f, 0.18f, 0.06f);
        c.tri(0.62f, 0.18f, 0.90f, 0.27f, 0.62f, 0.36f);
        c.line(0.30f, 0.62f, 0.12f, 0.86f);
        c.tri(0.05f, 0.95f, 0.09f, 0.78f, 0.20f, 0.87f);
        break;
    case icon_index(IconId::Markout):  // Markout: a base line with marks of two heights and a set-out point
        c.line(0.06f, 0.78f, 0.94f, 0.78f);
        for (float x : {0.12f, 0.50f, 0.88f}) c.line(x, 0.78f, x, 0.40f);
        for (float x : {0.31f, 0.69f}) c.line(x, 0.78f, x, 0.58f);
        c.tri(0.50f, 0.08f, 0.60f, 0.22f, 0.40f, 0.22f);
        break;
    case icon_index(IconId::DimensionToGrid):  // Dimension to Grid: a grid bubble on its line, measured to a member
        c.d->AddCircle(c.at(0.25f, 0.20f), 0.14f * c.size, tint, 24, c.w(0.07f));
        // The line starts at 0.34, the lower edge of the bubble: centre 0.20 plus radius 0.14.
        c.line(0.25f, 0.34f, 0.25f, 0.95f, 0.06f);
        c.line(0.85f, 0.40f, 0.85f, 0.95f);
        c.line(0.30f, 0.68f, 0.80f, 0.68f, 0.06f);
        c.tri(0.27f, 0.68f, 0.42f, 0.60f, 0.42f, 0.76f);
        c.tri(0.83f, 0.68f, 0.68f, 0.60f, 0.68f, 0.76f);
        break;
    case icon_index(IconId::Document): {  // Document: a page with a folded corner and lines of text
        const float t = c.w(0.07f);
        const ImVec2 pts[] = {c.at(0.18f, 0.05f), c.at(0.62f, 0.05f), c.at(0.84f, 0.27f), c.at(0.84f, 0.95f),
                              c.at(0.18f, 0.95f)};
        d->AddPolyline(pts, 5, tint, ImDrawFlags_Closed, t);
        c.line(0.62f, 0.05f, 0.62f, 0.27f, 0.06f);
        c.line(0.62f, 0.27f, 0.84f, 0.27f, 0.06f);
        for (float y : {0.45f, 0.60f, 0.75f}) c.line(0.32f, y, 0.70f, y, 0.06f);
        break;
    }
    case icon_index(IconId::Isolate): {  // Isolate: one solid part inside a ring of hidden ones
        d->AddRectFilled(c.at(0.34f, 0.34f), c.at(0.66f, 0.66f), tint, 0.04f * c.size);
        // Keeps the colour and lowers the alpha to two fifths, so 255 becomes 102; multiplying
        // first keeps the precision in whole numbers.
        const ImU32 faint = (tint & ~IM_COL32_A_MASK) |
                            ((((tint >> IM_COL32_A_SHIFT) & 0xFF) * 2 / 5) << IM_COL32_A_SHIFT);
        for (const auto& [x, y] : {std::pair{0.05f, 0.05f}, {0.75f, 0.05f}, {0.05f, 0.75f}, {0.75f, 0.75f}})
            d->AddRect(c.at(x, y), c.at(x + 0.20f, y + 0.20f), faint, 0.0f, 0, c.w(0.05f));
        break;
    }
    default: break;
    }
}

// One cache for each ImGui context, in a map built on first use.
std::unordered_map<ImGuiContext*, std::unique_ptr<IconCache>>& caches() {
    static std::unordered_map<ImGuiContext*, std::unique_ptr<IconCache>> map;
    return map;
}

// Runs as the context's shutdown hook. Without it, a later context created at the same address
// would be given the old cache and its textures.
void release_cache(ImGuiContext* context, ImGuiContextHook*) { caches().erase(context); }

}  // namespace

// The range test comes first, so a negative or too large index gives false instead of reading
// outside the table.
bool icon_is_image(int index) {
    return index >= 0 && index < kIconCount && embedded()[static_cast<size_t>(index)].begin != nullptr;
}

// The span points straight at the bytes in the program, with no copy; it is empty for drawn icons
// and unknown indices.
std::span<const uint8_t> embedded_icon_png(int index) {
    if (!icon_is_image(index)) return {};
    const Embedded& e = embedded()[static_cast<size_t>(index)];
    return {e.begin, static_cast<size_t>(e.end - e.begin)};
}

std::optional<std::vector<uint8_t>> icon_pixels(int index, uint32_t pixels) {
    const std::span<const uint8_t> png = embedded_icon_png(index);
    if (png.empty() || pixels == 0) return std::nullopt;
    int w = 0, h = 0, comp = 0;
    // The 4 asks stb_image for RGBA whatever channels the file has, and the unique_ptr frees the
    // decoded pixels on every way out.
    std::unique_ptr<stbi_uc, void (*)(void*)> decoded(
        stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &comp, 4), stbi_image_free);
    if (!decoded || w <= 0 || h <= 0) return std::nullopt;
    return resize_lanczos3(decoded.get(), static_cast<uint32_t>(w), static_cast<uint32_t>(h), pixels, pixels);
}

// Lists the index and pixel size of the pictures that buttons of this size will ask for. The sizes
// have to agree with those paint_icon works out later, because prepared pixels are looked up by
// exact size.
std::vector<std::pair<int, uint32_t>> button_icon_pictures(float width, float height, float pixels_per_point) {
    const float ppp = pixels_per_point > 0.0f ? pixels_per_point : 1.0f;
    // The inset is taken off both sides, leaving 0.64 of the shorter one: a 40 by 32 button gives
    // 20.48 points.
    const float side = std::min(width, height) * (1.0f - 2.0f * kIconInset);
    const auto at = [&](float points) { return static_cast<uint32_t>(icon_pixel_size(points, ppp)); };
    std::vector<std::pair<int, uint32_t>> pictures;
    for (int i = 0; i < kIconCount; ++i)
        if (icon_is_image(i)) pictures.emplace_back(i, at(side));
    // The crossed-out dimension icon draws this picture smaller, so that size is needed as well.
    pictures.emplace_back(icon_index(IconId::Dimension), at(side * kInnerDimensionScale));
    // std::unique only drops neighbours that are equal, hence the sort; the two dimension sizes
    // can come to the same pixel count.
    std::sort(pictures.begin(), pictures.end());
    pictures.erase(std::unique(pictures.begin(), pictures.end()), pictures.end());
    return pictures;
}

IconsAhead::IconsAhead(std::vector<std::pair<int, uint32_t>> pictures) {
    auto started = os::NamedThread::start("kivoro-icons", 0, [this, pictures = std::move(pictures)] {
        // The worker fills made_ without a lock, so other threads may read it only after wait()
        // has joined. A picture that could not be made is simply left out.
        for (const auto& [index, pixels] : pictures)
            if (auto rgba = icon_pixels(index, pixels)) made_.emplace(std::pair{index, pixels}, std::move(*rgba));
    });
    // If no thread could be started, made_ stays empty and take() finds nothing, which leaves the
    // work to IconCache.
    if (auto* thread = std::get_if<os::NamedThread>(&started)) thread_ = std::move(*thread);
}

// The worker writes into this object, so it must finish before the members go away.
IconsAhead::~IconsAhead() { wait(); }

// Blocks until the whole list is done, not just one picture; later calls return at once.
void IconsAhead::wait() {
    if (!thread_) return;
    thread_->join();
    thread_.reset();
}

std::optional<std::vector<uint8_t>> IconsAhead::take(int index, uint32_t pixels) {
    wait();
    const auto it = made_.find({index, pixels});
    if (it == made_.end()) return std::nullopt;
    // The pixels are moved out and the entry removed, so each picture can be taken once.
    std::vector<uint8_t> rgba = std::move(it->second);
    made_.erase(it);
    return rgba;
}

std::shared_ptr<GuiTexture> IconCache::texture(int index, int pixels) {
    if (!icon_is_image(index) || pixels <= 0) return nullptr;
    const auto key = std::pair{index, pixels};
    // A stored null counts as found too, so a picture that failed is not decoded again on every
    // frame.
    if (auto it = textures_.find(key); it != textures_.end()) return it->second;
    std::shared_ptr<GuiTexture> t;
    if (sink_) {
        std::optional<std::vector<uint8_t>> rgba;
        // Only an exact match of index and pixel size helps; otherwise the picture is decoded
        // here, on the calling thread.
        if (ahead_) rgba = ahead_->take(index, static_cast<uint32_t>(pixels));
        if (rgba) ++made_from_ahead_;
        else rgba = icon_pixels(index, static_cast<uint32_t>(pixels));
        if (rgba) {
            const std::string name = "kivoro_icon_" + std::to_string(index) + "_" + std::to_string(pixels);
            t = sink_(name, static_cast<uint32_t>(pixels), static_cast<uint32_t>(pixels), rgba->data());
        }
    }
    textures_.emplace(key, t);
    return t;
}

void IconCache::set_sink(TextureSink sink) {
    // Textures made by the old sink are dropped along with remembered failures, so the next
    // request goes to the new one.
    textures_.clear();
    sink_ = std::move(sink);
}

IconCache& icon_cache() {
    ImGuiContext* context = ImGui::GetCurrentContext();
    auto& map = caches();
    auto it = map.find(context);
    if (it == map.end()) {
        it = map.emplace(context, std::make_unique<IconCache>(gl_texture_sink())).first;
        // The null context gets a cache too, but there is nothing to attach a shutdown hook to.
        if (context) {
            ImGuiContextHook hook;
            hook.Type = ImGuiContextHookType_Shutdown;
            hook.Owner = ImHashStr("kivoro_icon_cache");
            hook.Callback = release_cache;
            ImGui::AddContextHook(context, &hook);
        }
    }
    return *it->second;
}

void paint_icon(ImDrawList* painter, int index, ImVec2 min, ImVec2 max, ImU32 tint) {
    // Written as negated comparisons so that a rectangle with NaN corners is refused along with
    // empty and inverted ones.
    if (!painter || !(max.x > min.x) || !(max.y > min.y)) return;
    if (!icon_is_image(index)) {
        paint_drawn(painter, index, min, max, tint);
        return;
    }
    // The picture is requested in framebuffer pixels, not points, to stay sharp on scaled
    // displays; a missing or zero scale counts as 1.
    const float ppp = ImGui::GetCurrentContext() ? ImGui::GetIO().DisplayFramebufferScale.x : 1.0f;
    const int px = icon_pixel_size(std::min(max.x - min.x, max.y - min.y), ppp > 0.0f ? ppp : 1.0f);
    if (auto t = icon_cache().texture(index, px); t && t->id) {
        // Square, centred in the rectangle.
        const float side = std::min(max.x - min.x, max.y - min.y);
        const ImVec2 a((min.x + max.x - side) * 0.5f, (min.y + max.y - side) * 0.5f);
        painter->AddImage(t->id, a, ImVec2(a.x + side, a.y + side), ImVec2(0, 0), ImVec2(1, 1), tint);
    }
}

IconResponse icon_image(const Icon& icon, bool active, bool enabled, float width, float height,
                        std::string_view label) {
    std::string name(label);
    if (name.empty()) name = icon.built_in ? "icon " + std::to_string(icon_index(*icon.built_in)) : icon.text;
    // ImGui asserts on an invisible button with a zero side, so each side is at least 1.
    const ImVec2 size(std::max(width, 1.0f), std::max(height, 1.0f));
    IconResponse r;
    // The button's own id is always "##icon", so the name on the id stack is what keeps two icons
    // in a window apart.
    ImGui::PushID(name.c_str());
    if (enabled) {
        r.clicked = ImGui::InvisibleButton("##icon", size);
    } else {
        // Takes up the same space without reacting to clicks, so disabling an icon does not move
        // its neighbours.
        ImGui::Dummy(size);
    }
    ImGui::PopID();
    r.hovered = ImGui::IsItemHovered(enabled ? 0 : ImGuiHoveredFlags_AllowWhenDisabled);
    r.pressed = enabled && ImGui::IsItemActive();
    r.min = ImGui::GetItemRectMin();
    r.max = ImGui::GetItemRectMax();
    // Recorded before the visibility test, so icons scrolled out of view are on record as well.
    if (auto* rec = ui::recorder())
        rec->widgets.push_back({"button", name, "##icon_" + name, {r.min.x, r.min.y, r.max.x, r.max.y}, enabled});
    // Only the painting is skipped; the item has already taken its place in the layout.
    if (!ImGui::IsRectVisible(r.min, r.max)) return r;
    const IconColors colors = icon_colors(active, r.hovered, r.pressed, enabled);
    ImDrawList* d = ImGui::GetWindowDrawList();
    if (colors.fill) d->AddRectFilled(r.min, r.max, *colors.fill, 6.0f);
    if (!icon.text.empty()) {
        // The font must be in place before the text is measured, or the centring would use the
        // wrong size.
        const FontScope font(size.x <= 40.0f ? 13.0f : 15.0f);
        const ImVec2 ts = ImGui::CalcTextSize(icon.text.c_str());
        const ImVec2 at((r.min.x + r.max.x - ts.x) * 0.5f, (r.min.y + r.max.y - ts.y) * 0.5f);
        d->AddText(at, colors.foreground, icon.text.c_str());
        ui::record_text(icon.text);
    } else {
        // Insets follow each axis: 40 by 32 leaves 25.6 by 20.48, and paint_icon takes the shorter
        // side, the same 20.48 as in button_icon_pictures.
        const float ix = size.x * kIconInset, iy = size.y * kIconInset;
        // An icon with neither text nor a built-in picture falls back to the Unused index.
        paint_icon(d, icon_index(icon.built_in.value_or(IconId::Unused)), ImVec2(r.min.x + ix, r.min.y + iy),
                   ImVec2(r.max.x - ix, r.max.y - iy), colors.foreground);
    }
    return r;
}

bool icon_button(const Icon& icon, bool active, std::string_view name, std::string_view description) {
    const IconResponse r = icon_image(icon, active, true, kIconButtonWidth, kIconButtonHeight, name);
    // The tip belongs to the last item, which is still the button, because painting through the
    // draw list adds no item.
    ui::hover_tip(name, description);
    return r.clicked;
}

}  // namespace kivoro::app
