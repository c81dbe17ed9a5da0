// kivoro-e2e-host: the real App in the real window shell, for end-to-end
// tests under Xvfb. After every drawn frame it writes what the widget layer
// recorded (kind, label, id, rectangle in window points, enabled; every text
// drawn) to the labels file, replacing it whole by a rename, so a test
// reads a complete frame and clicks by label with xdotool.
//
//   kivoro-e2e-host --labels FILE [--server URL] [--ca FILE] [--size WxH]
//                   [--touch] [--] [program arguments: a model path, --demo, a link]
//
// Test code only; never shipped.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <imgui.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "kivoro/app/screens/ui.hpp"
#include "kivoro/app/shell/app.hpp"
#include "kivoro/app/shell/launch_args.hpp"
#include "kivoro/app/shell/startup.hpp"
#include "kivoro/app/shell/window.hpp"
#include "kivoro/app/store/locations.hpp"
#include "kivoro/core/base/job_code.hpp"
#include "kivoro/process/process.hpp"

namespace {
namespace fs = std::filesystem;
using namespace kivoro;

struct HostOptions {
    fs::path labels;
    std::string server;
    std::string ca;
    int width = 1360;
    int height = 860;
    bool touch = false;
    std::vector<std::string> program_args;
};

int usage(const std::string& why) {
    std::fprintf(stderr,
                 "%s\nusage: kivoro-e2e-host --labels FILE [--server URL] [--ca FILE] [--size WxH] [--touch] [--] "
                 "[arguments]\n",
                 why.c_str());
    return 2;
}

// The frame's record as JSON, replacing `path` whole: readers see the old
// frame or the new one, never a part. The file is a channel to the test,
// so it is not flushed to disk.
void write_record(const fs::path& path, uint64_t frame, const app::ui::FrameRecord& record, const app::App& a) {
    nlohmann::json widgets = nlohmann::json::array();
    for (const auto& w : record.widgets)
        widgets.push_back({{"kind", w.kind},
                           {"label", w.label},
                           {"id", w.id},
                           {"rect", {w.rect[0], w.rect[1], w.rect[2], w.rect[3]}},
                           {"enabled", w.enabled}});
    nlohmann::json doc = {{"frame", frame},
                          {"title", a.window_title},
                          {"signed_in", a.session.has_value()},
                          {"model_open", a.viewer != nullptr},
                          {"loading", a.loading.has_value()},
                          // Where the frame saw the pointer, so a test clicks only once a frame
                          // has hovered the point it moved to.
                          {"mouse", {ImGui::GetIO().MousePos.x, ImGui::GetIO().MousePos.y}},
                          {"mouse_down", ImGui::GetIO().MouseDown[0]},
                          {"widgets", std::move(widgets)},
                          {"texts", record.texts}};
    const std::string text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const fs::path tmp = path.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text << '\n';
        if (!out) return;
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = process::program_arguments(argc, argv);
    HostOptions o;
    bool rest = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) return false;
            out = args[++i];
            return true;
        };
        std::string v;
        if (rest) {
            o.program_args.push_back(a);
        } else if (a == "--") {
            rest = true;
        } else if (a == "--labels") {
            if (!value(v)) return usage("--labels needs a file");
            o.labels = v;
        } else if (a == "--server") {
            if (!value(o.server)) return usage("--server needs an address");
        } else if (a == "--ca") {
            if (!value(o.ca)) return usage("--ca needs a file");
        } else if (a == "--size") {
            if (!value(v) || std::sscanf(v.c_str(), "%dx%d", &o.width, &o.height) != 2 || o.width <= 0 || o.height <= 0)
                return usage("--size needs WIDTHxHEIGHT");
        } else if (a == "--touch") {
            o.touch = true;
        } else {
            o.program_args.push_back(a);
        }
    }
    if (o.labels.empty()) return usage("--labels is missing");

    app::start_logging();
    app::LaunchArgs launch = app::parse_launch_args(o.program_args, core::parse_project_code);
    app::WindowOptions options = app::native_options();
    options.width = o.width;
    options.height = o.height;
    app::ui::FrameRecord record;
    app::ui::set_recorder(&record);
    uint64_t frames = 0;
    options.after_frame = [&](app::App& a) {
        write_record(o.labels, ++frames, record, a);
        record.clear();
    };
    core::HttpOptions http;
    http.extra_ca_file = o.ca;
    std::string error;
    const int code = app::run_window(
        options,
        [&](app::ShellCreation& c) {
            app::AppServices s;
            s.storage = c.storage;
            s.roaming = app::roaming_data_folder();
            s.vault = std::make_shared<dataprotect::Vault>(app::app_data_folder(s.roaming));
            s.models_dir = app::models_dir();
            s.resources = c.resources;
            s.touch_mode = o.touch;
            s.repaint = c.repaint;
            s.client = app::AccountClient::real(http);
            s.server_url = o.server;
            return std::make_unique<app::App>(std::move(launch), std::move(s));
        },
        error);
    app::ui::set_recorder(nullptr);
    if (code != 0) std::fprintf(stderr, "%s\n", error.c_str());
    return code;
}
