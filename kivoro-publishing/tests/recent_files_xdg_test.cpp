// The recent files on the Linux desktop: our reader kivoro-recent-files reads
// the desktop's recently-used.xbel (below $XDG_DATA_HOME) and prints the
// lines PowerShell prints on Windows. POSIX only (the desktop's list, FIFOs,
// /dev/zero); the Windows reader's tests are in recent_files_test.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>

#include "kivoro/publishing/recent_files.hpp"
#include "kivoro/publishing/recent_files_xbel.hpp"
#include "kivoro/testing/scratch_files.hpp"

namespace kivoro::core {
namespace {
namespace fs = std::filesystem;
using kivoro::testing::TempFolder;
using kivoro::testing::write_text;

struct RecentWorld {
    TempFolder tmp;
    std::string saved_xdg;
    bool had_xdg = false;
    RecentWorld() {
        if (const char* x = std::getenv("XDG_DATA_HOME")) {
            had_xdg = true;
            saved_xdg = x;
        }
        ::setenv("XDG_DATA_HOME", (tmp.path / "data").c_str(), 1);
    }
    ~RecentWorld() {
        if (had_xdg) ::setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
        else ::unsetenv("XDG_DATA_HOME");
    }
    std::string uri(const fs::path& p) {
        std::string out = "file://";
        for (unsigned char c : p.string()) {
            if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
                out.push_back(static_cast<char>(c));
            } else {
                char buf[4];
                std::snprintf(buf, sizeof buf, "%%%02X", c);
                out += buf;
            }
        }
        return out;
    }
};

TEST(ReadRecentFiles, ThroughTheStandInProgram) {
    RecentWorld w;
    const fs::path job = w.tmp.path / "Jobs" / "Hall \"B\" -x" / "Hall main.skp";
    const fs::path other = w.tmp.path / "ÜBER main.SKP";
    write_text(job, "m");
    write_text(other, "m");
    fs::create_directories(w.tmp.path / "folder main.skp");
    std::string xml = "<xbel version=\"1.0\">\n";
    auto add = [&](const fs::path& p, const char* when) {
        xml += "<bookmark href=\"" + w.uri(p) + "\" modified=\"" + when + "\"/>\n";
    };
    add(job, "2024-05-01T08:00:00Z");
    add(other, "2024-05-02T08:00:00Z");
    add(w.tmp.path / "deleted main.skp", "2024-05-03T08:00:00Z");
    add(w.tmp.path / "folder main.skp", "2024-05-03T08:00:00Z");
    xml += "</xbel>\n";
    write_text(w.tmp.path / "data" / "recently-used.xbel", xml);

    auto result = read_recent_files(recent_files_program(), is_existing_file);
    ASSERT_TRUE(result.ok()) << result.error().message;
    const std::vector<RecentMain> want = {{"ÜBER main", other.string(), 1714636800},
                                          {"Hall main", job.string(), 1714550400}};
    EXPECT_EQ(result.value(), want);

    // no list at all: an empty list, not an error
    fs::remove(w.tmp.path / "data" / "recently-used.xbel");
    auto none = read_recent_files(recent_files_program(), is_existing_file);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none.value().empty());
}

TEST(ReadRecentFiles, ProgramFailures) {
    RecentWorld w;
    auto missing = read_recent_files((w.tmp.path / "no-such-reader").string(), is_existing_file);
    // The messages name the reader that ran.
    EXPECT_EQ(missing.error().message,
              "Could not start kivoro-recent-files to read the recent files: No such file or directory (os error 2)");
    // A list that cannot be read: the reader says why at once and exits 1;
    // a FIFO is not waited on, /dev/zero or a list past the cap is not read.
    const fs::path list = w.tmp.path / "data" / "recently-used.xbel";
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string reason;
    };
    const Case cases[] = {
        {"folder", [&] { fs::create_directories(list); }, "Is a directory"},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(list.c_str(), 0600), 0); }, "it is not a regular file"},
        {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", list); }, "it is not a regular file"},
        {"too large",
         [&] {
             write_text(list, "");
             fs::resize_file(list, kMaxRecentXbelBytes + 1);
         },
         "it is larger than 16 MiB"},
    };
    for (const auto& c : cases) {
        fs::remove_all(list);
        c.make();
        auto failed = read_recent_files(recent_files_program(), is_existing_file);
        ASSERT_FALSE(failed.ok()) << c.what;
        const std::string& text = failed.error().message;
        EXPECT_TRUE(text.starts_with("kivoro-recent-files could not read the recent files (exit code 1): ")) << text;
        EXPECT_TRUE(text.ends_with("could not be read: " + c.reason)) << c.what << ": " << text;
    }
    // A list just within the cap is read.
    fs::remove_all(list);
    write_text(list, "<xbel version=\"1.0\">\n</xbel>\n");
    fs::resize_file(list, kMaxRecentXbelBytes);
    EXPECT_TRUE(read_recent_files(recent_files_program(), is_existing_file).ok());
}

}  // namespace
}  // namespace kivoro::core
