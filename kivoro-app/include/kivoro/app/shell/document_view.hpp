// The pan-and-zoom state of the document view: opening a document resets it
// to zoom 1, pan (0, 0), not pinching.
#pragma once

#include <array>

namespace kivoro::app {

struct DocumentView {
    float zoom = 1.0f;
    std::array<float, 2> pan{0.0f, 0.0f};
    bool pinching = false;
    bool operator==(const DocumentView&) const = default;
};

}  // namespace kivoro::app
