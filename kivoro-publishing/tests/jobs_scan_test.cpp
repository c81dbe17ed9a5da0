/*
 * Tests the search for main models below a jobs folder and the JSON cache that stores its result.
 * The name rules are checked on plain strings first; then scan_jobs walks JobsTree, a real
 * temporary tree, or is handed a listing function that makes up entries or fails on demand. Each
 * test owns the stop flag and the folder counter it passes in and does not reset them between
 * scans, so a scan that raises the flag has to come last. The cache tests save, load and decode
 * one sample scan, then damage its text piece by piece.
 */
#include "kivoro/publishing/jobs_scan.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/publishing/proc.hpp"
#include "kivoro/testing/scratch_files.hpp"

namespace kivoro::core {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivoro::testing::read_text;
using kivoro::testing::set_mtime;
using kivoro::testing::TempFolder;
using kivoro::testing::write_text;

// A path as the scan writes it: this system's separators, UTF-8.
std::string native(fs::path p) { return path_text(p.make_preferred()); }

// "/" in a relative folder text as this system's separator.
std::string native_relative(std::string text) {
#ifdef _WIN32
    // Expected folder texts are written once with "/" and become what the scan returns on Windows:
    // "2024/Job A" turns into "2024\Job A".
    std::replace(text.begin(), text.end(), '/', '\\');
#endif
    return text;
}

#ifdef _WIN32
// Windows forbids '"' and a blank at the end of a name, and names files in
// UTF-16, where the byte 0xFF cannot stand alone.
const char* const kOddFolder = "odd \u00e9 'name' -x";
// Only the leading blank can be on disk here, so the tree tests trimming at one end; the Rules
// test passes the name with both blanks as plain text.
const char* const kBlankedPlans = " 2 Plans";
#else
// The byte 0xFF is never valid UTF-8, so the scan has to carry names as raw bytes. The blank after
// \xff also ends the hex escape.
const char* const kOddFolder = "odd \xff 'name\" -x";
const char* const kBlankedPlans = " 2 Plans ";
#endif

TEST(JobsNames, Rules) {
    // The backup words count anywhere in a name, at its start or its end, with a blank, a hyphen
    // or nothing between the two halves, and in either case.
    for (const char* n : {"Backup 2019", "old back-up", "Back Up", ".git", "$RECYCLE.BIN", "Local", "locals",
                          "System Volume Information"})
        EXPECT_TRUE(is_skipped_folder(n)) << n;
    // "Locals Old" stays because "local" and "locals" must be the whole name. " local" stays
    // because this rule, unlike the two folder rules below, does not trim blanks.
    for (const char* n : {"Locals Old", " local", "6 misc", "Jobs"}) EXPECT_FALSE(is_skipped_folder(n)) << n;
    for (const char* n : {" 2 Plans ", "1 CAD", "4 deliverables", "5 Site Visits"})
        EXPECT_TRUE(is_other_job_folder(n)) << n;
    // The other job folders also match as whole names: "2 plans old" merely starts like one, so it
    // is searched as usual.
    for (const char* n : {"6 misc", "2 plans old", "3 main model"}) EXPECT_FALSE(is_other_job_folder(n)) << n;
    // Tabs are trimmed like blanks, and case is ignored.
    EXPECT_TRUE(is_main_model_folder(" 3 Main Model\t"));
    EXPECT_FALSE(is_main_model_folder("3 main models"));
    // Only the ending "main.skp" counts, in either case, so a byte that is not UTF-8 earlier in
    // the name does no harm.
    for (const char* n : {"Job Main.skp", "MAIN.SKP", "main.skp", "a\xff main.skp"})
        EXPECT_TRUE(is_main_model_file(n)) << n;
    // The first three have the right ending and are turned down for how they begin; the last two
    // fail on the ending itself.
    for (const char* n : {"autosave_main.skp", "~main.skp", ".main.skp", "main.skp.bak", "main.skb"})
        EXPECT_FALSE(is_main_model_file(n)) << n;
}

TEST(JobsNames, ModelNameRootKeyAndFileTime) {
    // Both separators are understood on every system, even mixed in one path, and the extension
    // goes whatever its case.
    EXPECT_EQ(model_name_from_path("P:\\Jobs\\a/Hall Main.SKP"), "Hall Main");
    EXPECT_EQ(model_name_from_path("plain.skp"), "plain");
    EXPECT_EQ(model_name_from_path("dir/"), "");
    // Just one extension is taken off, so a model really named "x.skp" keeps its name.
    EXPECT_EQ(model_name_from_path("x.skp.skp"), "x.skp");
    // This key makes two spellings of one root compare equal: "/" becomes "\", separators at the
    // end go, and letters become lower case.
    EXPECT_EQ(normalize_jobs_root("P:/Jobs/"), "p:\\jobs");
    // Lower-casing reaches past ASCII, and more than one separator at the end is dropped.
    EXPECT_EQ(normalize_jobs_root("P:\\JÖBS\\\\"), "p:\\jöbs");
    // A leading blank is part of the key, so this root differs from "P:\Jobs".
    EXPECT_EQ(normalize_jobs_root(" P:\\Jobs"), " p:\\jobs");
    // File times count steps of 100 ns from 1601; this value is the start of 1970, second 0 of
    // Unix time.
    EXPECT_EQ(unix_seconds_from_file_time(116444736000000000ull), 0);
    // Times before 1970 give 0. A plain unsigned subtraction would wrap round to a huge number
    // here.
    EXPECT_EQ(unix_seconds_from_file_time(116444736000000000ull - 1), 0);
    EXPECT_EQ(unix_seconds_from_file_time(0), 0);
    // 15,999,999 steps are 1.5999999 s, and the fraction is cut off, not rounded.
    EXPECT_EQ(unix_seconds_from_file_time(116444736000000000ull + 15'999'999), 1);
    // 133000000000000000 - 116444736000000000 = 16555264000000000 steps, divided by 10,000,000
    // steps a second.
    EXPECT_EQ(unix_seconds_from_file_time(133000000000000000ull), 1655526400);
}

// A jobs tree with every rule in it.
struct JobsTree {
    // Must stay declared before root, which is built from its path; members are initialized in the
    // order of their declaration.
    TempFolder tmp;
    fs::path root = tmp.path / "Jobs";
    // Whether the links below are in the tree.
    bool links = false;
    JobsTree() {
        // Gives each file a set modification time, so that tests can compare the scanned time
        // exactly.
        auto model = [&](const std::string& rel, int64_t t = 1700000000) {
            write_text(root / utf8_path(rel), "skp");
            EXPECT_TRUE(set_mtime(root / utf8_path(rel), t));
        };
        model("2024/Job A/3 Main Model/Job Main.skp", 1700000001);
        model("2024/Job A/3 Main Model/MAIN.SKP");
        model("2024/Job A/3 Main Model/autosave_main.skp");
        model("2024/Job A/3 Main Model/~main.skp");
        model("2024/Job A/3 Main Model/.main.skp");
        model("2024/Job A/3 Main Model/main.skp.bak");
        // Files count only directly in a main-model folder; its subfolders are not entered, so
        // this one stays out.
        model("2024/Job A/3 Main Model/old/deep main.skp");
        model("2024/Job A/main.skp");  // not in a main-model folder
        // The path would match, but the walk stops at the plans folder above it. The CAD, backup,
        // .git and Local models below are cut off the same way.
        model("2024/Job A/" + std::string(kBlankedPlans) + "/3 main model/plans main.skp");
        model("2024/Job A/1 CAD/3 main model/cad main.skp");
        model("2024/Backup 2019/3 main model/backup main.skp");
        model("2024/.git/3 main model/git main.skp");
        model("Local/3 main model/local main.skp");
        // Proves that "Locals Old" is entered; the time 5 marks this model in the results.
        model("Locals Old/3 main model/Old main.skp", 5);
        model("6 misc/3 MAIN MODEL/misc main.skp");
        model(std::string(kOddFolder) + "/3 main model/-dash é main.skp");
        // A main-model folder directly below the root belongs to no job, so its folder text is
        // empty.
        model("3 main model/top main.skp");
        // a link into a job and a link to a model are neither followed nor listed
        fs::create_directories(root / "Links" / "3 main model");
#ifndef _WIN32
        // If this link were followed, Job Main and MAIN would be listed twice and the folder count
        // would rise.
        fs::create_directory_symlink(root / "2024" / "Job A", root / "linked job");
        fs::create_symlink(root / "2024/Job A/3 Main Model/MAIN.SKP", root / "Links/3 main model/link main.skp");
        links = true;
#endif
    }
};

// Keeps the order of the scan, so comparing these names checks the sorting as well as the
// selection.
std::vector<std::string> names(const JobScan& s) {
    std::vector<std::string> out;
    for (const auto& m : s.models) out.push_back(m.name);
    return out;
}

TEST(ScanJobs, FindsMainModelsByTheRules) {
    JobsTree t;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> counter{0};
    auto result = scan_jobs(native(t.root), stop, counter, 0ns);
    ASSERT_TRUE(result.ok()) << result.error().message;
    const JobScan& s = result.value();
    // "misc main" stands before "Old main" because the lower-cased names are compared; by raw
    // bytes the capital O would come first.
    EXPECT_EQ(names(s),
              (std::vector<std::string>{"-dash é main", "Job Main", "MAIN", "misc main", "Old main", "top main"}));
    EXPECT_EQ(s.unreadable, 0u);
    // Jobs, 2024, Job A, 3 Main Model, Locals Old (+ its main), 6 misc (+ main), odd (+ main),
    // 3 main model, Links (+ its main)
    EXPECT_EQ(s.folders, 13u);
    // Skipped folders are not counted, and the counter agrees with the result only because it
    // started at 0 and this is its first scan.
    EXPECT_EQ(counter.load(), s.folders);
    const JobMain& job = s.models[1];
    EXPECT_EQ(job.path, native(t.root / "2024/Job A/3 Main Model/Job Main.skp"));
    // The folder text names the folder that holds the main-model folder, relative to the root, not
    // the main-model folder itself.
    EXPECT_EQ(job.folder, native_relative("2024/Job A"));
    EXPECT_EQ(job.modified, 1700000001);
    EXPECT_EQ(s.models[4].folder, "Locals Old");
    EXPECT_EQ(s.models[4].modified, 5);
    EXPECT_EQ(s.models[5].folder, "");
    EXPECT_EQ(s.models[0].path, native(t.root / utf8_path(std::string(kOddFolder) + "/3 main model/-dash é main.skp")));
    // The returned text must lead back to the file on disk, even with the odd bytes in the folder
    // name.
    EXPECT_TRUE(fs::exists(utf8_path(s.models[0].path)));

    // a trailing separator on the jobs folder changes no folder text
    auto again = scan_jobs(native(t.root) + "/", stop, counter, 0ns);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value().models[1].folder, native_relative("2024/Job A"));
    EXPECT_EQ(again.value().models[1].path, job.path);
}

