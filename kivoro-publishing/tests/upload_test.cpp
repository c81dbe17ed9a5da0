/*
 * Runs model uploads against a fake SketchUp and checks results, progress lines and the folders
 * left behind. UploadWorld installs the fake under a temporary ProgramFiles and steers it through
 * environment variables and small mode files; the fake writes one log line per start, which shows
 * the arguments, working folder and sources folder it was given. Models inside the jobs folder are
 * opened from local copies that are erased again, others are opened where they are. Later tests
 * cover the time limit, the search for SketchUp, its command line and the summary text.
 */
#include "kivoro/publishing/upload.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/publishing/jobs_scan.hpp"
#include "kivoro/os/process.hpp"
#include "kivoro/testing/scratch_files.hpp"

namespace kivoro::core {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivoro::testing::Lines;
using kivoro::testing::read_text;
using kivoro::testing::TempFolder;
using kivoro::testing::write_text;

// The fake SketchUp lies beside the test program, so it is found from the program's own path and
// not from the current folder.
fs::path program_folder() { return os::executable_path().parent_path(); }

#ifdef _WIN32
const char* const kFakeSketchUp = "kivoro-fake-sketchup.exe";
// A process that crashed: the exit code of an access violation, read signed.
const char* const kCrashCode = "-1073741819";
// Starts like an option and contains blanks, quotes and a letter outside ASCII, yet has to reach
// SketchUp as part of one argument.
const char* const kOddStem = "-dash 'q' é main";  // Windows forbids '"' in names
#else
const char* const kFakeSketchUp = "kivoro-fake-sketchup";
const char* const kCrashCode = "139";  // 128 + SIGSEGV
const char* const kOddStem = "-dash 'q\" é main";
#endif

// A path as the program writes it: this system's separators, UTF-8.
std::string native(fs::path p) { return path_text(p.make_preferred()); }

// A machine with the fake SketchUp installed under a temporary ProgramFiles
// (its name not ASCII, as a user's folders may be), a jobs folder, a sources
// folder and the program's local folder.
struct UploadWorld {
    // Members are initialised in the order they are declared, so tmp has to come before the paths
    // built from it, and programs before exe.
    TempFolder tmp;
    fs::path programs = tmp.path / utf8_path("Programme Grüße");
    fs::path exe = programs / "SketchUp" / "SketchUp 2026" / "SketchUp.exe";
    fs::path jobs = tmp.path / "Jobs";
    fs::path sources = tmp.path / "sources";
    // Holds one file per model, named after its stem with .mode added, that tells the fake how to
    // behave. Without one the fake puts a model into the sources folder and ends normally.
    fs::path modes = tmp.path / "modes";
    fs::path log = tmp.path / "sketchup.log";
    // Not created here: the upload makes it when a copy is needed, and one test puts a plain file
    // in its place.
    fs::path copies = upload_copies_dir(tmp.path / "local");
    PublisherSettings settings;
    Lines lines;
    kivoro::testing::ScopedEnv env;

