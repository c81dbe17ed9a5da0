// The application's icons and the buttons drawn with them. An icon is one of
// the 22 built-in icons by index (16 embedded 256 × 256 PNG images, resized
// with Lanczos-3 to the pixel size drawn and tinted; 6 drawn as shapes) or a
// short text drawn in its place. Image textures are cached per (icon, pixel
// size) for the GUI context; the cache is released with the context.
//
// Indices: 0 "Select / Orbit", 1 (not used), 2 "Dimension", 3 "Clear all
// dimensions", 4 "Zoom to Selection", 5 "Clear selection", 6 "Frame entire
// model", 7 "Search model", 8 "Add comment", 9 "Highlight field weld
// locations", 10 "Markout", 11 "Dimension to Grid", 12 "Document",
// 13 "Isolate", 14 "X-ray", 15 "Highlights on top", 16 "Shaded / unlit",
// 17 "Perspective / orthographic", 18 "Standard views", 19 "Windows",
// 20 "Projects", 21 "Viewer help".
// UI thread only (Dear ImGui; the texture cache is unguarded). Nothing fails.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivoro/app/uikit/gui_texture.hpp"
#include "kivoro/os/threads.hpp"

namespace kivoro::app {

inline constexpr int kIconCount = 22;
// The size of icon_button (the tool bar's buttons), in points.
inline constexpr float kIconButtonWidth = 32.0f, kIconButtonHeight = 30.0f;

// The built-in icons, in the order of the indices above; the embedded table
// and the functions over it take the index (`icon_index`).
enum class IconId : uint8_t {
    SelectOrbit,
    Unused,
    Dimension,
    ClearDimensions,
    ZoomToSelection,
    ClearSelection,
    FrameModel,
    SearchModel,
    AddComment,
    FieldWelds,
    Markout,
    DimensionToGrid,
    Document,
    Isolate,
    XRay,
    HighlightsOnTop,
    ShadedUnlit,
    Projection,
    StandardViews,
    Windows,
    Projects,
    ViewerHelp,
};
constexpr int icon_index(IconId id) { return static_cast<int>(id); }

// A built-in icon (`Icon(IconId::SearchModel)`) or a short text drawn in its place (`Icon("AB")`).
struct Icon {
    std::optional<IconId> built_in;  // none: the text
    std::string text;
    Icon(IconId id) : built_in(id) {}
    Icon(const char* short_text) : text(short_text) {}
    Icon(std::string short_text) : text(std::move(short_text)) {}
};

// True for the 16 icons drawn from embedded images.
bool icon_is_image(int index);
// The embedded PNG of an image icon; empty for the others.
std::span<const uint8_t> embedded_icon_png(int index);
// The icon's picture at `pixels` × `pixels` (straight-alpha RGBA8, white with
// coverage in alpha), Lanczos-3 resized when that differs from the image's
// size; none for a drawn icon or a size of 0.
std::optional<std::vector<uint8_t>> icon_pixels(int index, uint32_t pixels);

// The (image icon, pixel size) pictures that icon_image of every built-in
// icon asks for on a `width` × `height` point button at `pixels_per_point`
// (with the image that "Clear all dimensions" draws inside its own).
std::vector<std::pair<int, uint32_t>> button_icon_pictures(float width, float height, float pixels_per_point);

// Icon pictures (icon_pixels) made on a thread of its own from construction
// on, so that they are ready when the window is; `take` waits for the thread
// and hands each picture over once. Nothing is made ahead when no thread
// could start. Any thread may construct it; `take` from one thread at a time.
class IconsAhead {
public:
    explicit IconsAhead(std::vector<std::pair<int, uint32_t>> pictures);
    ~IconsAhead();
    IconsAhead(const IconsAhead&) = delete;
    IconsAhead& operator=(const IconsAhead&) = delete;
    // The picture of (index, pixels) made ahead, or none when it was not (or was already taken).
    std::optional<std::vector<uint8_t>> take(int index, uint32_t pixels);

private:
    void wait();
    std::map<std::pair<int, uint32_t>, std::vector<uint8_t>> made_;  // the thread's until it is joined
    std::optional<os::NamedThread> thread_;                          // none once joined, or when none started
};

// Textures of image icons per (icon, pixel size), made through the sink on
// first use from the pictures made ahead when there are any, else decoded
// and resized then.
class IconCache {
public:
    explicit IconCache(TextureSink sink) : sink_(std::move(sink)) {}
    // The texture, or null for a drawn icon or when the sink gives none (not retried).
    std::shared_ptr<GuiTexture> texture(int index, int pixels);
    void set_sink(TextureSink sink);  // drops every cached texture
    // Takes the pictures made ahead (the cache owns them from here on).
    void use_ahead(std::unique_ptr<IconsAhead> ahead) { ahead_ = std::move(ahead); }
    size_t size() const { return textures_.size(); }
    bool holds(int index, int pixels) const { return textures_.contains({index, pixels}); }
    // How many of the textures made so far were made from pictures made ahead.
    size_t made_from_ahead() const { return made_from_ahead_; }

private:
    TextureSink sink_;
    std::unique_ptr<IconsAhead> ahead_;
    size_t made_from_ahead_ = 0;
    std::map<std::pair<int, int>, std::shared_ptr<GuiTexture>> textures_;
};

// The cache of the current GUI context ("kivoro_icon_cache"), created empty
// on first use with the OpenGL sink; tests without a GL context set a sink.
IconCache& icon_cache();

// Paints icon `index` into [min, max] in `tint` (an image icon through the
// cache at icon_pixel_size of the rectangle's smaller side).
void paint_icon(ImDrawList* painter, int index, ImVec2 min, ImVec2 max, ImU32 tint);

struct IconResponse {
    bool clicked = false;
    bool hovered = false;
    bool pressed = false;
    ImVec2 min{}, max{};
};

// Allocates width × height at the cursor (clickable when enabled, else only
// hovered), fills it in icon_colors at corner radius 6 and draws the icon in
// the foreground colour: text at size 13 (15 when wider than 40), an image or
// drawn icon inset 18 % on every side. `label` names the widget for the
// recorder and its id (defaults to the icon's text or "icon {index}").
IconResponse icon_image(const Icon& icon, bool active, bool enabled, float width, float height,
                        std::string_view label = {});

// An enabled 32 × 30 icon_image recorded as a button named `name`, with the
// hover tip (ui::hover_tip: the name in strong text above the description,
// at most 260 points wide); true when it was clicked.
bool icon_button(const Icon& icon, bool active, std::string_view name, std::string_view description);

}  // namespace kivoro::app
