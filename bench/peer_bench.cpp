// The program side by side with an outside viewer and with its floors, in
// interleaved rounds (ours, then the peer or floor, each round), on one Xvfb
// display of this program's own:
//  - the first orbit on the synthetic frame of 1 M triangles from fresh
//    settings (a 6 s scripted drag: the middle button for us, the left for
//    F3D, each viewer's orbit), frames over the drag's real time; ours counted
//    by the program's own trace line per frame, F3D's by its glXSwapBuffers
//    calls (bin/libkivoro-swap-counter.so preloaded);
//  - opening the 10 M frame: first frame to the model on screen against
//    read_baked_model of the same file alone in this process, the longest
//    frame while loading, and start to the model on screen against F3D's
//    start to its first shown frame of the same triangles (a PLY file from
//    bin/kivoro-export-ply);
//  - the floor of that open: the bytes of its vertex, index and line point
//    buffers made and filled on a bare GL thread (bin/kivoro-bare-upload),
//    against the same read;
//  - the peak resident memory 1 s after the model is on screen, against the
//    model's geometry arrays and against F3D's;
//  - the first snap on the 10 M frame: the dimension tool chosen ("L") and
//    the pointer swept over the model for 3 s, the longest frame meanwhile;
//  - start to the first frame (the sample, a warm shader cache) against a
//    bare SDL2 + GL window (bin/kivoro-bare-window), and the same start
//    through the launcher of an installed copy; KIVORO_PEER_BENCH_BEFORE
//    names another build of the program to start beside them, and to open
//    and snap after ours each round, for a before-and-after;
//  - the installed start on Windows under Wine against a trivial Win32 + WGL
//    window, and that window started by a bare launcher, from the medians
//    scripts/bench-windows left in the file KIVORO_WINDOWS_START_MEDIANS
//    names (scripts/bench runs it first when a Windows build is present).
// Prints one table of medians with their ratios and goals, and writes every
// round into the JSON file --benchmark_out names (like the other benchmarks).
// KIVORO_PEER_BENCH_ROUNDS sets the rounds (3); a missing f3d leaves its
// columns empty.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"
#include "kivoro/app/render/shaders.hpp"
#include "kivoro/core/model/baked.hpp"
#include "kivoro/testing/synthetic.hpp"
#include "program.hpp"
#include "rounds.hpp"

namespace {

using namespace kivoro::bench;
using Clock = std::chrono::steady_clock;
using kivoro::core::ModelTables;

constexpr double kDragSeconds = 6.0, kSnapSeconds = 3.0;
constexpr int kWidth = 1360, kHeight = 860;

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Each figure's value per round, in the order the rounds ran.
std::map<std::string, std::vector<double>> g_rounds;
void record(const std::string& figure, double value) { g_rounds[figure].push_back(value); }
std::optional<double> median_of(const std::string& figure) {
    const auto it = g_rounds.find(figure);
    if (it == g_rounds.end() || it->second.empty()) return std::nullopt;
    return median(it->second);
}

fs::path g_bin, g_work, g_f3d;

fs::path fresh(const std::string& name) {
    const fs::path p = g_work / name;
    fs::remove_all(p);
    fs::create_directories(p / "home");
    return p;
}

// The first visible window xdotool finds by `query` ("--pid N", "--name RE"), or "".
std::string window_of(const std::string& query) {
    std::string w = run("xdotool search --onlyvisible " + query + " 2>/dev/null | head -n1").value_or("");
    while (!w.empty() && std::isspace(static_cast<unsigned char>(w.back()))) w.pop_back();
    return w;
}

// The frame times of "frame N drawn in T ms" lines arrived after `from`.
std::vector<double> frame_times(const std::vector<std::pair<Clock::time_point, std::string>>& lines,
                                Clock::time_point from, Clock::time_point to = Clock::time_point::max()) {
    std::vector<double> out;
    for (const auto& [at, line] : lines) {
        const auto in = line.find(" drawn in ");
        if (at > from && at <= to && in != std::string::npos) out.push_back(std::atof(line.c_str() + in + 10));
    }
    return out;
}
double longest(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); }