    UploadWorld() {
        fs::create_directories(exe.parent_path());
        fs::copy_file(program_folder() / kFakeSketchUp, exe);
        fs::create_directories(sources);
        fs::create_directories(modes);
        // The search for SketchUp reads ProgramFiles in this process, while the other two
        // variables reach the fake through the environment it inherits.
        env.set("ProgramFiles", programs);
        env.set("FAKE_SKETCHUP_LOG", log);
        env.set("FAKE_SKETCHUP_MODES", modes);
        settings.jobs_root = native(jobs);
        settings.sources_root = native(sources);
    }
    // Job models found by a real scan of a generated tree.
    std::vector<UploadModel> job_models(int count) {
        // The files differ in size, 100000 bytes for Job 1 and 300000 for Job 3, and each lies in
        // its own job's main model folder.
        for (int i = 1; i <= count; ++i) {
            std::string job = "Job " + std::to_string(i);
            write_text(jobs / "2024" / job / "3 Main Model" / (job + " main.skp"), std::string(100000 * i, 'k'));
        }
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> counter{0};
        auto scan = scan_jobs(native(jobs), stop, counter, 0ns).value();
        std::vector<UploadModel> out;
        for (const JobMain& m : scan.models) out.push_back({m.name, m.path});
        return out;
    }
    void mode(const std::string& stem, const std::string& text) { write_text(modes / utf8_path(stem + ".mode"), text); }
    // Reads the file afresh on each call, so a test can poll it while SketchUp is running.
    std::vector<std::string> log_lines() {
        std::vector<std::string> out;
        std::istringstream in(read_text(log));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    Outcome<UploadOutcome> run(const std::vector<UploadModel>& models, const std::atomic<bool>& stop,
                               std::chrono::nanoseconds limit = sketchup_time_limit) {
        return run_uploads(copies, settings, models, stop, lines.sink(), limit);
    }
    std::size_t kskp_count() {
        std::size_t n = 0;
        // The comparison adds 1 for a .kskp file and 0 for anything else; folders below are not
        // searched.
        for (const auto& e : fs::directory_iterator(sources)) n += e.path().extension() == ".kskp";
        return n;
    }
};

std::size_t count_line(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

TEST(UploadRun, ThreeJobModelsThroughSketchUpFromLocalCopies) {
    UploadWorld w;
    auto models = w.job_models(3);
    ASSERT_EQ(models.size(), 3u);
    std::atomic<bool> stop{false};
    auto result = w.run(models, stop);
    ASSERT_TRUE(result.ok()) << result.error().message;
    const UploadOutcome& o = result.value();
    // The order is that of the models handed in, which the [1/3] numbers in the progress lines
    // follow too.
    EXPECT_EQ(o.uploaded, (std::vector<std::string>{"Job 1 main", "Job 2 main", "Job 3 main"}));
    EXPECT_TRUE(o.failed.empty());
    // No text at all when every model went up, so a caller can tell success by the missing value.
    EXPECT_FALSE(upload_summary_text(o));

    auto lines = w.lines.get();
    for (int i = 1; i <= 3; ++i) {
        const std::string name = "Job " + std::to_string(i) + " main";
        EXPECT_EQ(count_line(lines, "[" + std::to_string(i) + "/3] " + name +
                                        " — SketchUp opens it; Gravlok uploads it and closes SketchUp"),
                  1u);
        EXPECT_EQ(count_line(lines, "      Erased the copy of " + name + " on this PC"), 1u) << name;
        // The size or time in the brackets differs from run to run, so only the start of the line
        // is compared.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.starts_with("      Copying " + name + " ("); }),
                  1);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.starts_with("      Copied " + name + " ("); }),
                  1);
    }
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& l) { return l.starts_with("      uploaded (") && l.ends_with(" s)"); }),
        3);
    EXPECT_EQ(w.kskp_count(), 3u);
    EXPECT_TRUE(fs::is_empty(w.copies)) << "the run folder was left behind";

    // SketchUp opened the local copy, in the model's own folder, told the sources folder
    auto log = w.log_lines();
    ASSERT_EQ(log.size(), 3u);
    // The name of the run folder goes on after upload- with a part that changes, so the path is
    // checked in two pieces: up to here, and from the folder 0 of the first model on.
    const std::string copy_prefix = "args=-RubyStartupArg|gravlok:kivoro-upload|" + native(w.copies / "upload-");
    EXPECT_TRUE(log[0].starts_with(copy_prefix)) << log[0];
    EXPECT_TRUE(log[0].find(native("/0/Job 1 main.skp") +
                            "\tcwd=" + native(w.jobs / "2024" / "Job 1" / "3 Main Model") +
                            "\tsources=" + native(w.sources)) != std::string::npos)
        << log[0];
}

