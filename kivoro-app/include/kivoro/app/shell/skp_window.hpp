// The "Request Access to SKP" window of the desktop layout: while the
// request form is open, a window fixed at the screen's centre (neither
// collapsible nor resizable) holds the form. The project is the library
// project loaded last, else the open model's job code when it is not blank;
// the form may send only while signed in with a project. Closing the window
// closes the form; a submit starts the request ("kivoro-skp").
// UI thread; the request's failure arrives later as its event's sentence.
#pragma once

#include <optional>
#include <string>

#include "kivoro/app/viewer_panel/shell_frame.hpp"

namespace kivoro::app {

class App;

// The project the request names: `library_code`, else the trimmed model code, else none.
std::optional<std::string> skp_request_project(const std::optional<std::string>& library_code,
                                               const std::string* model_code);

void skp_request_window(App& app, ShellFrame& frame);

}  // namespace kivoro::app
