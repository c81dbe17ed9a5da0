/*
 * Runs the native file dialog on its own thread and hands its result to the UI thread through one
 * mutex-guarded record. A click starts the dialog; when it ends, the thread stores the outcome and
 * calls the waker, and a later frame of the button that started it collects the outcome and turns
 * it into a load request or an error. Until then the dialog counts as open, so a second one is not
 * offered.
 */
#include "kivoro/app/uikit/open_file.hpp"

#include <filesystem>
#include <mutex>

#include "kivoro/app/uikit/ui.hpp"
#include "kivoro/core/base/text.hpp"
#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/filedialog/file_dialog.hpp"
#include "kivoro/os/threads.hpp"

namespace kivoro::app {
namespace {

// The one file dialog of the process. The dialog's thread and the UI thread
// meet here only; the record is never freed, so a thread that ends after the
// window has closed still finds it.
struct DialogSlot {
    std::mutex mutex;
    bool open = false;
    std::string owner;  // the button that started the dialog
    // Waits here after the dialog ends until its owner takes it.
    std::optional<filedialog::Choice> outcome;
    std::function<void()> wake;
};

constexpr std::string_view kOpenFileOwner = "open-file";
DialogSlot& slot() {
    static DialogSlot* s = new DialogSlot;
    return *s;
}

// A cancelled dialog yields an empty request, with neither a path nor an error.
OpenFileRequest request_for(Settings& settings, const filedialog::Choice& o) {
    switch (o.kind) {
    case filedialog::Choice::Kind::Picked: return take_chosen_file(settings, o.path);
    case filedialog::Choice::Kind::Failed: return {std::nullopt, o.error};
    case filedialog::Choice::Kind::Cancelled: break;
    }
    return {};
}

}  // namespace

// The folder is remembered only when the path has both a parent and a file name; a bare name
// leaves last_dir as it was but is still loaded.
OpenFileRequest take_chosen_file(Settings& settings, std::string_view path) {
    const std::filesystem::path p = core::utf8_path(path);
    if (p.has_parent_path() && p.has_filename()) settings.last_dir = core::utf8_lossy(core::path_text(p.parent_path()));
    OpenFileRequest r;
    r.load = std::string(path);
    return r;
}

// The waker runs on the dialog's thread, so it must be callable from there.
void set_file_dialog_waker(std::function<void()> wake) {
    std::lock_guard lock(slot().mutex);
    slot().wake = std::move(wake);
}

bool file_dialog_open() {
    std::lock_guard lock(slot().mutex);
    return slot().open || slot().outcome.has_value();
}

std::optional<filedialog::Choice> take_file_dialog_outcome(std::string_view owner) {
    DialogSlot& s = slot();
    std::lock_guard lock(s.mutex);
    if (!s.outcome || s.owner != owner) return std::nullopt;
    std::optional<filedialog::Choice> finished = std::move(s.outcome);
    // A moved-from optional still holds a value, so without this reset the dialog would go on
    // counting as open.
    s.outcome.reset();
    return finished;
}

// Returns an empty string on success, otherwise the reason the thread did not start. Call it only
// while file_dialog_open() is false, since it replaces the owner and drops a waiting outcome.
std::string start_file_dialog(filedialog::Request request, std::string owner) {
    DialogSlot& s = slot();
    {
        std::lock_guard lock(s.mutex);
        // Set before the thread starts; set afterwards, it could overwrite the false written by a
        // dialog that ended quickly.
        s.open = true;
        s.owner = std::move(owner);
        s.outcome.reset();
    }
    // The dialog waits for the user: it runs on a thread of its own while the window keeps drawing.
    const std::string refused = os::NamedThread::start_detached("kivoro-file-dialog", 0, [request] {
        filedialog::Choice o = filedialog::pick_file(request);
        std::function<void()> wake;
        {
            DialogSlot& d = slot();
            std::lock_guard lock(d.mutex);
            d.outcome = std::move(o);
            d.open = false;
            wake = d.wake;
        }
        // Called on a copy after the lock is released, so a waker that calls back into these
        // functions does not deadlock.
        if (wake) wake();
    });
    if (!refused.empty()) {
        std::lock_guard lock(s.mutex);
        s.open = false;
    }
    return refused;
}

OpenFileRequest open_file_button(Settings& settings, ImVec2 size) {
    // Taken before file_dialog_open() is asked, so a finished dialog no longer blocks the button
    // in this frame. If an outcome and a click coincide, the outcome wins.
    const std::optional<filedialog::Choice> finished = take_file_dialog_outcome(kOpenFileOwner);
    const bool clicked = ui::button("Open file\xE2\x80\xA6", size, !file_dialog_open());
    if (finished) return request_for(settings, *finished);
    if (!clicked) return {};
    filedialog::Request request;
    request.title = "Open model";
    request.filters = {{"Models", {"kskp", "skp", "kmodel"}}};
    request.start_folder = settings.last_dir;
    const std::string refused = start_file_dialog(std::move(request), std::string(kOpenFileOwner));
    if (refused.empty()) return {};
    return {std::nullopt, "The file dialog could not open: " + refused + "."};
}

}  // namespace kivoro::app