TEST(UploadRun, FailuresAreTheirOwnAndTheLoopGoesOn) {
    UploadWorld w;
    // models outside the jobs folder: opened where they are, no copy lines
    std::vector<UploadModel> models;
    // The order matters below: failures are expected in this order, and the odd name is fifth, so
    // models[4] and log[4] belong to it.
    for (const char* stem : {"nowrite main", "exit3 main", "crash main", "grandchild main", kOddStem}) {
        fs::path p = w.tmp.path / "desk top" / utf8_path(std::string(stem) + ".skp");
        write_text(p, "model");
        models.push_back({stem, native(p)});
    }
    // No file is written for this one; it has to fail before SketchUp is started.
    models.push_back({"gone main", native(w.tmp.path / "gone main.skp")});
    // With a sources folder set, a normal exit is not enough: nowrite ends without an error but
    // leaves no model there, and so counts as failed.
    w.mode("nowrite main", "nowrite");
    w.mode("exit3 main", "exit 3");
    w.mode("crash main", "crash");
    w.mode("grandchild main", "grandchild");
    // an old run folder stays: no model needs a copy, so nothing is cleared
    fs::create_directories(w.copies / "upload-1-1");
    // Two days old, so that age alone would not protect the folder if the clearing did run.
    const auto two_days_ago = std::chrono::system_clock::now() - 48h;
    ASSERT_TRUE(kivoro::testing::set_mtime(
        w.copies / "upload-1-1",
        std::chrono::duration_cast<std::chrono::seconds>(two_days_ago.time_since_epoch()).count()));

    std::atomic<bool> stop{false};
    auto o = w.run(models, stop).value();
    EXPECT_EQ(o.uploaded, (std::vector<std::string>{"grandchild main", kOddStem}));
    using F = std::pair<std::string, std::string>;
    EXPECT_EQ(o.failed, (std::vector<F>{
                            {"nowrite main", "SketchUp closed without putting a model into the sources folder."},
                            {"exit3 main", "SketchUp ended with exit code 3"},
                            {"crash main", std::string("SketchUp ended with exit code ") + kCrashCode},
                            {"gone main", "the file no longer exists"},
                        }));
    // The total counts both results: four failed and two uploaded make 6. The reasons follow in
    // the order of the models.
    EXPECT_EQ(*upload_summary_text(o),
              "4 of 6 upload(s) failed: nowrite main (SketchUp closed without putting a model into the sources "
              "folder.); exit3 main (SketchUp ended with exit code 3); crash main (SketchUp ended with exit code " +
                  std::string(kCrashCode) + "); gone main (the file no longer exists).");
    auto lines = w.lines.get();
    EXPECT_EQ(count_line(lines, "      FAILED: SketchUp ended with exit code 3"), 1u);
    for (const std::string& l : lines) {
        EXPECT_EQ(l.find("Copying"), std::string::npos) << l;
        EXPECT_EQ(l.find("Erased"), std::string::npos) << l;
        EXPECT_EQ(l.find("Cleared"), std::string::npos) << l;
    }
    EXPECT_TRUE(fs::exists(w.copies / "upload-1-1"));
    auto log = w.log_lines();
    ASSERT_EQ(log.size(), 5u);  // the gone model never started SketchUp
    EXPECT_EQ(log[4], "args=-RubyStartupArg|gravlok:kivoro-upload|" + models[4].path +
                          "\tcwd=" + native(w.tmp.path / "desk top") + "\tsources=" + native(w.sources));

    // without a usable sources folder nothing is given and exit 0 is enough
    w.settings.sources_root = "  ";
    auto plain = w.run({models[0]}, stop).value();
    EXPECT_EQ(plain.uploaded, (std::vector<std::string>{"nowrite main"}));
    EXPECT_TRUE(w.log_lines().back().ends_with("\tsources=(unset)"));
}

TEST(UploadRun, StopDuringTheSecondOfFour) {
    UploadWorld w;
    auto models = w.job_models(4);
    // The fake stays open until it is closed from outside, so the stop is sure to arrive while the
    // second model is being worked on.
    w.mode("Job 2 main", "hang");
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        // stop once SketchUp has the second model open
        while (w.log_lines().size() < 2) std::this_thread::sleep_for(20ms);
        stop = true;
    });
    auto o = w.run(models, stop).value();
    // The thread uses w and stop by reference, so it must have ended before they go out of scope.
    stopper.join();
    EXPECT_EQ(o.uploaded, (std::vector<std::string>{"Job 1 main"}));
    // The interrupted model is listed as not started and not as failed, which together with Job 3
    // and Job 4 gives the 3 in the summary.
    EXPECT_EQ(o.not_started, (std::vector<std::string>{"Job 2 main", "Job 3 main", "Job 4 main"}));
    EXPECT_EQ(*upload_summary_text(o), "Stopped: 3 not started.");
    auto lines = w.lines.get();
    EXPECT_EQ(count_line(lines, "      stopped"), 1u);
    EXPECT_EQ(count_line(lines, "[3/4] Job 3 main — SketchUp opens it; Gravlok uploads it and closes SketchUp"), 0u);
    // The stop must not skip the clean-up: the copy SketchUp had open is erased and the run folder
    // goes as well.
    EXPECT_EQ(count_line(lines, "      Erased the copy of Job 2 main on this PC"), 1u);
    // A copy given up because of the stop must not be reported as one that could not be made.
    for (const std::string& l : lines) EXPECT_EQ(l.find("Could not copy"), std::string::npos) << l;
    EXPECT_TRUE(fs::is_empty(w.copies));
}

