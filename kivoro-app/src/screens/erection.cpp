/*
 * Draws the panel that plays back the order in which a model's steel goes up, and tells the caller
 * how long playback can wait until its next step. The drawing helpers read the plan and the
 * playback state but never change them: each control adds a request to a queue. erection_panel
 * carries out the queue after the last control, so the whole panel shows one consistent state.
 * Steps count pieces, so step n means that the first n pieces of the plan are up.
 */
#include "kivoro/app/screens/erection.hpp"

#include <imgui.h>

#include <algorithm>
#include <cstring>

#include "kivoro/app/uikit/controls.hpp"
#include "kivoro/app/uikit/style.hpp"
#include "kivoro/app/uikit/ui.hpp"

namespace kivoro::app {

// Finds the stage of the last piece that is up; nothing up means no stage. `stage_ends` must be
// ascending, each value being one past its stage's last piece. With ends 4 and 10, step 4 looks up
// piece 3 and gives stage 0, while step 5 looks up piece 4 and gives stage 1.
std::optional<size_t> current_stage(const core::ErectionSequence& plan, uint64_t step) {
    const uint64_t up = std::min<uint64_t>(step, plan.pieces.size());
    if (up == 0) return std::nullopt;
    const uint64_t k = up - 1;
    return static_cast<size_t>(std::upper_bound(plan.stage_ends.begin(), plan.stage_ends.end(), k) -
                               plan.stage_ends.begin());
}

// Returns the strong headline and the weaker line below it.
std::pair<std::string, std::string> erection_status(const core::ErectionSequence& plan, const ErectionPlayback& e) {
    const uint64_t pieces = plan.pieces.size();
    const uint64_t up = std::min(e.step, pieces);
    // While still stepping, a full count does not end up here: it goes on to name the last stage,
    // as for other steps.
    if (e.phase != ErectionPhase::Stepping && e.step >= pieces)
        return {"Everything is up.", std::to_string(pieces) + " pieces in " + std::to_string(plan.stages.size()) +
                                         " stages. Press Back or Play to watch it go up."};
    const std::string count = std::to_string(up) + " of " + std::to_string(pieces) + " pieces up";
    if (e.step == 0) return {"Nothing is up yet.", count};
    std::string strong;
    // The lookup can give an index past the end if the ends do not cover the piece, so it is
    // checked before the stage is read.
    if (auto s = current_stage(plan, e.step); s && *s < plan.stages.size())
        strong = "Stage " + std::to_string(*s + 1) + " of " + std::to_string(plan.stages.size()) + ": " +
                 core::erection_stage_name(plan.stages[*s]) + " (" + core::erection_stage_range(plan, *s) + ")";
    std::string weak = count + ".";
    // `up` counts pieces, so the latest one is at up - 1.
    if (e.piece_mode && up > 0) weak += " Latest: " + core::piece_label(plan.pieces[up - 1].mark) + ".";
    return {strong, weak};
}

namespace {
// What the panel's controls ask for: a playback command, another plan, or the view framed on what is up.
struct ChoosePlan {
    size_t index = 0;
};
struct ZoomToWhatIsUp {};
using Queued = std::variant<ErectionCommand, ChoosePlan, ZoomToWhatIsUp>;

void draw_no_sequence() {
    ImGui::PushTextWrapPos(0.0f);
    ui::label("This model has no columns or beams with a piece mark, so there is no erection sequence to play.");
    ImGui::Dummy(ImVec2(0, 4));
    ui::text(
        "Columns are marked C and beams B, then three digits whose first digit is the tier: C001 and B101 go "
        "up first, then C101, B201 and so on.",
        true);
    ImGui::PopTextWrapPos();
}

// The "Package" row, shown only when there is more than one plan to choose from.
void draw_plan_chooser(const std::vector<core::ErectionSequence>& plans, size_t chosen, std::vector<Queued>& queue) {
    if (plans.size() <= 1) return;
    ImGui::AlignTextToFramePadding();
    ui::label("Package");
    for (size_t i = 0; i < plans.size(); ++i) {
        ImGui::SameLine();
        const std::string title = clip_text(plans[i].title) + "##plan" + std::to_string(i);
        const ImVec2 size = ImGui::CalcTextSize(plans[i].title.c_str());
        // Clicking the plan already chosen queues nothing.
        if (ui::selectable(title, i == chosen, ImVec2(size.x, 0)) && i != chosen) queue.push_back(ChoosePlan{i});
    }
    ImGui::Dummy(ImVec2(0, 4));
}

// "Start", "Back", "Play" or "Pause", "Next" and "End" in one row of equal buttons.
void draw_play_buttons(const ErectionPlayback& e, uint64_t pieces, float h, std::vector<Queued>& queue) {
    const ImGuiStyle& style = ImGui::GetStyle();
    // Five buttons share what four gaps leave: 500 wide with gaps of 8 gives 93.6 for each. Adding
    // a button means changing both of these numbers and the loop's bound.
    const float bw = std::max((ImGui::GetContentRegionAvail().x - 4 * style.ItemSpacing.x) / 5.0f, 1.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(2.0f, style.FramePadding.y));
    // Start and Back need something up, and Next needs something left. End also works with
    // everything up as long as the phase is Stepping, because that is not yet the finished state.
    // Play and Pause share one place, chosen by `playing`.
    struct PlayButton {
        const char* label;
        bool enabled;
        const char* hover;
        ErectionCommand command;
    } row[] = {
        {"Start", e.step != 0, "Take all the steel down", erection::Start{}},
        {"Back", e.step != 0, "Take the last step down again", erection::Back{}},
        e.playing ? PlayButton{"Pause", true, "Stop where it is", erection::Pause{}}
                  : PlayButton{"Play", true, "Put the steel up step by step (from the start when it is all up)",
                               erection::Play{}},
        {"Next", e.step < pieces, "Put up the next step", erection::Next{}},
        {"End", e.step < pieces || e.phase == ErectionPhase::Stepping, "Everything up, as the model always looks",
         erection::End{}},
    };
    for (size_t i = 0; i < 5; ++i) {
        if (i) ImGui::SameLine();
        if (ui::button(row[i].label, ImVec2(bw, h), row[i].enabled)) queue.push_back(row[i].command);
        ui::hover_text(row[i].hover);
    }
    ImGui::PopStyleVar();
}

// The "Stages" list, the stages not reached yet greyed.
void draw_stage_list(const core::ErectionSequence& plan, const ErectionPlayback& e, float h, bool touch,
                     std::vector<Queued>& queue) {
    ImGui::Dummy(ImVec2(0, 10));
    ui::label("Stages", 0, 0, false, true);
    const std::optional<size_t> current = current_stage(plan, e.step);
    // Every stage's row; at most 260 points on the desktop (the touch drawer scrolls as a whole).
    const float rows_h = (h + ImGui::GetStyle().ItemSpacing.y) * static_cast<float>(plan.stages.size()) + 8.0f;
    // Five rows of 24 with a spacing of 4 need 5 * 28 + 8 = 148. The child below is never lower
    // than 64, so a short list still has some body.
    const float list_h = touch ? rows_h : std::min(260.0f, rows_h);
    if (ImGui::BeginChild("erection_stages", ImVec2(0, std::max(list_h, 64.0f)), false)) {
        for (size_t s = 0; s < plan.stages.size(); ++s) {
            const core::ErectionStage& st = plan.stages[s];
            // One line, cut with "…" to the row less 16 points.
            const std::string text = truncate_to_width(std::to_string(s + 1) + ". " + core::erection_stage_name(st) +
                                                           ", " + core::erection_stage_range(plan, s) + " (" +
                                                           std::to_string(st.end - st.first) + ")",
                                                       ImGui::GetContentRegionAvail().x - 16.0f) +
                                     "##stage" + std::to_string(s);
            // With no current stage nothing is up yet, so every row is greyed. Greyed rows can
            // still be clicked to jump ahead.
            const bool after = !current || s > *current;
            if (after) ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
            if (ui::selectable(text, current == s, ImVec2(0, h))) queue.push_back(erection::GoToStage{s});
            if (after) ImGui::PopStyleColor();
        }
    }
    ImGui::EndChild();
    // After EndChild the child itself is the last item, so these are the bounds of the whole list.
    ui::record_area("erection_stages", ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
}

// "Step by" stage or piece, and the checkboxes of what is shown.
void draw_step_options(const core::ErectionSequence& plan, const ErectionPlayback& e, std::vector<Queued>& queue) {
    ImGui::Dummy(ImVec2(0, 6));
    ImGui::AlignTextToFramePadding();
    ui::label("Step by");
    ImGui::SameLine();
    // Queued only when the mode would really change; clicking the active one does nothing.
    if (ui::selectable("Stage", !e.piece_mode, ImVec2(ImGui::CalcTextSize("Stage").x, 0)) && e.piece_mode)
        queue.push_back(erection::PieceMode{false});
    ui::hover_text("All the columns of a tier, then all its beams");
    ImGui::SameLine();
    if (ui::selectable("Piece", e.piece_mode, ImVec2(ImGui::CalcTextSize("Piece").x, 0)) && !e.piece_mode)
        queue.push_back(erection::PieceMode{true});
    ui::hover_text("One piece at a time, in mark order");
    // The checkbox flips a local copy, and the playback state follows only when the queued command
    // is carried out.
    bool only = e.current_stage_only;
    if (ui::checkbox("Show only the stage being put up", only)) queue.push_back(erection::CurrentStageOnly{only});
    ui::hover_text("Hide what already stands");
    if (plan.any_out_of_scope) {
        bool hide = e.hide_out_of_scope;
        if (ui::checkbox("Hide the other packages", hide)) queue.push_back(erection::HideOutOfScope{hide});
        ui::hover_text("Show only this package's steel");
    }
}

// The "Pieces up" and "Play speed" sliders and "Zoom to what is up".
void draw_sliders(const ErectionPlayback& e, uint64_t pieces, float h, std::vector<Queued>& queue) {
    const float slider_w = std::max(ImGui::GetContentRegionAvail().x - 90.0f, 60.0f);
    ui::label("Pieces up");
    // A copy limited to the plan's size, so the slider's handle stays in range even if the stored
    // step is larger.
    uint64_t step = std::min(e.step, pieces);
    const uint64_t lo = 0;
    ImGui::SetNextItemWidth(slider_w);
    if (ImGui::SliderScalar("##pieces_up", ImGuiDataType_U64, &step, &lo, &pieces))
        queue.push_back(erection::GoToStep{step});
    ui::label("Play speed");
    float speed = static_cast<float>(e.speed);
    ImGui::SetNextItemWidth(slider_w);
    if (ImGui::SliderFloat("##play_speed", &speed, 0.25f, 4.0f, "%.2f\xC3\x97"))
        queue.push_back(erection::Speed{speed});
    // A width of -FLT_MIN is ImGui's way to stretch an item to the right edge.
    if (ui::button("Zoom to what is up", ImVec2(-FLT_MIN, h))) queue.push_back(ZoomToWhatIsUp{});
}

}  // namespace

void erection_panel(Viewer& viewer, double now, bool touch) {
    const auto plans = viewer.erection_plans_shared();
    // A stored index past the end of the list falls back to the last plan.
    const size_t chosen = std::min(viewer.erection_plan, plans->size() - 1);
    const core::ErectionSequence& plan = (*plans)[chosen];
    // Must come before the state is read for drawing, so the panel opens on a completed playback
    // rather than on one that is off.
    if (viewer.erection.phase == ErectionPhase::Off) viewer.reset_erection_complete();
    const ErectionPlayback& e = viewer.erection;
    const uint64_t pieces = plan.pieces.size();
    // Taller rows for fingers; on the desktop the frame height, but at least 24.
    const float h = touch ? 48.0f : std::max(ImGui::GetFrameHeight(), 24.0f);

    if (pieces == 0) {
        draw_no_sequence();
        return;
    }
    // Commands may change the very playback state that `e` refers to, so they wait until
    // everything has been drawn from it.
    std::vector<Queued> queue;
    draw_plan_chooser(*plans, chosen, queue);
    const auto [strong, weak] = erection_status(plan, e);
    ui::label(strong, 0, 0, true, true);
    ui::label(clip_text(weak), ui::weak_color(), 0, true);
    ImGui::Dummy(ImVec2(0, 6));
    draw_play_buttons(e, pieces, h, queue);
    draw_stage_list(plan, e, h, touch, queue);
    draw_step_options(plan, e, queue);
    draw_sliders(e, pieces, h, queue);

    for (const Queued& q : queue) {
        if (const auto* c = std::get_if<ErectionCommand>(&q)) viewer.erection_command(*c, now);
        else if (const auto* p = std::get_if<ChoosePlan>(&q)) viewer.set_erection_plan(p->index);
        else viewer.frame_all();
    }
}

// Advances playback and returns the seconds until the next step is due, or nothing when
// tick_erection reports false. At speed 2 in stage mode a step lasts 1.5 / 2 = 0.75, so 0.5 after
// the last one 0.25 remains.
std::optional<double> tick_erection_playback(Viewer& viewer, double now) {
    if (!viewer.tick_erection(now)) return std::nullopt;
    // The floor of 0.05 keeps a zero or negative speed out of the division; NaN fails the
    // comparison and gets the floor too.
    const double speed = viewer.erection.speed > 0.05 ? viewer.erection.speed : 0.05;
    const double interval = (viewer.erection.piece_mode ? 0.2 : 1.5) / speed;
    const double remaining = viewer.erection.last_step_time + interval - now;
    // An overdue step still waits 0.01, and a long interval is cut to 1 second, so the caller
    // looks again at least that often.
    return std::clamp(remaining, 0.01, 1.0);
}

}  // namespace kivoro::app
