#include "kivoro/app/shell/headless_bake.hpp"

#include <cstdio>
#include <system_error>
#include <utility>

#include "kivoro/app/shell/launch_args.hpp"
#include "kivoro/core/base/durable_write.hpp"
#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/core/sketchup/loading.hpp"

namespace kivoro::app {

std::optional<std::string> option_like_path(const std::string& input, const std::string& output) {
    for (const auto& [what, text] : {std::pair{"input", &input}, std::pair{"output", &output}})
        if (text->starts_with('-'))
            return "Nothing was baked: the " + std::string(what) + " \"" + *text +
                   "\" begins with \"-\" and reads as an option (a file of that name is written ./" + *text + ").";
    return std::nullopt;
}

int run_command_line_job(const std::string& input, const std::string& output) {
    // "--bake-to model --help" would otherwise bake into a file named "--help".
    if (auto refused = option_like_path(input, output)) {
        std::fprintf(stderr, "%s\n", refused->c_str());
        return 1;
    }
    const std::filesystem::path error_file = core::utf8_path(output + ".error.txt");
    core::LoadProgress progress;  // reports nowhere; never cancelled
    auto result = core::bake_model_file(core::utf8_path(input), core::utf8_path(output), progress);
    if (!result) {
        // The exit code stands even when the report cannot be written (a full
        // disk, say); the reason then goes to standard error as well.
        const std::string reason = "Could not bake " + input + ": " + result.error().message;
        if (core::Done written = core::write_file_durably(error_file, reason + "\r\n"); !written)
            std::fprintf(stderr, "%s\nThe report %s could not be written either: %s\n", reason.c_str(),
                         core::path_text(error_file).c_str(), written.error().message.c_str());
        return 1;
    }
    std::error_code ec;
    std::filesystem::remove(error_file, ec);
    return 0;
}

}  // namespace kivoro::app