TEST(UploadRun, CopiesThatCannotBeMadeOpenWhereTheyAre) {
    UploadWorld w;
    auto models = w.job_models(2);
    fs::create_directories(w.copies.parent_path());
    // With a plain file in its place the copies folder cannot be created, so the copying fails for
    // each model.
    write_text(w.copies, "a file where the copies folder goes");
    std::atomic<bool> stop{false};
    auto o = w.run(models, stop).value();
    // A missing copy only costs the copy: both models are opened at their original paths and still
    // count as uploaded.
    EXPECT_EQ(o.uploaded.size(), 2u);
    auto lines = w.lines.get();
    const std::string why = native(w.copies) + " could not be made: Not a directory (os error 20)";
    EXPECT_EQ(count_line(lines, "      Opening Job 1 main where it is instead (" + why + ")"), 1u) << lines[1];
    EXPECT_EQ(count_line(lines, "      Opening Job 2 main where it is instead (" + why + ")"), 1u);
    // The bar before the path and the tab after it make this a check of the whole argument, not of
    // a part of it.
    EXPECT_TRUE(w.log_lines()[0].find("|" + models[0].path + "\t") != std::string::npos) << w.log_lines()[0];
}

TEST(UploadRun, TimeLimitClosesSketchUp) {
    UploadWorld w;
    fs::path model = w.tmp.path / "slow main.skp";
    write_text(model, "m");
    w.mode("slow main", "hang");
    std::atomic<bool> stop{false};
    // Calls the single step directly with a limit of 1 s. The stop flag stays false, so the end
    // has to come from the limit, and it is a failure and not a stop.
    UploadStep step = run_sketchup(native(w.exe), native(model), std::nullopt, std::nullopt, 1s, stop);
    EXPECT_EQ(step.kind, UploadStep::Kind::Failed);
    EXPECT_EQ(step.error, "SketchUp was still open after 1 s and was closed");
    // A program that does not exist fails at the start; the message names the path and adds the
    // system's own text, which differs between the systems.
    UploadStep missing = run_sketchup(native(w.tmp.path / "none.exe"), native(model), std::nullopt, std::nullopt, 1s,
                                      stop);
#ifdef _WIN32
    const std::string not_found = os_error_text(ERROR_FILE_NOT_FOUND);
#else
    const std::string not_found = "No such file or directory (os error 2)";
#endif
    EXPECT_EQ(missing.error, "SketchUp could not be started (" + native(w.tmp.path / "none.exe") + "): " + not_found);
}

