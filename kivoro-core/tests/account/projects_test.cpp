/*
 * Exercises how manifest entries become project rows: finding an entry's job code, picking the
 * rows for one code, sorting them, wording titles and counts, and checking for a copy on disk. The
 * cases build small manifests with entry() and reduce the resulting rows to their map keys with
 * keys(), so a list comparison checks which rows came back and in what order. Only the last test
 * touches the file system, inside a scratch folder.
 */
#include "kivoro/core/account/projects.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kivoro/testing/scratch_files.hpp"

namespace kivoro::core {
namespace {

namespace fs = std::filesystem;

ManifestEntry entry(std::string code, std::string name, int64_t published) {
    ManifestEntry e;
    e.code = std::move(code);
    e.displayName = std::move(name);
    e.publishedAtUnix = published;
    return e;
}

std::vector<std::string> keys(const std::vector<ProjectRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.first);
    return out;
}

TEST(EntryCode, TakesTheCodeOrTheKeyHead) {
    EXPECT_EQ(entry_code("12345AB/Main", entry("", "", 0)), "12345AB");
    EXPECT_EQ(entry_code("12345AB/Main", entry(" \t", "", 0)), "12345AB");
    // A code that is not blank wins over the key's head, and its surrounding spaces are trimmed.
    EXPECT_EQ(entry_code("12345AB/Main", entry(" 7654321 ", "", 0)), "7654321");
    // Without a slash the whole key counts as the head, trimmed as well.
    EXPECT_EQ(entry_code(" 12345AB ", entry("", "", 0)), "12345AB");
}

TEST(EntriesForCode, NewestFirstThenKeyIgnoringCase) {
    Manifest m;
    m.models["12345AB/a"] = entry("", "A", 100);
    m.models["12345AB/b"] = entry("", "B", 300);
    m.models["12345AB/c"] = entry("12345ab", "C", 200);  // code compared ignoring case
    m.models["12345AB/D"] = entry(" 12345AB ", "D", 50);
    m.models["12345AB/e"] = entry("", "E", 50);
    m.models["12345AB/other"] = entry("7654321", "O", 999);  // its code names another job
    m.models["7654321/x"] = entry("", "X", 5);
    // Dates run 300, 200, 100, then D and e tie at 50 and fall back to their keys.
    EXPECT_EQ(keys(entries_for_code(m, " 12345ab ")),
              (std::vector<std::string>{"12345AB/b", "12345AB/c", "12345AB/a", "12345AB/D", "12345AB/e"}));
    EXPECT_EQ(keys(entries_for_code(m, "7654321")), (std::vector<std::string>{"12345AB/other", "7654321/x"}));
}

TEST(EntriesForCode, NothingForATextThatIsNotAJobCode) {
    Manifest m;
    m.models["ABC/Main"] = entry("ABC", "x", 1);
    // The entry's own code equals the text, yet nothing comes back, because the text must be a job
    // code first.
    EXPECT_TRUE(entries_for_code(m, "ABC").empty());
}

TEST(SortProjects, ByNameAndByUpdatedWithFixedTieBreaks) {
    std::map<std::string, ManifestEntry> models;
    models["k3"] = entry("", "gamma", 10);
    models["k1"] = entry("", "alpha", 30);
    models["k2"] = entry("", "Beta", 20);
    models["k5"] = entry("", "Same", 20);
    models["k4"] = entry("", "same", 20);
    EXPECT_EQ(keys(sort_projects(models, SortKey::Name, false)),
              (std::vector<std::string>{"k1", "k2", "k3", "k4", "k5"}));
    // Descending order reverses the names but not the tie: "same" and "Same" compare equal, so k4
    // stays before k5.
    EXPECT_EQ(keys(sort_projects(models, SortKey::Name, true)),
              (std::vector<std::string>{"k4", "k5", "k3", "k2", "k1"}));
    EXPECT_EQ(keys(sort_projects(models, SortKey::Updated, false)),
              (std::vector<std::string>{"k3", "k2", "k4", "k5", "k1"}));
    // The three rows dated 20 keep the order k2, k4, k5 in both directions; only k1 and k3 change
    // ends.
    EXPECT_EQ(keys(sort_projects(models, SortKey::Updated, true)),
              (std::vector<std::string>{"k1", "k2", "k4", "k5", "k3"}));
}

TEST(SortProjects, KeysDifferingOnlyInCaseKeepTheMapOrder) {
    std::map<std::string, ManifestEntry> models;
    models["a"] = entry("", "n", 1);
    models["A"] = entry("", "n", 1);
    // The keys tie too when case is ignored, so the map's byte order, "A" before "a", stands even
    // when descending.
    EXPECT_EQ(keys(sort_projects(models, SortKey::Name, true)), (std::vector<std::string>{"A", "a"}));
}

TEST(ProjectTitle, NamesTheJobCodeWhenThereIsOne) {
    EXPECT_EQ(project_title("12345ab/Main"), "Project code 12345AB");
    EXPECT_EQ(project_title("12345AB"), "Project code 12345AB");
    EXPECT_EQ(project_title("demo/Main"), "Available project");
}

TEST(ProjectsCountText, ThreeSentences) {
    EXPECT_EQ(projects_count_text(0), "No projects are available.");
    EXPECT_EQ(projects_count_text(1), "1 project available.");
    EXPECT_EQ(projects_count_text(2), "2 projects available.");
    EXPECT_EQ(projects_count_text(1000), "1000 projects available.");
}

TEST(HasLocalCopy, PlainFileOfTheRightSize) {
    kivoro::testing::TempFolder scratch;
    const fs::path dir = scratch.path;
    fs::create_directories(dir / "12345AB" / "Folder.kskp");
    // The unnamed stream closes at the end of the statement, so all five bytes are in the file
    // before its size is compared.
    std::ofstream(dir / "12345AB" / "Main.kskp") << "12345";
    ManifestEntry e;
    e.file = "12345AB/Main.kskp";
    e.bytes = 5;
    EXPECT_TRUE(has_local_copy(e, dir));
    e.bytes = 6;
    EXPECT_FALSE(has_local_copy(e, dir));
    // Zero switches the size comparison off. It stays zero below, so the folder and the link are
    // refused for what they are, not for their size.
    e.bytes = 0;
    EXPECT_TRUE(has_local_copy(e, dir));
    e.file = "12345AB/Folder.kskp";
    EXPECT_FALSE(has_local_copy(e, dir));
    e.file = "12345AB/Missing.kskp";
    EXPECT_FALSE(has_local_copy(e, dir));
    e.file = "../12345AB/Main.kskp";
    EXPECT_FALSE(has_local_copy(e, dir / "sub"));
#ifdef _WIN32
    GTEST_SKIP() << "MinGW's C++ library makes no symbolic links on Windows";
#endif
    // The link points at the file accepted above, so the refusal comes from the link itself.
    fs::create_symlink(dir / "12345AB" / "Main.kskp", dir / "12345AB" / "Link.kskp");
    e.file = "12345AB/Link.kskp";
    EXPECT_FALSE(has_local_copy(e, dir));
}

}  // namespace
}  // namespace kivoro::core
