// The toast host: the application's one toast slot (pending, then showing
// from its first frame) and show_toast, which draws it at the bottom centre
// in the tooltip layer, fading in over 0.25 s and out over the last 0.25 s.
// UI thread only (Dear ImGui). Nothing fails.
#pragma once

#include <optional>

#include "kivoro/app/viewer/toast.hpp"

namespace kivoro::app {

struct ToastSlot {
    std::optional<Toast> toast;
    std::optional<double> started;  // GUI time of its first frame; none while pending

    // A new toast replaces whatever is there and starts pending.
    void set(Toast t) {
        toast = std::move(t);
        started.reset();
    }
};

// min(clamp(age × 4, 0, 1), clamp((duration + 0.25 − age) × 4, 0, 1)).
float toast_opacity(double age, double duration);

// Draws the slot's toast for this frame at GUI time `now`, raised
// `bottom_inset` points; ends it once its time is over. True while a toast
// is on screen (the caller asks for the next frame).
bool show_toast(ToastSlot& slot, double now, float bottom_inset);

}  // namespace kivoro::app