// The swap times the preloaded counter wrote (CLOCK_MONOTONIC, steady_clock's clock here).
std::vector<Clock::time_point> swaps(const fs::path& log) {
    std::vector<Clock::time_point> out;
    std::ifstream in(log);
    for (std::string word; in >> word;)
        if (long long ns; word == "swap" && in >> ns) out.push_back(Clock::time_point(std::chrono::nanoseconds(ns)));
    return out;
}
std::vector<std::string> f3d_env(const fs::path& log) {
    return {"KIVORO_SWAP_LOG=" + log.string(), "LD_PRELOAD=" + (g_bin / "libkivoro-swap-counter.so").string()};
}
std::vector<std::string> f3d_argv(const fs::path& ply) {
    return {
        g_f3d.string(), "--dry-run", "--quiet", "--resolution", std::to_string(kWidth) + "," + std::to_string(kHeight),
        ply.string()};
}

// Waits (up to `seconds`) until `count()` has not changed for a second.
bool wait_until_still(const std::function<size_t()>& count, double seconds) {
    size_t last = count();
    auto since = Clock::now();
    return wait_until(
        [&] {
            if (const size_t now = count(); now != last) {
                last = now;
                since = Clock::now();
            }
            return Clock::now() - since > std::chrono::seconds(1);
        },
        seconds);
}

void orbit_ours(const fs::path& model) {
    const fs::path root = fresh("orbit-ours"), log = root / "program.log";
    const std::string x;  // this process's DISPLAY
    Program p(program_command(x, root, g_bin / "calvorin-kivoro", model, log, ""));
    const std::string window = wait_for_model_on_screen(x, p, log, 300, [&](const std::string& w) {
        (void)run("xdotool windowsize " + w + " " + std::to_string(kWidth) + " " + std::to_string(kHeight));
    });
    if (window.empty()) return std::fprintf(stderr, "peer-bench: our orbit: the model was not shown\n"), void();
    const auto [width, height] = window_size(x, window);
    (void)run("xdotool mousemove --window " + window + " " + std::to_string(width / 2 - 200) + " " +
              std::to_string(height / 2));
    if (!wait_for_frames_to_stop(log, 120)) return;
    const uint64_t before = frames_drawn(read_text(log));
    uint64_t at_release = 0;
    const double seconds = scripted_drag(x, 2, kDragSeconds, [&] { at_release = frames_drawn(read_text(log)); });
    auto times = frame_times_after(read_text(log), before);
    times.resize(std::min<size_t>(times.size(), at_release - before));
    record("orbit_fps", static_cast<double>(at_release - before) / seconds);
    record("orbit_longest_frame_ms", longest(times));
    record("orbit_median_frame_ms", median(times));
    (void)run(kivoro::test::e2e_detail::quoted((g_bin / "kivoro-close-window").string()) + " " + window);
    (void)wait_until([&] { return !p.running(); }, 30);
}

void orbit_f3d(const fs::path& ply) {
    const fs::path root = fresh("orbit-f3d"), log = root / "swaps.log";
    Child c(f3d_argv(ply), root / "home", {}, f3d_env(log));
    std::string window;
    const bool shown = wait_until(
        [&] {
            if (window.empty()) window = window_of("--name '^F3D'");
            return !window.empty() && !swaps(log).empty();
        },
        300);
    if (!shown) return std::fprintf(stderr, "peer-bench: F3D's orbit: no window\n"), void();
    (void)run("xdotool mousemove --window " + window + " " + std::to_string(kWidth / 2 - 200) + " " +
              std::to_string(kHeight / 2));
    if (!wait_until_still([&] { return swaps(log).size(); }, 120)) return;
    const auto start = Clock::now();
    Clock::time_point release;
    const double seconds = scripted_drag("", 1, kDragSeconds, [&] { release = Clock::now(); });
    (void)wait_until_still([&] { return swaps(log).size(); }, 60);  // the frames in flight at the release
    const auto all = swaps(log);
    std::vector<double> gaps;
    size_t frames = 0;
    Clock::time_point last = start;
    for (const auto t : all)
        if (t > start && t <= release) {
            ++frames;
            gaps.push_back(ms_between(last, t));
            last = t;
        }
    record("f3d_orbit_fps", static_cast<double>(frames) / seconds);
    record("f3d_orbit_longest_frame_ms", longest(gaps));
}

