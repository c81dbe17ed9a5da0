/*
 * Shows a picture, such as a drawing sheet, that can be panned and zoomed inside a rectangle. The
 * zoom is relative to the size that just fits, and the pan is the offset of the picture's centre
 * from the area's centre, so a default DocumentView means fitted and centred. Input changes those
 * two values, the pan is then limited, and only after that is the picture placed and drawn.
 */
#include "kivoro/app/screens/document_view.hpp"

#include <algorithm>
#include <cmath>

#include "kivoro/app/uikit/ui.hpp"

namespace kivoro::app {

// The smaller ratio lets the whole picture fit: 1600 by 600 in an area of 800 by 600 gives 0.5. A
// side that is 0 / 0 yields NaN, and the other side then decides.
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
Placed place(const DocumentView& v, const DocumentArea& area, ImVec2 picture) {
    const ImVec2 as(area.max.x - area.min.x, area.max.y - area.min.y);
    const float s = v.zoom * document_fit_scale(as, picture);
    const ImVec2 size(picture.x * s, picture.y * s);
    const ImVec2 c((area.min.x + area.max.x) * 0.5f + v.pan[0], (area.min.y + area.max.y) * 0.5f + v.pan[1]);
    return {size, ImVec2(c.x - size.x * 0.5f, c.y - size.y * 0.5f)};
}

// Keeps the spot of the picture under `point` where it is. With the left edge at 100, width 400
// and the point at 200, the spot lies a quarter across; doubling the zoom makes the width 800 and
// moves the edge to 200 - 0.25 * 800 = 0. The caller must make sure the placed size is not zero,
// since it is divided by.
void rescale_about(DocumentView& v, const DocumentArea& area, ImVec2 picture, ImVec2 point, float new_zoom) {
    const Placed p = place(v, area, picture);
    const float r = new_zoom / v.zoom;
    const ImVec2 ns(p.size.x * r, p.size.y * r);
    const ImVec2 nmin(point.x - (point.x - p.min.x) / p.size.x * ns.x, point.y - (point.y - p.min.y) / p.size.y * ns.y);
    // Turns the new corner back into a pan, by taking the new centre less the area's centre.
    v.pan = {nmin.x + ns.x * 0.5f - (area.min.x + area.max.x) * 0.5f,
             nmin.y + ns.y * 0.5f - (area.min.y + area.max.y) * 0.5f};
    v.zoom = new_zoom;
}
}  // namespace

void zoom_document_view_at(DocumentView& v, const DocumentArea& area, ImVec2 picture, ImVec2 point, float factor,
                           float min_zoom) {
    const Placed p = place(v, area, picture);
    // Written as a negated test so that NaN sizes stop here as well as tiny ones.
    if (!(p.size.x >= 0.001f) || !(p.size.y >= 0.001f)) return;
    const float nz = std::clamp(factor * v.zoom, min_zoom, 40.0f);
    if (nz == v.zoom || std::isnan(nz)) return;
    rescale_about(v, area, picture, point, nz);
}

void document_double_click(DocumentView& v, const DocumentArea& area, ImVec2 picture, ImVec2 point) {
    // Anything zoomed in beyond 1.05 goes back to the fit; otherwise it zooms in by 2.5, to at
    // least 1. Zoom 1 becomes 2.5, and 0.2 becomes 1 rather than 0.5.
    if (v.zoom > 1.05f) {
        v = DocumentView{};
        return;
    }
    const Placed p = place(v, area, picture);
    if (!(p.size.x >= 0.001f) || !(p.size.y >= 0.001f)) return;
    const float nz = std::min(std::max(1.0f, 2.5f * v.zoom), 40.0f);
    if (nz != v.zoom) rescale_about(v, area, picture, point, nz);
}

void document_pinch(DocumentView& v, const DocumentArea& area, ImVec2 picture, const TouchGesture& g, float min_zoom) {
    v.pinching = true;
    // The old centre is replaced by the one for the new pair of fingers, so the swap does not
    // register as a pan.
    if (v.pinch_centre && g.regrip) v.pinch_centre = g.regrip;  // a finger swapped: no finger moved
    if (v.pinch_centre) {
        const float dx = g.centre[0] - (*v.pinch_centre)[0], dy = g.centre[1] - (*v.pinch_centre)[1];
        if (std::isfinite(dx) && std::isfinite(dy)) {
            v.pan[0] += dx;
            v.pan[1] += dy;
        }
    }
    // The first frame of a pinch has no earlier centre and so does not pan. The move comes before
    // the zoom, which then holds the picture still under the present centre.
    v.pinch_centre = g.centre;
    if (std::isfinite(g.zoom) && g.zoom > 0.0f && g.zoom != 1.0f)
        zoom_document_view_at(v, area, picture, ImVec2(g.centre[0], g.centre[1]), g.zoom, min_zoom);
}

void clamp_document_pan(DocumentView& v, const DocumentArea& area, ImVec2 picture) {
    const Placed p = place(v, area, picture);
    // The pan may reach half of what sticks out: 1000 wide in an area of 600 allows 200 either
    // way. A picture smaller than the area gets 0 and stays centred.
    const float lx = std::max((p.size.x - (area.max.x - area.min.x)) * 0.5f, 0.0f);
    const float ly = std::max((p.size.y - (area.max.y - area.min.y)) * 0.5f, 0.0f);
    v.pan[0] = std::isfinite(v.pan[0]) ? std::clamp(v.pan[0], -lx, lx) : 0.0f;
    v.pan[1] = std::isfinite(v.pan[1]) ? std::clamp(v.pan[1], -ly, ly) : 0.0f;
}

bool show_document_view(const DocumentArea& area, const DocumentImage& d, DocumentView& v, float min_zoom,
                        const std::optional<TouchGesture>& gesture) {
    // std::clamp needs its lower limit to be no greater than the upper one of 40.
    min_zoom = std::min(min_zoom, 40.0f);
    const ImVec2 size(std::max(area.max.x - area.min.x, 1.0f), std::max(area.max.y - area.min.y, 1.0f));
    ImGui::SetCursorScreenPos(area.min);
    ImGui::InvisibleButton("##document_view", size);
    ui::record_area("document_view", area.min, area.max);
    const bool hovered = ImGui::IsItemHovered();
    const ImGuiIO& io = ImGui::GetIO();
    const ImVec2 picture(static_cast<float>(d.width), static_cast<float>(d.height));
    if (gesture) {
        document_pinch(v, area, picture, *gesture, min_zoom);
    } else {
        // The flag outlasts the gesture until every button is up, so a finger still resting after
        // a pinch does not start a drag.
        if (v.pinching && !ImGui::IsAnyMouseDown()) {
            v.pinching = false;
            v.pinch_centre.reset();
        }
        if (ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 0.0f) && !v.pinching) {
            v.pan[0] += io.MouseDelta.x;
            v.pan[1] += io.MouseDelta.y;
        }
        if (hovered && io.MouseWheel != 0.0f) {
            // One wheel notch is taken as 50 points of scroll.
            const float factor = std::exp(0.0015f * io.MouseWheel * 50.0f);
            if (factor != 1.0f && ImGui::IsMousePosValid())
                zoom_document_view_at(v, area, picture, io.MousePos, factor, min_zoom);
        }
        if (hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left) && ImGui::IsMousePosValid())
            document_double_click(v, area, picture, io.MousePos);
    }
    // Has to follow all the input, because zooming out shrinks the allowed pan and can leave the
    // old one outside it.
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
