// A member's document as the GUI shows it, and the pan-and-zoom view it is
// shown in: drag pans, the wheel or a two-finger pinch zooms about the
// pointer or the fingers' centre (between the caller's minimum zoom and 40),
// a double click or tap zooms to 2.5 × and back; zoom 1 fits the picture to
// the area. Used by the shell's document window and sheet and by the
// screens' document areas.
// UI thread only (Dear ImGui and the GUI's textures); the view state is a plain
// value. Nothing fails.
#pragma once

#include <imgui.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivoro/app/uikit/gui_texture.hpp"

namespace kivoro::app {

struct DocumentImage {
    std::string name;
    std::shared_ptr<GuiTexture> texture;
    uint32_t width = 0, height = 0;                     // the uploaded size (at most 4096 a side)
    std::shared_ptr<const std::vector<uint8_t>> bytes;  // the decoded file, unchanged
    const char* mime_type = "";
};

// The view's state: opening a document resets it (zoom 1, pan (0, 0), not pinching).
struct DocumentView {
    float zoom = 1.0f;
    std::array<float, 2> pan{0.0f, 0.0f};  // the picture's centre from the area's centre, points
    bool pinching = false;
    std::optional<std::array<float, 2>> pinch_centre;  // the gesture's centre last frame
    bool operator==(const DocumentView&) const = default;
};

struct DocumentArea {
    ImVec2 min, max;
};

// A two-finger gesture of this frame: its centre (points) and zoom factor; `regrip` is
// the centre a changed set of fingers gave this frame, the one the pan goes on from.
struct TouchGesture {
    TouchGesture(std::array<float, 2> centre_ = {}, float zoom_ = 1.0f,
                 std::optional<std::array<float, 2>> regrip_ = std::nullopt)
        : centre(centre_), zoom(zoom_), regrip(regrip_) {}
    std::array<float, 2> centre;
    float zoom;
    std::optional<std::array<float, 2>> regrip;
};

float document_fit_scale(ImVec2 area, ImVec2 picture);
// Zooms by `factor` about `point`, keeping the picture point under it; min_zoom ≤ 40.
void zoom_document_view_at(DocumentView& view, const DocumentArea& area, ImVec2 picture, ImVec2 point, float factor,
                           float min_zoom);
// A double click: back to zoom 1 above 1.05, else 2.5 × about the point.
void document_double_click(DocumentView& view, const DocumentArea& area, ImVec2 picture, ImVec2 point);
// A pinch frame: pans by the centre's movement since the last gesture frame and zooms about the centre.
void document_pinch(DocumentView& view, const DocumentArea& area, ImVec2 picture, const TouchGesture& gesture,
                    float min_zoom);
// Keeps a larger picture's edges at the area's edges and a smaller one centred.
void clamp_document_pan(DocumentView& view, const DocumentArea& area, ImVec2 picture);
// Draws the picture over `area`, applying this frame's pinch (when `gesture`
// is given), else the release of a pinch, drag, wheel and double click;
// recorded as the area "document_view". True when hovered.
bool show_document_view(const DocumentArea& area, const DocumentImage& document, DocumentView& view, float min_zoom,
                        const std::optional<TouchGesture>& gesture = std::nullopt);

}  // namespace kivoro::app