// Our open of the 10 M frame, its memory and then the first snap on it; with
// `program` (another build), the same figures named with "before_" first.
void open_ours(const fs::path& model, double geometry, const fs::path& program = {}) {
    const std::string as = program.empty() ? "" : "before_";
    auto record = [&](const std::string& figure, double value) { ::record(as + figure, value); };
    {
        const auto t0 = Clock::now();
        auto r = kivoro::core::read_baked_model(model);
        if (!r.ok()) return std::fprintf(stderr, "peer-bench: the read failed\n"), void();
        record("read_alone_ms", ms_between(t0, Clock::now()));
    }
    const fs::path root = fresh("open-ours");
    const auto t0 = Clock::now();
    Child c({(program.empty() ? g_bin / "calvorin-kivoro" : program).string(), model.string()}, root / "home",
            root / "cache", {"XDG_CONFIG_HOME=" + (root / "config").string()});
    const auto first = c.wait_line("first frame drawn");
    const auto shown = c.wait_line("model on screen", 0, 300);
    if (!first || !shown) return std::fprintf(stderr, "peer-bench: our open: the model was not shown\n"), void();
    const auto lines = c.lines_between("", "\x01");
    record("open_ms", ms_between(*first, *shown));
    record("start_to_model_ms", ms_between(t0, *shown));
    record("open_longest_frame_ms", longest(frame_times(lines, *first, *shown)));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double peak = static_cast<double>(status_kib(c.pid(), "VmHWM:")) * 1024.0;
    record("peak_GB", peak / 1e9);
    record("peak_over_geometry", peak / geometry);
    // The first snap: the dimension tool, then the pointer over the model.
    const std::string window = window_of("--pid " + std::to_string(c.pid()));
    if (window.empty()) return;
    (void)run("xdotool windowsize " + window + " " + std::to_string(kWidth) + " " + std::to_string(kHeight));
    (void)run("xdotool mousemove --window " + window + " " + std::to_string(kWidth / 2 - 150) + " " +
              std::to_string(kHeight / 2));
    (void)wait_until_still([&] { return c.count(" drawn in "); }, 60);
    (void)run("xdotool windowfocus --sync " + window + " key l");
    const auto from = Clock::now();
    const int steps = static_cast<int>(kSnapSeconds / 0.02);
    for (int i = 0; i < steps; ++i) {
        (void)run("xdotool mousemove_relative -- 2 " + std::string(i % 2 ? "1" : "-1"));
        std::this_thread::sleep_until(from + std::chrono::milliseconds(20 * (i + 1)));
    }
    (void)wait_until_still([&] { return c.count(" drawn in "); }, 60);
    record("snap_longest_frame_ms", longest(frame_times(c.lines_between("", "\x01"), from)));
}

// The bare upload of `bytes` of GL buffers: its milliseconds from the first
// buffer made to glFinish, as it says on standard output.
void bare_upload(uint64_t bytes) {
    const auto out = run(kivoro::test::e2e_detail::quoted((g_bin / "kivoro-bare-upload").string()) + " " +
                         std::to_string(bytes));
    const auto in = out ? out->find(" bytes in ") : std::string::npos;
    if (in == std::string::npos) return std::fprintf(stderr, "peer-bench: the bare upload failed\n"), void();
    record("bare_upload_ms", std::atof(out->c_str() + in + 10));
}

