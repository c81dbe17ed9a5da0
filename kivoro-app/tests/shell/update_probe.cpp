// A stand-in for the program in an install root's "current" folder for the
// two-process update tests: it answers the installer's hooks as the program
// does, otherwise starts the updates as the application record does, writes
// each status it sees to $KIVORO_PROBE_OUT, installs a ready download with its
// own arguments and exits. KIVORO_PROBE_CA names a CA to trust for https feeds.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "kivoro/app/shell/launch_args.hpp"
#include "kivoro/app/install/updates.hpp"
#include "kivoro/core/base/job_code.hpp"
#include "kivoro/os/process.hpp"
#include "kivoro/process/process.hpp"

using namespace kivoro::app;

int main(int argc, char** argv) {
    const auto args = kivoro::process::program_arguments(argc, argv);
    const char* out_path = std::getenv("KIVORO_PROBE_OUT");
    std::ofstream out(out_path ? out_path : "/dev/null", std::ios::app);
    out << "probe " << kProgramVersion << " [" << args.size() << "]";
    for (const auto& a : args) out << ' ' << a;
    const LaunchArgs launch = parse_launch_args(args, kivoro::core::parse_project_code);
    out << "\nlaunch link=" << launch.link.value_or("-") << " bake=" << (launch.bake || launch.bake_to ? "yes" : "no")
        << " open=" << (launch.open_path ? "yes" : "no") << '\n'
        << std::flush;
    if (install_update_hooks(args)) return 0;

    kivoro::core::HttpOptions http;
    if (const char* ca = std::getenv("KIVORO_PROBE_CA")) http.extra_ca_file = ca;
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<UpdaterHandle> handle;
    UpdateStatus last;
    bool first = true;
    bool done = false;
    auto note = [&] {
        std::lock_guard lock(mutex);
        if (!handle) return;
        const UpdateStatus s = update_status_snapshot(*handle->state);
        if (first || !(s == last)) {
            static constexpr const char* kinds[] = {"Checking", "UpToDate", "Downloading", "Ready", "Failed"};
            out << "status " << kinds[static_cast<int>(s.kind)] << ' ' << int(s.percent) << ' ' << s.text << '\n'
                << std::flush;
        }
        first = false;
        last = s;
        done = s.kind == UpdateStatus::Kind::UpToDate || s.kind == UpdateStatus::Kind::Ready ||
               s.kind == UpdateStatus::Kind::Failed;
        changed.notify_all();
    };
    auto started = start_updates(kivoro::os::executable_path(), note, http);
    {
        std::lock_guard lock(mutex);
        handle = std::move(started);
    }
    if (!handle) {
        out << "no updater\n";
        return 2;
    }
    note();
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return done; });
    if (last.kind != UpdateStatus::Kind::Ready) return 3;
    const auto installing = install_downloaded_update(*handle->state, args);
    out << "install " << (installing ? std::string("started") : installing.error().message) << '\n' << std::flush;
    return installing ? 0 : 4;
}
