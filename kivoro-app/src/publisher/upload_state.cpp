/*
 * Turns the two model lists, the set of ticks and the filter text into the rows to show, the
 * models to upload and the wording on screen. Ticks are stored as normalised path keys rather than
 * row numbers, so one tick stands for the same file in both lists and survives a reload. Code that
 * replaces a list has to drop the unlisted ticks afterwards, or keys of vanished models stay in
 * the set.
 */
#include "kivoro/app/publisher/upload_state.hpp"

#include <cstdio>

#include "kivoro/app/publisher/views_tab.hpp"
#include "kivoro/core/base/unicode.hpp"

namespace kivoro::app {
namespace {

std::string plural(std::uint64_t n, const char* many = "s") { return n == 1 ? std::string() : std::string(many); }

}  // namespace

// The counter and the flags are shared pointers, so a worker can keep the ones it was started with
// after this state has moved on to new ones.
UploadState::UploadState()
    : scan_progress(std::make_shared<std::atomic<std::uint64_t>>(0)),
      scan_stop(std::make_shared<std::atomic<bool>>(false)),
      upload_stop(std::make_shared<std::atomic<bool>>(false)) {}

// For comparing only: "C:/Jobs/A.skp" and "c:\jobs\a.skp" give the same key, while uploads use the
// path as it was listed.
std::string model_path_key(std::string_view path) {
    std::string text(path);
    for (char& c : text)
        if (c == '/') c = '\\';
    return core::unicode::to_lower(text);
}

// A key found in either list keeps its tick, so reloading one list does not untick models that the
// other still holds.
void drop_unlisted_ticks(UploadState& state) {
    std::set<std::string> listed;
    for (const auto& m : state.recent_models) listed.insert(model_path_key(m.path));
    for (const auto& m : state.jobs_models) listed.insert(model_path_key(m.path));
    std::erase_if(state.ticked, [&](const std::string& key) { return !listed.count(key); });
}

// Returns indexes into models, which hold only until that list changes. Every search word must
// occur somewhere in the name or folder, in any order; with no words, all models pass.
std::vector<std::size_t> shown_jobs_models(const std::vector<core::JobMain>& models, std::string_view filter) {
    const auto words = search_words(filter);
    std::vector<std::size_t> shown;
    shown.reserve(models.size());
    for (std::size_t i = 0; i < models.size(); ++i) {
        bool pass = true;
        if (!words.empty()) {
            const std::string hay = core::unicode::to_lower(models[i].name + " " + models[i].folder);
            for (const auto& w : words)
                if (hay.find(w) == std::string::npos) {
                    pass = false;
                    break;
                }
        }
        if (pass) shown.push_back(i);
    }
    return shown;
}

std::vector<core::UploadModel> upload_list(const UploadState& state) {
    std::vector<core::UploadModel> items;
    if (state.ticked.empty()) return items;
    std::set<std::string> taken;
    // A file in both lists is taken once, and the recent entry wins because that list is walked
    // first: the second insert into taken fails.
    auto take = [&](const std::string& name, const std::string& path) {
        const std::string key = model_path_key(path);
        if (state.ticked.count(key) && taken.insert(key).second) items.push_back({name, path});
    };
    for (const auto& m : state.recent_models) take(m.name, m.path);
    for (const auto& m : state.jobs_models) take(m.name, m.path);
    return items;
}

std::string upload_job_title(std::size_t models) {
    return "Upload " + std::to_string(models) + " model" + plural(models);
}

std::string elapsed_seconds_text(std::chrono::nanoseconds elapsed) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    // Whole seconds and the remainder are converted apart: 2300 ms becomes 2 + 0.3 and prints as
    // "2.3 s".
    const float secs = static_cast<float>(whole.count()) + static_cast<float>((elapsed - whole).count()) / 1e9f;
    char text[64];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(secs));
    return text;
}

std::string jobs_count_line(std::size_t models, std::uint64_t folders) {
    return std::to_string(models) + " Main model" + plural(models) + " in " + std::to_string(folders) + " folder" +
           plural(folders);
}

std::string unreadable_folders_text(std::uint64_t count) {
    return std::to_string(count) + " folder" + plural(count) + " could not be read, so any models in " +
           (count == 1 ? "it are" : "them are") + " not listed.";
}

}  // namespace kivoro::app
