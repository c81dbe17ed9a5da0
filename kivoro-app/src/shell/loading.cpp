/*
 * Turns the state of one project load into what its loading card shows: texts, colour, opacity and
 * the moment it goes away. Once made, the state is only read here, with the current time passed in
 * by the caller. Expiry, next frame and fade-out all count from phase_at, so their durations must
 * match: 0.18 s after Done, and a 2 s hold plus the same 0.18 s after Failed.
 */
#include "kivoro/app/shell/loading.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "kivoro/app/uikit/ui.hpp"
#include "kivoro/core/base/unicode.hpp"

namespace kivoro::app {

LoadingState LoadingState::make(std::string_view name, uint64_t generation) {
    LoadingState s;
    s.title = core::unicode::trim(name);
    // A name of spaces alone trims to an empty title and gets the fixed line; otherwise the card
    // shows the name untrimmed.
    s.name_line = s.title.empty() ? std::string("Preparing project") : std::string(name);
    s.generation = generation;
    return s;
}

namespace {
// How long the card stays after its phase began; none while it runs.
std::optional<double> card_lasts(const LoadingState& s) {
    if (s.phase == LoadingState::Phase::Done) return 0.18;
    if (s.phase == LoadingState::Phase::Failed) return 2.18;
    return std::nullopt;
}
}  // namespace

bool loading_state_expired(const LoadingState& s, double now) {
    const auto lasts = card_lasts(s);
    return lasts && now - s.phase_at >= *lasts;
}

double loading_next_frame_in(const LoadingState& s, double now) {
    constexpr double kFrame = 1.0 / 60.0;
    const auto lasts = card_lasts(s);
    if (!lasts) return kFrame;
    // Near the end the wait shrinks to the time left, say 5 ms, then to 0, so the card's removal
    // is not a frame late.
    return std::clamp(s.phase_at + *lasts - now, 0.0, kFrame);
}

namespace {
double smooth(double t) { return t * t * (3.0 - 2.0 * t); }
}  // namespace

float scrim_opacity(const LoadingState& s, double now) {
    const double shown = s.shown_at.value_or(now);
    const double f = std::clamp((now - shown) / 0.18, 0.0, 1.0);
    double g = 1.0;
    if (s.phase == LoadingState::Phase::Done) g = 1.0 - std::clamp((now - s.phase_at) / 0.18, 0.0, 1.0);
    if (s.phase == LoadingState::Phase::Failed) g = 1.0 - std::clamp((now - s.phase_at - 2.0) / 0.18, 0.0, 1.0);
    // Multiplying the fades avoids a jump when a load ends while the card is still appearing. At
    // 0.09 s after Done, once fully shown, g is 0.5 and so is the result.
    return static_cast<float>(smooth(g) * smooth(f));
}

LoadingCardInput loading_card_input(const LoadingState& s, float fraction, const std::string& progress_text, double now,
                                    float fade) {
    LoadingCardInput in;
    const bool failed = s.phase == LoadingState::Phase::Failed;
    const float m = std::clamp(fraction, 0.0f, 1.0f);
    in.failed = failed;
    in.loading = s.phase == LoadingState::Phase::Running;
    in.cancellable = s.cancellable;
    in.indeterminate = s.hide_percentage;
    in.fraction = m;
    in.fade = fade;
    in.time = now;
    in.title = s.name_line;
    in.accent = failed ? ui::rgba(255, 180, 171) : ui::rgba(168, 199, 250);
    if (failed) {
        in.status = "Load failed";
        in.detail = "Unable to load this project.";
        in.value = "Failed";
        return in;
    }
    in.status = s.status;
    // Tested before the fraction, because a download moves the bar too and would otherwise read as
    // preparing or loading.
    if (progress_text.rfind("Downloading", 0) == 0) in.detail = "Downloading project...";
    else if (m < 0.15f) in.detail = "Preparing project...";
    else if (m < 0.9f) in.detail = "Loading project...";
    else in.detail = "Opening project...";
    if (!s.hide_percentage) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%.0f%%", static_cast<double>(m) * 100.0);
        in.value = buf;
    }
    return in;
}

}  // namespace kivoro::app