void open_f3d(const fs::path& ply) {
    const fs::path root = fresh("open-f3d"), log = root / "swaps.log";
    const auto t0 = Clock::now();
    Child c(f3d_argv(ply), root / "home", {}, f3d_env(log));
    if (!wait_until([&] { return !swaps(log).empty(); }, 300))
        return std::fprintf(stderr, "peer-bench: F3D did not show the model\n"), void();
    record("f3d_start_to_model_ms", ms_between(t0, swaps(log).front()));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    record("f3d_peak_GB", static_cast<double>(status_kib(c.pid(), "VmHWM:")) * 1024.0 / 1e9);
}

// Start to the first frame of one start of `argv` with the kept home `home`.
std::optional<double> start_once(const std::vector<std::string>& argv, const fs::path& home) {
    const auto t0 = Clock::now();
    Child c(argv, home, home / "cache", {"XDG_CONFIG_HOME=" + (home / "config").string()});
    const auto at = c.wait_line("first frame drawn");
    return at ? std::optional(ms_between(t0, *at)) : std::nullopt;
}

// The synthetic frame of about `triangles` as a baked file and as PLY, written once a run.
std::optional<std::pair<fs::path, fs::path>> models_of(uint64_t triangles) {
    const fs::path model = g_work / ("frame-" + std::to_string(triangles) + ".kmodel");
    const fs::path ply = g_work / ("frame-" + std::to_string(triangles) + ".ply");
    const auto m = kivoro::core::make_synthetic_frame(kivoro::core::synthetic_options_for_triangles(triangles));
    if (!kivoro::core::write_baked_model(m, model).ok()) return std::nullopt;
    if (!run(kivoro::test::e2e_detail::quoted((g_bin / "kivoro-export-ply").string()) + " " +
             kivoro::test::e2e_detail::quoted(model.string()) + " " + kivoro::test::e2e_detail::quoted(ply.string())))
        return std::nullopt;
    return std::pair(model, ply);
}

// The model's bytes: its geometry arrays (vertices, indices, line points),
// and what of them our GL buffers hold (its vertices as GPU vertices, its
// indices and its line points; the line index buffers left out). Both 0
// when it cannot be read.
struct ModelBytes {
    double geometry = 0;
    uint64_t gl = 0;
};
ModelBytes bytes_of(const fs::path& model) {
    auto r = kivoro::core::read_baked_model(model);
    if (!r.ok()) return {};
    const ModelTables& m = r.value();
    const uint64_t shared = m.indices.size() * 4 + m.line_points.size() * sizeof(kivoro::core::Vec3);
    return {static_cast<double>(m.vertices.size() * sizeof(kivoro::core::ModelVertex) + shared),
            m.vertices.size() * sizeof(kivoro::app::GpuVertex) + shared};
}

// One row of the table: our figure, the peer's or floor's, their ratio and the
// goal, and whether it is met (none for a floor, which has no goal of its own).
struct Row {
    std::string figure, ours, other, ratio, goal;
    std::optional<bool> met;
};

const char* met_text(const Row& r, const char* yes, const char* no, const char* none) {
    return !r.met ? none : *r.met ? yes : no;
}

std::string num(std::optional<double> v, const char* format) {
    if (!v) return "-";
    char b[64];
    std::snprintf(b, sizeof b, format, *v);
    return b;
}
std::optional<double> ratio(std::optional<double> a, std::optional<double> b) {
    if (!a || !b || *b <= 0) return std::nullopt;
    return *a / *b;
}

