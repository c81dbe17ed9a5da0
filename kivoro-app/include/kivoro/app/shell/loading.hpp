// The load in progress (LoadingState), its shared progress record, and the
// loading scrim's arithmetic: fades, texts and card values, as plain
// functions of the state, the progress and the GUI clock.
// LoadingState: UI thread. LoadProgressShared: any thread, under its mutex. Nothing here fails.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kivoro/app/uikit/loading_card.hpp"

namespace kivoro::app {

// Fraction and text of the running load or request, behind one lock.
struct LoadProgressShared {
    std::mutex mutex;
    float fraction = 0.0f;
    std::string text;

    void set(float f, std::string t) {
        std::lock_guard lock(mutex);
        fraction = f;
        text = std::move(t);
    }
    std::pair<float, std::string> read() {
        std::lock_guard lock(mutex);
        return {fraction, text};
    }
};

struct LoadingState {
    enum class Phase { Running, Failed, Done };
    std::optional<double> shown_at;
    Phase phase = Phase::Running;
    double phase_at = 0.0;  // GUI time of the change to Failed or Done
    std::string status = "Loading project";
    std::string name_line;  // the name, or "Preparing project" when blank
    std::string title;      // the name trimmed (may be empty)
    bool hide_percentage = false;
    bool cancellable = true;
    uint64_t generation = 0;

    static LoadingState make(std::string_view name, uint64_t generation);
};

// Whether the scrim is over: 0.18 s after Done, 2.18 s after Failed.
bool loading_state_expired(const LoadingState& state, double now);
// Seconds until the card's next frame: a 60 Hz frame, but none later than
// the moment it expires (so the view is uncovered as the fade ends).
double loading_next_frame_in(const LoadingState& state, double now);
// s(g) × s(f) of the fades, with s(t) = t² (3 − 2t).
float scrim_opacity(const LoadingState& state, double now);
// The card's texts and values for this frame (accent, fraction, phase).
LoadingCardInput loading_card_input(const LoadingState& state, float fraction, const std::string& progress_text,
                                    double now, float fade);

}  // namespace kivoro::app
