/*
 * Shows an "Open file…" button, runs the file dialog when it is pressed and returns either a path
 * to load, an error text or an empty request.
 */
#include "kivoro/app/screens/open_file.hpp"

#include <filesystem>

#include "kivoro/app/screens/ui.hpp"
#include "kivoro/core/base/text.hpp"
#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/filedialog/file_dialog.hpp"

namespace kivoro::app {

OpenFileRequest take_chosen_file(Settings& settings, std::string_view path) {
    const std::filesystem::path p = core::utf8_path(path);
    // A bare file name has no parent folder, so the remembered folder stays as it was.
    if (p.has_parent_path() && p.has_filename()) settings.last_dir = core::utf8_lossy(core::path_text(p.parent_path()));
    OpenFileRequest r;
    // Passes on the path text exactly as given, not a form rebuilt from the parsed path.
    r.load = std::string(path);
    return r;
}

OpenFileRequest open_file_button(Settings& settings, ImVec2 size) {
    if (!ui::button("Open file\xE2\x80\xA6", size)) return {};
    filedialog::Request request;
    request.title = "Open model";
    request.filters = {{"Models", {"kskp", "skp", "kmodel"}}};
    request.start_folder = settings.last_dir;
    const filedialog::Outcome o = filedialog::pick_file(request);
    switch (o.kind) {
    case filedialog::Outcome::Kind::Picked: return take_chosen_file(settings, o.path);
    case filedialog::Outcome::Kind::Failed: return {std::nullopt, o.error};
    // Cancelling gives the same empty request as not pressing the button.
    case filedialog::Outcome::Kind::Cancelled: break;
    }
    return {};
}

}  // namespace kivoro::app