std::vector<Row> table(double geometry) {
    auto m = median_of;
    std::vector<Row> rows;
    const auto fps = m("orbit_fps"), f3d_fps = m("f3d_orbit_fps"), orbit_ratio = ratio(fps, f3d_fps);
    rows.push_back({"first orbit, 1 M, fresh settings, 6 s drag", num(fps, "%.2f fps"),
                    "F3D " + num(f3d_fps, "%.2f fps"), num(orbit_ratio, "%.2fx F3D"), ">= 10 fps and >= 2x F3D",
                    fps && *fps >= 10 && orbit_ratio && *orbit_ratio >= 2});
    const auto open = m("open_ms"), read = m("read_alone_ms"), open_ratio = ratio(open, read);
    const auto loading = m("open_longest_frame_ms");
    rows.push_back({"open 10 M: first frame -> model on screen", num(open, "%.0f ms"),
                    "read alone " + num(read, "%.0f ms"),
                    num(open_ratio, "%.2fx the read") + ", longest frame " + num(loading, "%.0f ms"),
                    "<= 3x the read, no frame > 100 ms", open_ratio && *open_ratio <= 3 && loading && *loading <= 100});
    const auto upload = m("bare_upload_ms");
    rows.push_back({"open 10 M floor: its GL buffers made and filled on a bare GL thread", num(upload, "%.0f ms"),
                    "read alone " + num(read, "%.0f ms"), num(ratio(upload, read), "%.2fx the read"), "-",
                    std::nullopt});
    const auto whole = m("start_to_model_ms"), f3d_open = m("f3d_start_to_model_ms"), vs = ratio(whole, f3d_open);
    rows.push_back({"open 10 M: start -> model on screen", num(whole, "%.0f ms"), "F3D " + num(f3d_open, "%.0f ms"),
                    num(vs, "%.2fx F3D"), "(beside F3D)", vs && *vs <= 1});
    const auto peak = m("peak_GB"), f3d_peak = m("f3d_peak_GB"), over = m("peak_over_geometry");
    const auto vs_f3d = ratio(peak, f3d_peak);
    rows.push_back({"peak memory 10 M, 1 s after on screen", num(peak, "%.2f GB"),
                    "geometry " + num(geometry / 1e9, "%.2f GB") + ", F3D " + num(f3d_peak, "%.2f GB"),
                    num(over, "%.2fx geometry") + ", " + num(vs_f3d, "%.2fx F3D"), "<= 1.6x geometry and <= F3D",
                    over && *over <= 1.6 && vs_f3d && *vs_f3d <= 1});
    const auto snap = m("snap_longest_frame_ms");
    rows.push_back({"first snap on 10 M: longest frame", num(snap, "%.0f ms"), "-", "-", "no frame > 100 ms",
                    snap && *snap <= 100});
    if (const auto before = m("before_snap_longest_frame_ms"))
        rows.push_back({"first snap, KIVORO_PEER_BENCH_BEFORE", num(before, "%.0f ms"), "-", "-", "no frame > 100 ms",
                        *before <= 100});
    const auto start = m("start_ms"), bare = m("bare_start_ms"), start_ratio = ratio(start, bare);
    rows.push_back({"start -> first frame (Linux, the sample)", num(start, "%.0f ms"),
                    "bare window " + num(bare, "%.0f ms"), num(start_ratio, "%.2fx the bare window"), "<= 1.2x",
                    start_ratio && *start_ratio <= 1.2});
    const auto launched = m("launcher_start_ms"), launcher_ratio = ratio(launched, start);
    rows.push_back({"installed start (launcher, then the program), Linux", num(launched, "%.0f ms"),
                    "the program directly " + num(start, "%.0f ms"), num(launcher_ratio, "%.2fx direct"),
                    "(the launcher adds little)", launcher_ratio && *launcher_ratio <= 1.1});
    if (const auto before = m("before_start_ms")) {
        const auto before_ratio = ratio(before, bare);
        rows.push_back({"start -> first frame, KIVORO_PEER_BENCH_BEFORE", num(before, "%.0f ms"),
                        "bare window " + num(bare, "%.0f ms"), num(before_ratio, "%.2fx the bare window"), "<= 1.2x",
                        before_ratio && *before_ratio <= 1.2});
    }
    // Measured by scripts/bench-windows (under Wine), which leaves its medians in
    // the file KIVORO_WINDOWS_START_MEDIANS names.
    std::map<std::string, double> windows;
    if (const char* path = std::getenv("KIVORO_WINDOWS_START_MEDIANS")) {
        std::ifstream in(path);
        std::string name;
        for (double v; in >> name >> v;) windows[name] = v;
    }
    auto win = [&](const char* name) -> std::optional<double> {
        if (auto it = windows.find(name); it != windows.end()) return it->second;
        return std::nullopt;
    };
    const auto installed_win = win("installed"), direct_win = win("direct"), floor_win = win("floor");
    const auto win_ratio = ratio(installed_win, floor_win);
    rows.push_back(
        {"installed start on Windows under Wine",
         installed_win ? num(installed_win, "%.0f ms") : std::string("not measured (scripts/bench-windows)"),
         "Win32 + WGL window " + num(floor_win, "%.0f ms") + ", the program directly " + num(direct_win, "%.0f ms"),
         num(win_ratio, "%.2fx the window") + " (directly " + num(ratio(direct_win, floor_win), "%.2fx") + ")",
         "<= 1.3x", win_ratio && *win_ratio <= 1.3});
    const auto launched_win = win("floor-launched");
    rows.push_back({"Windows floor: the window started by a bare launcher", num(launched_win, "%.0f ms"),
                    "Win32 + WGL window " + num(floor_win, "%.0f ms"),
                    num(ratio(launched_win, floor_win), "%.2fx the window"), "-", std::nullopt});
    return rows;
}

