/*
 * Draws the models tab anew each frame and turns button presses into background jobs. Each drawing
 * helper only reports what was pressed or starts a job once its list is closed, and models_tab
 * stops drawing the frame after a job starts from the upper parts of the tab. The lists, the plan
 * and the stale keys are read from PublishUi, where a finished refresh puts them. The busy flag
 * disables the buttons that start work, and it is raised within the frame as soon as a rescan
 * begins.
 */
#include "kivoro/app/publisher/publish_ui.hpp"

#include <imgui.h>

#include <algorithm>
#include <utility>

#include "kivoro/app/publisher/widgets.hpp"
#include "kivoro/app/uikit/style.hpp"
#include "kivoro/app/uikit/ui.hpp"
#include "kivoro/core/base/job_code.hpp"
#include "kivoro/core/base/unicode.hpp"

namespace kivoro::app {
namespace {

using core::JobState;
using core::PlanItem;

using namespace publisher_widgets;

const char* source_state_text(const core::SourceState& state) {
    switch (state.kind) {
    case core::SourceState::Kind::NotPublished: return "not published";
    case core::SourceState::Kind::Published: return "published";
    case core::SourceState::Kind::Changed: return "changed since published";
    }
    // Reached when the kind matches none of the cases above, so the caller still gets a string it
    // can draw.
    return "";
}

// Rescans once a job has ended since the last look; sets `busy` when it starts one.
void rescan_after_jobs(PublishUi& ui, const core::PublisherSettings& effective, bool& busy) {
    const auto jobs = core::job_log_snapshot(ui.job_log);
    const bool running = std::any_of(jobs.begin(), jobs.end(),
                                     [](const core::PublishJob& j) { return j.state.kind == JobState::Kind::Running; });
    const auto ended = static_cast<std::uint64_t>(std::count_if(
        jobs.begin(), jobs.end(), [](const core::PublishJob& j) { return j.state.kind != JobState::Kind::Running; }));
    // Two tests, because either alone misses a case. A job that starts and ends between two frames
    // is never seen running, but the ended count moves, say from 3 to 4; the count also catches
    // one job ending while another still runs. The first test covers running jobs that are gone
    // while the count looks the same.
    if ((ui.job_was_running && !running) || ended != ui.finished_jobs_seen) {
        ui.finished_jobs_seen = ended;
        start_refresh(ui, effective);
        // The caller worked out busy before this rescan existed; raising it here disables the
        // buttons drawn later in the same frame.
        busy = true;
    }
    ui.job_was_running = running;
}

// The hover text of "Publish / bake all" for a plan that is not empty.
std::string publish_all_tip(const PublishUi& ui, const core::PublisherSettings& effective) {
    // A PublishAndBake item is counted both here and among the bakes below. A plan of 2
    // PublishAndBake, 1 Bake and 1 Register reads as 2 sources, 3 models baked and 1 code
    // registered, while the button itself shows the plan size, 4.
    const auto publishes = std::count_if(ui.plan.begin(), ui.plan.end(),
                                         [](const PlanItem& p) { return p.kind == PlanItem::Kind::PublishAndBake; });
    const auto bakes = std::count_if(ui.plan.begin(), ui.plan.end(), [](const PlanItem& p) {
        return p.kind == PlanItem::Kind::PublishAndBake || p.kind == PlanItem::Kind::Bake;
    });
    const auto registrations = std::count_if(ui.plan.begin(), ui.plan.end(),
                                             [](const PlanItem& p) { return p.kind == PlanItem::Kind::Register; });
    std::string tip = "Publishes the " + std::to_string(publishes) +
                      " source(s) that are new or changed since they were published (a changed one replaces the "
                      "published copy, which moves to the archive), and bakes the web / phone copy of " +
                      std::to_string(bakes) + " model(s). Models that fail are reported and do not stop the rest.";
    if (registrations > 0)
        tip += " It also registers the job code of " + std::to_string(registrations) +
               " published model(s) whose code is missing from the access list.";
    // Trimmed first, so a folder field holding only spaces counts as no archive.
    if (!core::unicode::trim(effective.archive_root).empty())
        tip += " Every source that is then published and baked moves to the archive folder.";
    return tip;
}

// "Rescan" and "Publish / bake all"; returns whether the latter was pressed.
bool draw_action_row(PublishUi& ui, const core::PublisherSettings& effective, bool& busy) {
    if (ui::button("Rescan", ImVec2(0, 0), !busy)) {
        start_refresh(ui, effective);
        busy = true;
    }
    ImGui::SameLine();
    const std::string all = ui.plan.empty() ? std::string("Publish / bake all")
                                            : "Publish / bake all (" + std::to_string(ui.plan.size()) + ")";
    // Evaluated after the Rescan button, so a rescan pressed in this frame already disables it.
    const bool publish_all = ui::button(all, ImVec2(0, 0), !busy && !ui.plan.empty());
    if (ui.plan.empty()) {
        hover_text(
            "Everything in the sources folder is published, and every published model has its web / phone copy.");
    } else {
        hover_text(publish_all_tip(ui, effective));
    }
    return publish_all;
}

// The unpublished sources with their "Publish" and "Archive" buttons; returns whether a job was started.
bool draw_sources(PublishUi& ui, const core::PublisherSettings& effective, bool busy) {
    const bool has_archive = !core::unicode::trim(effective.archive_root).empty();
    ImGui::Dummy(ImVec2(0, 4));
    ui::label("Unpublished models", 0, 0, false, true);
    hover_text(has_archive
                   ? "The models in the Sources folder that are not published and baked yet. Each moves to the "
                     "Archive folder once it is, or when you press its Archive button."
                   : "The models in the Sources folder. Set an Archive folder above and a model moves there once "
                     "it is published and baked, or when you press its Archive button.");
    // The pressed row is copied out and acted on after the loop. Starting a job inside it would
    // mean returning before PopID and EndChild, which ImGui needs balanced, and s refers into
    // ui.sources.
    std::optional<core::SourceModel> publish_request, archive_request;
    // The list grows with its rows up to a cap: 3 sources give 98 points, 7 give 218, and 8 would
    // give 248, so it stays at 220 and scrolls.
    ImGui::BeginChild("src", ImVec2(0, std::min(220.0f, 30.0f * static_cast<float>(ui.sources.size()) + 8.0f)));
    for (std::size_t i = 0; i < ui.sources.size(); ++i) {
        const auto& s = ui.sources[i];
        ImGui::PushID(static_cast<int>(i));
        ui::label(s.file_name);
        ImGui::SameLine();
        ui::label(source_state_text(s.state), ui::rgba(150, 150, 150));
        ImGui::SameLine();
        if (ui::button("Publish##" + s.file_name, ImVec2(0, 0), !busy)) publish_request = s;
        ImGui::SameLine();
        if (ui::button("Archive##" + s.file_name, ImVec2(0, 0), !busy && has_archive)) archive_request = s;
        hover_text(has_archive ? "Move " + s.file_name + " to the Archive folder now, whether or not it is published."
                               : std::string("Set the Archive folder under Folders and tools first."));
        ImGui::PopID();
    }
    ImGui::EndChild();
    // At most one request is started per frame, archiving first. Returning true makes models_tab
    // skip the rest of the tab, whose busy value no longer holds once a job has started.
    if (archive_request) {
        start_archive(ui, effective, *archive_request);
        return true;
    }
    if (publish_request) {
        start_publish_one(ui, effective, *publish_request);
        return true;
    }
    return false;
}

// The question asked before unpublishing a code's last model, when one is pending; returns whether the
// unpublishing was started.
bool draw_unpublish_confirm(PublishUi& ui, const core::PublisherSettings& effective, bool busy) {
    if (!ui.unpublish_confirm) return false;
    // These names refer into the pending question itself and end with it. That is why the key is
    // copied before the reset below, and why nothing may read them after either button has cleared
    // the question.
    const auto& [key, code, logins] = *ui.unpublish_confirm;
    std::string names;
    for (const auto& id : logins) names += (names.empty() ? "" : ", ") + id;
    ui::label("Unpublishing " + key + ", the last model of " + code + ", removes " + code + " from the model list of " +
                  (logins.size() == 1 ? "the login " : "the logins ") + names +
                  ". Publishing it again does not give it back to them.",
              amber(), 0, true);
    if (ui::button("Unpublish and remove the code", ImVec2(0, 0), !busy)) {
        const std::string chosen = key;
        ui.unpublish_confirm.reset();
        start_unpublish(ui, effective, chosen);
        return true;
    }
    ImGui::SameLine();
    // Not tied to busy: the question can be dismissed while a job runs, though confirming has to
    // wait.
    if (ui::button("Keep it published")) ui.unpublish_confirm.reset();
    return false;
}

// Carries the pressed keys out of the drawing loop, so the work starts after the walk over
// ui.published has ended. Both are empty when nothing was pressed.
struct PublishedRequests {
    std::optional<std::string> rebake, unpublish;
};

// The published models with their state, link, "Re-bake" and "Unpublish".
PublishedRequests draw_published(PublishUi& ui, const core::PublisherSettings& effective, bool busy) {
    ui::label("Published", 0, 0, false, true);
    PublishedRequests asked;
    // With no size given, the child takes the space left in the window, so this list has to be
    // drawn last.
    ImGui::BeginChild("pub");
    for (const auto& [key, entry] : ui.published) {
        ImGui::PushID(key.c_str());
        ui::label(entry.code + "  " + entry.displayName);
        ImGui::SameLine();
        // The missing file is tested first because stale_baked holds only keys of entries that do
        // have a baked file.
        if (entry.bakedFile.empty()) ui::label("not baked", ui::rgba(220, 70, 70));
        else if (ui.stale_baked.count(key)) ui::label("baked, out of date", ui::rgba(230, 160, 40));
        else ui::label("baked", ui::rgba(70, 180, 95));
        ImGui::SameLine();
        const std::string link = core::viewer_link(effective.viewer_site, entry.code);
        // The button is drawn even when no opener is set, since that is tested after it. The
        // opener returns an empty string on success and the error text otherwise.
        if (ui::button("Open in browser##" + key) && ui.open_url) {
            if (std::string failed = ui.open_url(link); !failed.empty())
                ui.status = "The browser could not be opened: " + failed;
        }
        hover_text(link);
        ImGui::SameLine();
        if (ui::button("Re-bake##" + key, ImVec2(0, 0), !busy)) asked.rebake = key;
        ImGui::SameLine();
        if (ui::button("Unpublish##" + key, ImVec2(0, 0), !busy)) asked.unpublish = key;
        ImGui::PopID();
    }
    ImGui::EndChild();
    return asked;
}

void start_published_request(PublishUi& ui, const core::PublisherSettings& effective, const PublishedRequests& asked) {
    if (asked.rebake) {
        start_rebake(ui, effective, *asked.rebake);
    } else if (asked.unpublish) {
        // Unpublishing the last model of a code takes the code out of every
        // login's own list: that is asked first, naming them.
        const core::ManifestEntry& entry = ui.published.at(*asked.unpublish);
        // The count includes the entry itself, so 1 means no other published model shares the
        // code. With two models under one code it is 2, and unpublishing one takes the code from
        // nobody.
        const bool last = std::count_if(ui.published.begin(), ui.published.end(),
                                        [&](const auto& p) { return p.second.code == entry.code; }) == 1;
        std::vector<std::string> losing;
        if (last && ui.server_config) losing = core::logins_losing_code(*ui.server_config, entry.code);
        // The list is empty when other models keep the code, when no server config is loaded, or
        // when no login would lose it; the job then starts at once. Otherwise the question is only
        // stored, and draw_unpublish_confirm, which has already run in this frame, shows it in the
        // next.
        if (losing.empty()) start_unpublish(ui, effective, *asked.unpublish);
        else ui.unpublish_confirm = std::make_tuple(*asked.unpublish, entry.code, std::move(losing));
    }
}

}  // namespace

// The order matters: the rescan check comes first so that it can raise busy for everything below,
// and the pending question is drawn above the published list because that list fills the remaining
// space. busy is a by-value copy, so raising it here does not reach the caller.
void models_tab(PublishUi& ui, const core::PublisherSettings& effective, bool busy) {
    rescan_after_jobs(ui, effective, busy);
    if (draw_action_row(ui, effective, busy)) {
        start_publish_all(ui, effective);
        return;
    }
    if (draw_sources(ui, effective, busy)) return;
    ImGui::Dummy(ImVec2(0, 8));
    if (draw_unpublish_confirm(ui, effective, busy)) return;
    // draw_published runs to its end, with its child window closed, before the request it returns
    // is acted on.
    start_published_request(ui, effective, draw_published(ui, effective, busy));
}

}  // namespace kivoro::app
