// The document window's body: the tool row ("Fit", the hint, "Close" when
// offered) above the pan-and-zoom image view (at least 64 × 64 points).
// UI thread only (Dear ImGui). Nothing fails.
#pragma once

#include <optional>

#include "kivoro/app/screens/document_view.hpp"

namespace kivoro::app {

// The tool row; true when "Close" (offered only with `offer_close`) was clicked.
bool plan_view(DocumentView& view, bool offer_close);
// The row, then the image over the rest of the window at a minimum zoom of
// `min_zoom`; true when "Close" was clicked.
bool plan_view_area(const DocumentImage& document, DocumentView& view, bool offer_close, float min_zoom = 0.2f,
                    const std::optional<TouchGesture>& gesture = std::nullopt);

}  // namespace kivoro::app