TEST(ScanJobs, JobsFolderItselfAndLinkedRoot) {
    JobsTree t;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> counter{0};
    // named "3 main model": its files taken, its folders not entered, no skip rule for it
    auto main_root = scan_jobs(native(t.root / "2024/Job A/3 Main Model"), stop, counter, 0ns);
    ASSERT_TRUE(main_root.ok());
    // "deep main" is missing because "old" is not entered, which also leaves the folder count at
    // 1.
    EXPECT_EQ(names(main_root.value()), (std::vector<std::string>{"Job Main", "MAIN"}));
    EXPECT_EQ(main_root.value().folders, 1u);
    EXPECT_EQ(main_root.value().models[0].folder, "");
    // The skip rule is for folders met during the walk. A root the caller chose is searched even
    // with "Backup" in its name.
    auto skipped_name = scan_jobs(native(t.root / "2024/Backup 2019"), stop, counter, 0ns);
    ASSERT_TRUE(skipped_name.ok());
    EXPECT_EQ(names(skipped_name.value()), (std::vector<std::string>{"backup main"}));
    // the jobs folder may itself be a link
    if (!t.links) GTEST_SKIP() << "Wine 8 makes no symbolic links or junctions, and shows a Linux link as its target";
    // Links are refused below the root but followed when they are the root, so the same two models
    // turn up here.
    auto linked = scan_jobs(native(t.root / "linked job"), stop, counter, 0ns);
    ASSERT_TRUE(linked.ok());
    EXPECT_EQ(names(linked.value()), (std::vector<std::string>{"Job Main", "MAIN"}));
}