std::string json_text(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

void write_json(const fs::path& path, const std::vector<Row>& rows, int rounds, double geometry) {
    std::ofstream out(path);
    out << "{\n  \"rounds\": " << rounds << ",\n  \"geometry_GB\": " << geometry / 1e9 << ",\n  \"figures\": {";
    const char* sep = "\n";
    for (const auto& [name, values] : g_rounds) {
        out << sep << "    " << json_text(name) << ": {\"median\": " << median(values) << ", \"rounds\": [";
        for (size_t i = 0; i < values.size(); ++i) out << (i ? ", " : "") << values[i];
        out << "]}";
        sep = ",\n";
    }
    out << "\n  },\n  \"table\": [";
    sep = "\n";
    for (const Row& r : rows) {
        out << sep << "    {\"figure\": " << json_text(r.figure) << ", \"ours\": " << json_text(r.ours)
            << ", \"against\": " << json_text(r.other) << ", \"ratio\": " << json_text(r.ratio)
            << ", \"goal\": " << json_text(r.goal) << ", \"met\": " << met_text(r, "true", "false", "null") << "}";
        sep = ",\n";
    }
    out << "\n  ]\n}\n";
}

}  // namespace

int main(int argc, char** argv) {
    fs::path json_out;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--benchmark_out=", 16) == 0) json_out = argv[i] + 16;
    const char* r = std::getenv("KIVORO_PEER_BENCH_ROUNDS");
    const int rounds = r && std::atoi(r) > 0 ? std::atoi(r) : 3;
    g_bin = build_dir() / "bin";
    g_work = fs::temp_directory_path() / ("kivoro-peer-bench-" + std::to_string(::getpid()));
    fs::create_directories(g_work);
    if (const auto f3d = run("command -v f3d"); f3d && !f3d->empty()) {
        g_f3d = *f3d;
        while (!g_f3d.empty() && std::isspace(static_cast<unsigned char>(g_f3d.string().back())))
            g_f3d = g_f3d.string().substr(0, g_f3d.string().size() - 1);
    }
    for (const char* tool : {"Xvfb", "xdotool"})
        if (!run(std::string("command -v ") + tool + " >/dev/null")) {
            std::fprintf(stderr, "peer-bench: %s is not installed\n", tool);
            return 1;
        }
    int status = 0;
    {
        kivoro::test::XvfbDisplay display(g_work / "xvfb", source_dir() / "scripts" / "services.d" / "xvfb.bash");
        if (display.name().empty()) {
            std::fprintf(stderr, "peer-bench: Xvfb did not start\n");
            return 1;
        }
        ::setenv("DISPLAY", display.name().c_str(), 1);
        const auto small = models_of(1'000'000), big = models_of(10'000'000);
        if (!small || !big) {
            std::fprintf(stderr, "peer-bench: the synthetic frames could not be written\n");
            status = 1;
        } else {
            const auto [geometry, gl_bytes] = bytes_of(big->first);
            const fs::path sample = build_dir() / "sample" / "sample-frame.kmodel";
            const std::vector<std::string> ours = {(g_bin / "calvorin-kivoro").string(), sample.string()},
                                           bare = {(g_bin / "kivoro-bare-window").string()};
            const fs::path warm = fresh("start-warm") / "home";
            (void)start_once(ours, warm);  // fills the kept shader cache, as every start after the first finds it
            // An installed copy: the launcher under the program's name above current/.
            const fs::path installed = g_work / "installed" / "calvorin-kivoro";
            fs::create_directories(installed.parent_path() / "current");
            fs::copy_file(g_bin / "kivoro-launcher", installed);
            fs::create_symlink(g_bin / "calvorin-kivoro", installed.parent_path() / "current" / "calvorin-kivoro");
            struct Start {
                std::string figure;
                std::vector<std::string> argv;
                fs::path home;  // empty: a new one each start
            };
            std::vector<Start> starts = {{"bare_start_ms", bare, {}},
                                         {"start_ms", ours, warm},
                                         {"launcher_start_ms", {installed.string(), sample.string()}, warm}};
            if (const char* before = std::getenv("KIVORO_PEER_BENCH_BEFORE"); before && *before)
                starts.push_back({"before_start_ms", {before, sample.string()}, warm});
            for (int round = 0; round < rounds; ++round) {
                std::fprintf(stderr, "peer-bench: round %d of %d\n", round + 1, rounds);
                orbit_ours(small->first);
                if (!g_f3d.empty()) orbit_f3d(small->second);
                open_ours(big->first, geometry);
                if (gl_bytes > 0) bare_upload(gl_bytes);
                if (const char* before = std::getenv("KIVORO_PEER_BENCH_BEFORE"); before && *before)
                    open_ours(big->first, geometry, before);
                if (!g_f3d.empty()) open_f3d(big->second);
                // The kinds of start take turns at going first.
                for (int k = 0; k < 5; ++k)
                    for (size_t i = 0; i < starts.size(); ++i) {
                        const Start& st = starts[(i + static_cast<size_t>(k + round)) % starts.size()];
                        const fs::path home = st.home.empty() ? fresh("start-new") / "home" : st.home;
                        if (auto t = start_once(st.argv, home)) record(st.figure, *t);
                    }
            }
            const auto rows = table(geometry);
            std::printf("\n%-44s | %-16s | %-34s | %-38s | %-32s | %s\n", "figure", "ours", "against", "ratio", "goal",
                        "met");
            for (const Row& row : rows)
                std::printf("%-44s | %-16s | %-34s | %-38s | %-32s | %s\n", row.figure.c_str(), row.ours.c_str(),
                            row.other.c_str(), row.ratio.c_str(), row.goal.c_str(), met_text(row, "yes", "no", "-"));
            std::printf("(medians of %d interleaved rounds; every round in the JSON)\n", rounds);
            if (!json_out.empty()) write_json(json_out, rows, rounds, geometry);
        }
    }
    std::error_code ec;
    fs::remove_all(g_work, ec);
    return status;
}