TEST(FindSketchUp, NewestInstallationSettingAndFallback) {
    UploadWorld w;
    // Can leave SketchUp.exe out, as an installation folder without its program would.
    auto install = [&](const std::string& folder, bool with_exe) {
        fs::create_directories(w.programs / "SketchUp" / folder);
        if (with_exe) write_text(w.programs / "SketchUp" / folder / "SketchUp.exe", "x");
    };
    install("SketchUp 2025", true);
    install("SketchUp 2027", false);
    install("sketchup", true);  // no blank after the word
    PublisherSettings s;
    // 2027 is newer but has no program in it, so it is passed over, and 2026 from UploadWorld wins
    // over 2025.
    EXPECT_EQ(find_sketchup_exe(s), native(w.exe));
    install("SketchUp 2026 Beta", true);
    EXPECT_EQ(find_sketchup_exe(s), native(w.programs / "SketchUp" / "SketchUp 2026 Beta" / "SketchUp.exe"));
    // A path in the settings is trimmed and goes before the search, here in favour of an
    // installation the search would not pick.
    s.sketchup_exe = "  " + native(w.exe) + "\t";
    EXPECT_EQ(find_sketchup_exe(s), native(w.exe));

    // A set path that does not exist is an error and is not replaced by an installation found
    // elsewhere. It is noticed before the first model, so no progress line is written.
    s.sketchup_exe = native(w.tmp.path / "missing.exe");
    std::atomic<bool> stop{false};
    auto r = run_uploads(w.copies, s, {{"A", "a"}}, stop, w.lines.sink());
    EXPECT_EQ(r.error().message, "SketchUp was not found at " + s.sketchup_exe + ". Set its path under Folders.");
    EXPECT_TRUE(w.lines.get().empty());

    // Without the variable there is nothing to search, and a fixed path is returned; the search
    // itself gives no value for a folder that does not exist.
    w.env.set("ProgramFiles", nullptr);
    EXPECT_EQ(find_sketchup_exe(PublisherSettings{}), "C:\\Program Files\\SketchUp\\SketchUp 2026\\SketchUp.exe");
    EXPECT_FALSE(newest_sketchup_exe(native(w.tmp.path / "nowhere")));
}

TEST(SketchUpCommand, ArgumentsAndWorkingFolder) {
    TempFolder tmp;
    fs::create_directories(tmp.path / "real");
    ChildCommand c = sketchup_command("/opt/su", "/m/a b.skp", native(tmp.path / "real"));
#ifdef _WIN32
    // SketchUp's own command-line form, written as it is
    ASSERT_EQ(c.args.size(), 1u);
    // One raw argument with the quotes already in it. Quoting it again as an ordinary argument
    // would change the form that SketchUp reads.
    EXPECT_EQ(c.args[0].text, "-RubyStartupArg \"gravlok:kivoro-upload\" \"/m/a b.skp\"");
    EXPECT_TRUE(c.args[0].raw);
#else
    // Here the arguments are passed separately, so the blank in the path needs no quotes.
    ASSERT_EQ(c.args.size(), 3u);
    EXPECT_EQ(c.args[0].text, "-RubyStartupArg");
    EXPECT_EQ(c.args[1].text, "gravlok:kivoro-upload");
    EXPECT_EQ(c.args[2].text, "/m/a b.skp");
#endif
    EXPECT_EQ(c.working_folder, native(tmp.path / "real"));
    EXPECT_FALSE(c.no_window);
    EXPECT_TRUE(c.env.empty());
    // A folder that does not exist is left out instead of making the start fail.
    EXPECT_FALSE(sketchup_command("/opt/su", "m", native(tmp.path / "none")).working_folder);
#ifdef _WIN32
    // Stands after the shared checks, so they have run before the rest is skipped.
    GTEST_SKIP() << "Wine 8 makes no symbolic links or junctions, and shows a Linux link as its target";
#else
    fs::create_directory_symlink(tmp.path / "real", tmp.path / "link");
    // A link is left out even though it leads to a folder that exists; only the real folder is
    // taken.
    EXPECT_FALSE(sketchup_command("/opt/su", "m", (tmp.path / "link").string()).working_folder);
#endif
}

TEST(UploadSummary, Texts) {
    // The three lists are the uploaded models, the failed ones with their reasons, and those not
    // started.
    UploadOutcome all{{"A", "B"}, {}, {}};
    EXPECT_FALSE(upload_summary_text(all));
    UploadOutcome one{{"A", "B"}, {{"C", "SketchUp ended with exit code 1"}}, {}};
    EXPECT_EQ(*upload_summary_text(one), "1 of 3 upload(s) failed: C (SketchUp ended with exit code 1).");
    // The total includes the models not started: none uploaded, one failed and two left over make
    // 3.
    UploadOutcome both{{}, {{"C", "x"}}, {"D", "E"}};
    EXPECT_EQ(*upload_summary_text(both), "1 of 3 upload(s) failed: C (x). Stopped: 2 not started.");
}

}  // namespace
}  // namespace kivoro::core