TEST(ScanJobs, MissingUnreadableAndStopped) {
    JobsTree t;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> counter{0};
    const std::string missing = native(t.root / "gone");
    auto r = scan_jobs(missing, stop, counter, 0ns);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "The jobs folder " + missing + " was not found. Is the drive connected?");
    const std::string file = native(t.root / "2024/Job A/main.skp");
    // A root that exists but is a file gets the same message as one that is missing.
    EXPECT_EQ(scan_jobs(file, stop, counter, 0ns).error().message,
              "The jobs folder " + file + " was not found. Is the drive connected?");

    // listings that fail, injected (file modes do not stop root)
    const FolderLister system = system_folder_lister();
    auto failing = [&](const std::string& bad) -> FolderLister {
        // bad is captured by value because this function outlives the call that received it;
        // system is captured by reference and lives to the end of the test.
        return [&, bad](const std::string& folder, bool times) -> Outcome<std::vector<ListedEntry>> {
            if (folder.ends_with(bad)) return failed("Permission denied (os error 13)");
            return system(folder, times);
        };
    };
    auto partial = scan_jobs(native(t.root), stop, counter, 0ns, failing("Job A"));
    ASSERT_TRUE(partial.ok());
    EXPECT_EQ(partial.value().unreadable, 1u);
    // Losing Job A costs the tree's six models two, Job Main and MAIN; one failed listing below
    // the root does not fail the scan.
    EXPECT_EQ(names(partial.value()).size(), 4u);
    // Only the root's path ends in "Jobs". Without its listing there is nothing to return, so the
    // scan fails instead of counting one unreadable folder.
    auto top = scan_jobs(native(t.root), stop, counter, 0ns, failing("Jobs"));
    EXPECT_EQ(top.error().message,
              "The jobs folder " + native(t.root) + " could not be read: Permission denied (os error 13)");

    // a stop during the walk drops everything found
    std::atomic<uint64_t> seen{0};
    auto stopping = [&](const std::string& folder, bool times) {
        // Raises the flag inside the third listing and still returns that listing, so the scan has
        // to notice the flag by itself. The flag stays up, so no further scan can follow in this
        // test.
        if (++seen == 3) stop = true;
        return system(folder, times);
    };
    auto stopped = scan_jobs(native(t.root), stop, counter, 0ns, stopping);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().message, "The search was stopped.");
}

