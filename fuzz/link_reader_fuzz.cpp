// The link scheme's readers on arbitrary text: `reg query` output, desktop
// entries, and a start by a link (--link first), which yields at most a
// project code and never a file, a bake or another option.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kivoro/app/shell/launch_args.hpp"
#include "kivoro/app/install/link_handler.hpp"
#include "kivoro/core/base/job_code.hpp"
#include "kivoro/core/base/utf8_path.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kivoro::app;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto v = read_reg_query_value(text); v && v->find_first_of("\r\n") != std::string::npos) std::abort();
    if (auto v = read_desktop_key(text, "Exec"); v && v->find('\n') != std::string::npos) std::abort();
    (void)link_command_matches(text, "C:/Kivoro/calvorin-kivoro.exe");
    const std::string arg(text);
    const LaunchArgs a = parse_launch_args({"--link", arg, "--bake-to", "a", "b", "--demo"},
                                           kivoro::core::parse_project_code);
    if (a.open_path || a.bake || a.bake_to || a.demo || a.show) std::abort();
    // A program path with a control character gets no Exec line; others one line.
    const auto exec = desktop_exec_value(kivoro::core::utf8_path(arg));
    if (exec && exec->find_first_of("\r\n") != std::string::npos) std::abort();
    return 0;
}
