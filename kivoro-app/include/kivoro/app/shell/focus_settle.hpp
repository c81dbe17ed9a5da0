// Keeping the keyboard focus steady when it moves straight from one text
// field to another: the new field is made the focused one again on that frame
// and on the two frames after it. UI thread; the tick reads and sets the
// current GUI context's active widget.
#pragma once

#include <cstdint>
#include <optional>

namespace kivoro::app {

struct FocusSettle {
    std::optional<uint32_t> last;  // the text field that held the keyboard focus at the last check
    uint8_t frames_left = 0;       // frames in which it is made the focused one again
    bool operator==(const FocusSettle&) const = default;
};

// One step from the widget that holds the keyboard focus now (none: no widget
// does); returns the widget whose focus is to be re-asserted in this frame.
std::optional<uint32_t> settle_focus(FocusSettle& state, std::optional<uint32_t> current);

// The step over the current GUI context: the focused text field, if any, and
// the re-assertion (the field is made active again, claiming no keys).
void viewport_settle_tick(FocusSettle& state);

}  // namespace kivoro::app