TEST(ScanJobs, SortIsByLowerCasedNameThenPathAndStable) {
    // the listing is made up below a real jobs folder
    TempFolder tmp;
    const std::string root = native(tmp.path);
    using K = ListedEntry::Kind;
    // Stands in for the disk: it cuts the root off the folder it is asked for and answers by the
    // rest. This relies on the scan passing on paths that begin with the root text exactly as
    // given.
    auto lister = [&](const std::string& folder, bool) -> Outcome<std::vector<ListedEntry>> {
        std::string rel = folder.substr(root.size());
        std::replace(rel.begin(), rel.end(), '\\', '/');
        // "b" comes before "a" on purpose, so the expected order cannot come from the order of the
        // listing.
        if (rel.empty()) return std::vector<ListedEntry>{{"b", K::Folder, 0}, {"a", K::Folder, 0}};
        if (rel == "/a" || rel == "/b") return std::vector<ListedEntry>{{"3 main model", K::Folder, 0}};
        // The link and the unreadable entry have names that fit the rule, so only their kind keeps
        // them out of the result.
        if (rel == "/a/3 main model")
            return std::vector<ListedEntry>{{"Zed main.skp", K::File, 1},
                                            {"élan main.skp", K::File, 2},
                                            {"Link main.skp", K::Link, 3},
                                            {"bad main.skp", K::Unreadable, 3}};
        return std::vector<ListedEntry>{
            {"ZED MAIN.skp", K::File, 3}, {"Élan main.skp", K::File, 4}, {"zed main.skp", K::File, 5}};
    };
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> counter{0};
    auto r = scan_jobs(root, stop, counter, 0ns, lister);
    ASSERT_TRUE(r.ok());
    std::vector<std::string> paths;
    for (const auto& m : r.value().models) paths.push_back(m.path.substr(root.size()));
    // All three Zed names are equal in lower case, so the path decides and /a comes before /b. The
    // élan pair comes last because the first UTF-8 byte of "é" is greater than "z".
    EXPECT_EQ(paths,
              (std::vector<std::string>{
                  native_relative("/a/3 main model/Zed main.skp"), native_relative("/b/3 main model/ZED MAIN.skp"),
                  native_relative("/b/3 main model/zed main.skp"), native_relative("/a/3 main model/élan main.skp"),
                  native_relative("/b/3 main model/Élan main.skp")}));
}

