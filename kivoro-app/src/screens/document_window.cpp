/*
 * Puts a row with "Fit", a usage hint and an optional "Close" above the document view, which fills
 * the rest of the window; the return value says whether "Close" was pressed.
 */
#include "kivoro/app/screens/document_window.hpp"

#include <imgui.h>

#include <algorithm>

#include "kivoro/app/uikit/controls.hpp"
#include "kivoro/app/uikit/ui.hpp"

namespace kivoro::app {

bool plan_view(DocumentView& view, bool offer_close) {
    bool close = false;
    // A default view is the fitted, centred one.
    if (ui::button("Fit")) view = DocumentView{};
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    ui::text("Drag to pan \xC2\xB7 scroll or pinch to zoom \xC2\xB7 double-click to zoom in", true);
    if (offer_close) {
        const float w = ImGui::CalcTextSize("Close").x + 2 * ImGui::GetStyle().FramePadding.x;
        // Moves the button against the right edge of the content, using its text width plus
        // padding on both sides.
        ImGui::SameLine(std::max(ImGui::GetWindowContentRegionMax().x - w, ImGui::GetCursorPosX()));
        close = ui::button("Close");
    }
    return close;
}

bool plan_view_area(const DocumentImage& document, DocumentView& view, bool offer_close, float min_zoom,
                    const std::optional<TouchGesture>& gesture) {
    const bool close = plan_view(view, offer_close);
    const ImVec2 a = ImGui::GetCursorScreenPos();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    // At least 64 each way, so the view keeps a usable area in a tiny window.
    const ImVec2 b(a.x + std::max(avail.x, 64.0f), a.y + std::max(avail.y, 64.0f));
    show_document_view({a, b}, document, view, min_zoom, gesture);
    return close;
}

}  // namespace kivoro::app
