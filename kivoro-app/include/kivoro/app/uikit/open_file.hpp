// The "Open file…" button: a click shows the system's file dialog (filter
// "Models": kskp, skp, kmodel), starting in the setting `last_dir` when it is
// set. A chosen file's folder becomes `last_dir` and the file is handed back
// for the shell to load (start_file_load); cancelling does nothing.
// UI thread only (the dialog itself runs on its own thread). A dialog that
// cannot be shown gives a sentence.
#pragma once

#include <imgui.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kivoro/app/store/settings.hpp"
#include "kivoro/filedialog/file_dialog.hpp"

namespace kivoro::app {

struct OpenFileRequest {
    std::optional<std::string> load;  // the file to load
    std::string error;                // the dialog could not be shown: a sentence for the user
};

// Draws the button (`size` as for ui::button). A click opens the dialog on a
// thread of its own ("kivoro-file-dialog"; one dialog at a time, the button
// is disabled meanwhile) and gives nothing; the outcome is given by the first
// call after the dialog has closed. UI thread.
OpenFileRequest open_file_button(Settings& settings, ImVec2 size = ImVec2(0, 0));
// A dialog is open (its outcome not yet given).
bool file_dialog_open();
// Called (on the dialog's thread) when a dialog closes: the window's request for a frame.
void set_file_dialog_waker(std::function<void()> wake);

// The process's one file dialog for any button: starts `request` on the
// dialog's thread for the button named `owner`; "" or the system's reason the
// thread could not start. UI thread, while file_dialog_open() is false.
std::string start_file_dialog(filedialog::Request request, std::string owner);
// The outcome of the closed dialog `owner` started, given once; none while it
// is open or when the dialog was another button's. UI thread.
std::optional<filedialog::Choice> take_file_dialog_outcome(std::string_view owner);

// What a chosen path changes: `last_dir` becomes the text of its folder
// (invalid UTF-8 replaced) when it has one; gives the file to load.
OpenFileRequest take_chosen_file(Settings& settings, std::string_view path);

}  // namespace kivoro::app