// Holds what is hard to encode: quotes, backslashes, letters outside ASCII, an empty folder and a
// negative time.
JobScan sample_scan() {
    JobScan s;
    s.models = {
        {"Hall \"A\" main", "P:\\Jobs\\2024\\Hall\\3 main model\\Hall \"A\" main.skp", "2024\\Hall", 1700000000},
        {"Ünï main", "P:\\Jobs\\Ünï main.skp", "", -3}};
    s.folders = 42;
    s.unreadable = 2;
    return s;
}

TEST(JobsCache, RoundTripFormatAndRootMatching) {
    TempFolder tmp;
    const fs::path path = jobs_cache_path(tmp.path / "local");
    EXPECT_EQ(path, tmp.path / "local" / "jobs-list.json");
    // The folder "local" does not exist yet, so saving has to make it.
    ASSERT_TRUE(save_jobs_cache(path, "P:\\Jobs", sample_scan(), 1750000000));
    const std::string text = read_text(path);
    EXPECT_EQ(text,
              "{\"root\":\"P:\\\\Jobs\",\"scanned_at\":1750000000,\"scan\":{\"models\":[{\"name\":\"Hall \\\"A\\\" "
              "main\",\"path\":\"P:\\\\Jobs\\\\2024\\\\Hall\\\\3 main model\\\\Hall \\\"A\\\" main.skp\",\"folder\":"
              "\"2024\\\\Hall\",\"modified\":1700000000},{\"name\":\"Ünï main\",\"path\":\"P:\\\\Jobs\\\\Ünï "
              "main.skp\",\"folder\":\"\",\"modified\":-3}],\"folders\":42,\"unreadable\":2}}");
#ifndef _WIN32  // Windows files have no POSIX mode
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
    // Roots are compared by their normalized form, so this other spelling finds the cache, which
    // still returns the root as it was saved.
    auto loaded = load_jobs_cache(path, "p:/jobs/");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, (JobsCache{"P:\\Jobs", 1750000000, sample_scan()}));
    // A cache for another root counts as no cache, just like a missing file.
    EXPECT_FALSE(load_jobs_cache(path, "Q:\\Jobs"));
    EXPECT_FALSE(load_jobs_cache(tmp.path / "none.json", "P:\\Jobs"));
}

