// Erection playback: the plan list built once, the panel's commands and the
// timed advance; every change of what is up refreshes the visibility.
#include <algorithm>

#include "kivoro/app/viewer/viewer.hpp"

namespace kivoro::app {

namespace {

// Gives the first entry of stage_ends greater than step, which is the nearest one as long as the
// list ascends. With ends 3, 7 and 12, step 3 gives 7, and step 12 gives nothing.
std::optional<uint64_t> stage_end_above(const core::ErectionSequence& plan, uint64_t step) {
    for (uint64_t end : plan.stage_ends)
        if (end > step) return end;
    return std::nullopt;
}

// One erection command applied to the playback over `plan`.
struct Apply {
    ErectionPlayback& e;
    const core::ErectionSequence& plan;
    uint64_t pieces;
    double now;
    // The options (piece mode, current stage only, hide out of scope, speed) survive a return to
    // step 0.
    void operator()(erection::Start) const {
        e.playing = false;
        e.step = 0;
        e.phase = ErectionPhase::Stepping;
    }
    // In stage mode the loop keeps the last end below the current step. With ends 3 and 7, step 5
    // goes back to 3, and step 3, having no end below it, goes to 0.
    void operator()(erection::Back) const {
        e.playing = false;
        const uint64_t old = e.step;
        if (e.piece_mode) {
            if (e.step > 0) --e.step;
        } else {
            std::optional<uint64_t> below;
            for (uint64_t end : plan.stage_ends)
                if (end < e.step) below = end;
            if (below) e.step = *below;
            else if (e.step > 0) e.step = 0;
        }
        // A command that could not move leaves the phase alone, here and in Next, so Next on a
        // completed plan stays Complete.
        if (e.step != old) e.phase = ErectionPhase::Stepping;
    }
    void operator()(erection::Play) const {
        if (pieces == 0) return;
        // Play at the end starts over from nothing erected.
        if (e.step >= pieces) e.step = 0;
        e.playing = true;
        e.phase = ErectionPhase::Stepping;
        // Counting from now makes the first advance wait a full interval.
        e.last_step_time = now;
    }
    void operator()(erection::Pause) const { e.playing = false; }
    void operator()(erection::Next) const {
        e.playing = false;
        const uint64_t old = e.step;
        if (e.piece_mode) {
            if (e.step < pieces) ++e.step;
        } else if (auto next = stage_end_above(plan, e.step)) {
            e.step = *next;
        }
        if (e.step != old) e.phase = ErectionPhase::Stepping;
    }
    void operator()(erection::End) const {
        e.playing = false;
        e.step = pieces;
        e.phase = ErectionPhase::Complete;
    }
    // Lands on the stage's end, so the whole stage is up. An index past the last stage is clamped
    // to it; a plan without stages only stops playing.
    void operator()(erection::GoToStage c) const {
        e.playing = false;
        if (pieces > 0 && !plan.stage_ends.empty()) {
            e.step = plan.stage_ends[std::min<uint64_t>(c.index, plan.stage_ends.size() - 1)];
            e.phase = ErectionPhase::Stepping;
        }
    }
    void operator()(erection::GoToStep c) const {
        e.playing = false;
        // The step counts the pieces that are up, so the piece count itself is a valid value.
        e.step = std::min<uint64_t>(c.index, pieces);
        e.phase = ErectionPhase::Stepping;
    }
    void operator()(erection::PieceMode c) const { e.piece_mode = c.on; }
    void operator()(erection::CurrentStageOnly c) const { e.current_stage_only = c.on; }
    void operator()(erection::HideOutOfScope c) const { e.hide_out_of_scope = c.on; }
    // Stored as given; tick_erection applies the lower bound.
    void operator()(erection::Speed c) const { e.speed = c.value; }
};

}  // namespace

// The list is never empty: a model without plans gets one sequence with the default scope. Callers
// rely on this when they clamp an index to size() - 1, which would wrap around on an empty list.
std::shared_ptr<const std::vector<core::ErectionSequence>> make_erection_plans(const core::ModelTables& model) {
    auto plans = core::erection_plans(model);
    if (plans.empty()) plans.push_back(core::build_erection_sequence(model, core::ErectionScope{}));
    return std::make_shared<const std::vector<core::ErectionSequence>>(std::move(plans));
}

std::shared_ptr<const std::vector<core::ErectionSequence>> Viewer::erection_plans_shared() const {
    {
        std::lock_guard lock(caches->mutex);
        if (caches->erection_plans) return caches->erection_plans;
    }
    // Built without holding the mutex, so two threads may both build. The first list stored wins
    // and both callers get that one.
    auto shared = make_erection_plans(model());
    std::lock_guard lock(caches->mutex);
    if (!caches->erection_plans) caches->erection_plans = std::move(shared);
    return caches->erection_plans;
}

// A list already in the cache is kept, because references from init_erection_plans may point into
// it.
void Viewer::adopt_erection_plans(std::shared_ptr<const std::vector<core::ErectionSequence>> plans) {
    std::lock_guard lock(caches->mutex);
    if (!caches->erection_plans) caches->erection_plans = std::move(plans);
}

// The reference stays valid after the temporary pointer is gone only because the cache holds the
// list too.
const std::vector<core::ErectionSequence>& Viewer::init_erection_plans() const { return *erection_plans_shared(); }

void Viewer::erection_command(const ErectionCommand& command, double now) {
    if (erection.phase == ErectionPhase::Off) return;
    const auto& plans = init_erection_plans();
    const auto& plan = plans[std::min(erection_plan, plans.size() - 1)];
    const uint64_t pieces = plan.pieces.size();
    const ErectionPlayback before = erection;
    ErectionPlayback& e = erection;
    std::visit(Apply{e, plan, pieces, now}, command);
    // Play, Pause and Speed refresh only when they also change the step or phase; playing and
    // speed alone do not count.
    if (e.piece_mode != before.piece_mode || e.step != before.step ||
        e.current_stage_only != before.current_stage_only || e.hide_out_of_scope != before.hide_out_of_scope ||
        e.phase != before.phase) {
        refresh_visibility();
        redraw = 1;
    }
}

// Returns whether playback is still running after this tick.
bool Viewer::tick_erection(double now) {
    if (erection.phase == ErectionPhase::Off || !erection.playing) return false;
    const double speed = erection.speed > 0.05 ? erection.speed : 0.05;  // also for NaN
    // At speed 2 a piece takes 0.1 seconds and a stage 0.75; at the floor of 0.05 a stage takes
    // 30.
    const double interval = (erection.piece_mode ? 0.2 : 1.5) / speed;
    if (now - erection.last_step_time >= interval) {
        // Restarting from now means a late tick advances once and does not catch up on missed
        // steps.
        erection.last_step_time = now;
        const auto& plans = init_erection_plans();
        const auto& plan = plans[std::min(erection_plan, plans.size() - 1)];
        const uint64_t pieces = plan.pieces.size();
        // The advance that reaches the last piece leaves playing on; the next due tick stops it
        // here.
        if (erection.step >= pieces) {
            erection.playing = false;
        } else {
            // Pieces beyond the last stage end go up together in one final step.
            erection.step = erection.piece_mode ? erection.step + 1
                                                : stage_end_above(plan, erection.step).value_or(pieces);
            erection.phase = ErectionPhase::Stepping;
            refresh_visibility();
            redraw = 1;
        }
    }
    return erection.phase != ErectionPhase::Off && erection.playing;
}

void Viewer::reset_erection_complete() {
    const auto& plans = init_erection_plans();
    const auto& plan = plans[std::min(erection_plan, plans.size() - 1)];
    // A fresh playback also puts the mode, filters and speed back to their defaults.
    erection = ErectionPlayback{};
    erection.step = plan.pieces.size();
    erection.phase = ErectionPhase::Complete;
    refresh_visibility();
    redraw = 1;
}

void Viewer::set_erection_plan(size_t n) {
    const auto& plans = init_erection_plans();
    n = std::min(n, plans.size() - 1);
    // The stored index may exceed the list, so its clamped value is compared. Choosing the plan
    // already in use keeps the playback position, and while the view is off the choice is just
    // stored.
    if (n == std::min(erection_plan, plans.size() - 1) || erection.phase == ErectionPhase::Off) {
        erection_plan = n;
        return;
    }
    erection_plan = n;
    reset_erection_complete();
}

void Viewer::close_erection_view() {
    if (erection.phase == ErectionPhase::Off) return;
    erection.phase = ErectionPhase::Off;
    erection.playing = false;
    refresh_visibility();
    redraw = 1;
}

}  // namespace kivoro::app