TEST(JobsCache, DamagedFilesAreNoCache) {
    const std::string good = encode_jobs_cache(JobsCache{"P:\\Jobs", 5, sample_scan()});
    ASSERT_TRUE(decode_jobs_cache(good));
    // Changes the first place where from occurs. The check names a text that is no longer in the
    // format before replace throws on the missing position.
    auto with = [&](std::string from, std::string to) {
        std::string s = good;
        auto at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return s.replace(at, from.size(), to);
    };
    // An unknown key is skipped along with its nested value, so extra keys do not make a cache
    // unusable.
    EXPECT_TRUE(decode_jobs_cache(with("\"root\"", "\"extra\":[1,{}],\"root\"")));
    // Each entry breaks one thing. 18446744073709551616 is 2^64 and 9223372036854775808 is 2^63,
    // each one past what the field can hold; a repeated key is refused rather than letting one
    // value win; and 0xC3 needs a continuation byte, which 0x28 is not.
    const std::string bad[] = {
        with(",\"unreadable\":2", ""),
        with("\"folders\":42", "\"folders\":-1"),
        with("\"folders\":42", "\"folders\":18446744073709551616"),
        with("\"scanned_at\":5", "\"scanned_at\":9223372036854775808"),
        with("\"folders\":42", "\"folders\":42.5"),
        with("\"root\":\"P:\\\\Jobs\"", "\"root\":\"P:\\\\Jobs\",\"root\":\"Q\""),
        with("\"modified\":-3", "\"modified\":-3,\"name\":\"x\""),
        with("\"modified\":-3", "\"modified\":\"-3\""),
        with("\"folder\":\"\"", "\"folder\":null"),
        with("{\"name\":\"Hall", "[\"name\",\"Hall"),
        with("Ünï", "\xC3\x28"),
        good.substr(0, good.size() - 1),
        good + "x",
        "[]",
        "",
    };
    for (const std::string& b : bad) EXPECT_FALSE(decode_jobs_cache(b)) << b;
}

TEST(JobsCache, WriteFailureLeavesNoTemporary) {
    TempFolder tmp;
    // a non-empty folder where the cache goes: the final rename fails
    const fs::path path = tmp.path / "jobs-list.json";
    // The file inside matters: an empty folder could be replaced on some systems, a filled one
    // cannot.
    write_text(path / "in the way", "x");
    auto error = failure_text(save_jobs_cache(path, "P:\\Jobs", sample_scan(), 2));
    ASSERT_TRUE(error);
#ifdef _WIN32
    EXPECT_EQ(*error, native(path) + " could not be named: " + os_error_text(ERROR_ACCESS_DENIED));
#else
    EXPECT_EQ(*error, native(path) + " could not be named: Is a directory (os error 21)");
#endif
    EXPECT_EQ(read_text(path / "in the way"), "x");
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path)) ++entries;
    // The one entry is the blocking folder, so the temporary written before the rename must have
    // been removed.
    EXPECT_EQ(entries, 1) << "a temporary was left behind";

    write_text(tmp.path / "file", "x");
    auto folder_error = failure_text(save_jobs_cache(tmp.path / "file" / "jobs-list.json", "P:\\Jobs", JobScan{}, 2));
    ASSERT_TRUE(folder_error);
    // The message names the folder that could not be made, not the cache file, because saving
    // fails before anything is written.
    EXPECT_EQ(*folder_error, native(tmp.path / "file") + " could not be made: Not a directory (os error 20)");
}

}  // namespace
}  // namespace kivoro::core
