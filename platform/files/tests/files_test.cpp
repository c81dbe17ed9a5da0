/*
 * Checks the file calls against a real disk. The fixture gives each test a fresh folder, and
 * outcomes are judged by what a call returned and often also by reading the files back through
 * plain standard streams. Calls that yield something return a result with ok(), value() and
 * error(). Many calls that only act return an error that is empty on success, so EXPECT_FALSE
 * around such a call means that it worked.
 */
#include "kivoro/files/files.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "kivoro/text/utf16.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace sfs = std::filesystem;
using namespace kivoro::files;

namespace {

// The names are spelled as UTF-8 bytes, so they are converted explicitly; a narrow string given
// straight to a path would be read in the active code page on Windows.
sfs::path utf8(const std::string& name) { return kivoro::text::path_from_utf8(name).value(); }

// Binary mode keeps line ends as they are. A file that cannot be opened reads as an empty string,
// so an empty result does not prove that the file exists.
std::string slurp(const sfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates or empties the file. The temporary stream is closed at the end of the statement, so the
// next call already finds the whole text in the file.
void spit(const sfs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A fresh folder with a name outside ASCII, removed afterwards.
class Files : public ::testing::Test {
protected:
    sfs::path folder;
    void SetUp() override {
        // The random number keeps runs apart. The four-byte UTF-8 sequence needs a surrogate pair
        // in UTF-16, so every path in these tests exercises that conversion on Windows.
        folder = sfs::temp_directory_path() /
                 utf8("kivoro-files-\xC3\xBC\xF0\x9F\x8F\x97-" + std::to_string(std::random_device{}()));
        sfs::create_directories(folder);
    }
    void TearDown() override { sfs::remove_all(folder); }
};

}  // namespace

TEST_F(Files, CreateNewIsExclusiveWritesAndFlushes) {
    const sfs::path p = folder / utf8("Tr\xC3\xA4ger.tmp");
    {
        auto made = File::create_new(p, Access::Private);
        ASSERT_TRUE(made.ok()) << made.error().text;
        File& f = made.value();
        EXPECT_FALSE(f.write_all("hello", 5));
        EXPECT_FALSE(f.flush());
        auto size = f.size();
        ASSERT_TRUE(size.ok());
        EXPECT_EQ(size.value(), 5u);
        EXPECT_FALSE(f.close());
    }
    EXPECT_EQ(slurp(p), "hello");
#ifndef _WIN32
    // The mask keeps the nine permission bits: Access::Private must come out as 0600, readable and
    // writable by the owner alone. A common umask such as 022 takes nothing away from that.
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

    // The name is now taken, so the same call must fail. The flags let a caller tell a taken name
    // from a missing folder without parsing the text.
    auto again = File::create_new(p);
    ASSERT_FALSE(again.ok());
    const FileError& e = again.error();
    EXPECT_TRUE(e.exists);
    EXPECT_FALSE(e.not_found);
    EXPECT_EQ(e.text, "Could not create " + kivoro::text::path_display(p) + ": " + e.reason + ".");
    EXPECT_EQ(slurp(p), "hello");  // the file that was there is untouched

    auto read = File::open_read(p);
    ASSERT_TRUE(read.ok());
    char buf[16] = {};
    auto got = read.value().read(buf, sizeof buf);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(std::string(buf, got.value()), "hello");
    // The end of the file is a successful read of zero bytes, not an error.
    auto end = read.value().read(buf, sizeof buf);
    EXPECT_EQ(end.value(), 0u);

    // The parent folder is not made on the way: its absence comes back as not_found.
    auto missing = File::create_new(folder / "no-such-folder" / "x");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().not_found);
}

TEST_F(Files, ReplaceFileReplacesTheTarget) {
    const sfs::path from = folder / "new.tmp", to = folder / utf8("Modell \xE2\x82\xAC.json");
    spit(from, "new");
    spit(to, "old");
    EXPECT_FALSE(replace_file(from, to));
    EXPECT_EQ(slurp(to), "new");
    EXPECT_FALSE(sfs::exists(from));

    // The first call used up the source, so the same call now fails for want of it, and the target
    // must keep its content.
    auto gone = replace_file(from, to);
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone->not_found);
    // rfind from position 0 can only match at the start, so this is a prefix test; the rest of the
    // text is left open.
    EXPECT_EQ(
        gone->text.rfind(
            "Could not move " + kivoro::text::path_display(from) + " to " + kivoro::text::path_display(to) + ": ", 0),
        0u)
        << gone->text;
    EXPECT_EQ(slurp(to), "new");
}

// A reader of the target does not stop a writer from replacing it: the
// reader keeps the old content, the name holds the new one.
TEST_F(Files, ReplaceFileReplacesATargetThatIsOpenForReading) {
    const sfs::path from = folder / "new.tmp", to = folder / "target.json";
    spit(from, "new");
    spit(to, "old");
    // On Windows a stream from plain fopen does not share deletion and would block the
    // replacement, so this test also pins how open_stream opens files.
    std::FILE* reader = open_stream(to, "rb");
    ASSERT_TRUE(reader);
    auto failed = replace_file(from, to);
    EXPECT_FALSE(failed) << failed->text;
    // Four zeroed bytes with three read leave a terminator, which the std::string below relies on.
    char got[4] = {};
    EXPECT_EQ(std::fread(got, 1, 3, reader), 3u);
    EXPECT_EQ(std::string(got), "old");
    std::fclose(reader);
    EXPECT_EQ(slurp(to), "new");
    // Cleared first, so that the ENOENT checked below must come from this open and not from an
    // earlier call.
    errno = 0;
    EXPECT_FALSE(open_stream(folder / "absent", "rb"));
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(Files, RenameNoReplaceNeverOverwrites) {
    const sfs::path a = folder / "a", b = folder / utf8("\xE6\xA2\x81");
    spit(a, "a");
    spit(b, "b");
    auto taken = rename_no_replace(a, b);
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->exists) << taken->text;
    EXPECT_EQ(slurp(a), "a");
    EXPECT_EQ(slurp(b), "b");

    // With the name free again, the same call goes through and moves the content.
    sfs::remove(b);
    EXPECT_FALSE(rename_no_replace(a, b));
    EXPECT_EQ(slurp(b), "a");
    EXPECT_FALSE(sfs::exists(a));
}

TEST_F(Files, FlushesFilesAndFolders) {
    const sfs::path p = folder / "f";
    spit(p, "x");
    EXPECT_FALSE(flush_file(p));
    auto missing = flush_file(folder / "missing");
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->not_found);
    // On POSIX a new name is durable only once its folder is flushed too; flushing the file covers
    // just its content.
    EXPECT_FALSE(flush_folder(folder));
}

TEST_F(Files, StreamsOpenAnyNameAndSeekPastFourGigabytesOfOffset) {
    const sfs::path p = folder / utf8("\xF0\x9F\x98\x80.bin");
    // "w+b" allows writing and reading on one stream. C requires a seek between the two, which the
    // seek to offset 4 provides before the first fgetc.
    std::FILE* f = open_stream(p, "w+b");
    ASSERT_NE(f, nullptr);
    ASSERT_GE(std::fputs("0123456789", f), 0);
    EXPECT_EQ(seek_stream(f, 4), 0);
    EXPECT_EQ(std::fgetc(f), '4');
    // 5 << 30 is 5368709120, above the 32-bit limit of 4294967296. Seeking past the end is allowed
    // and leaves the file at ten bytes, so the read gives EOF.
    EXPECT_EQ(seek_stream(f, 5ull << 30), 0);  // beyond 32 bits; nothing is written there
    EXPECT_EQ(std::fgetc(f), EOF);
    std::fclose(f);
    EXPECT_EQ(open_stream(folder / "missing" / "x", "rb"), nullptr);

    const std::tm t = local_time(1700000000);  // 14 November 2023, in every time zone
    // tm_year counts from 1900 and tm_mon from 0, so 2023 is 123 and November is 10.
    EXPECT_EQ(t.tm_year, 123);
    EXPECT_EQ(t.tm_mon, 10);
}

TEST_F(Files, CreateAlwaysEmptiesAndOpenReadRefusesFolders) {
    const sfs::path p = folder / "part";
    // The old text is longer than the new one on purpose: were the file not emptied, it would read
    // "new contents" afterwards.
    spit(p, "old contents");
    {
        auto made = File::create_always(p);
        ASSERT_TRUE(made.ok()) << made.error().text;
        EXPECT_FALSE(made.value().write_all("new", 3));
    }
    EXPECT_EQ(slurp(p), "new");
    // A plain POSIX open of a folder for reading succeeds, so the refusal has to be made
    // deliberately.
    auto dir = File::open_read(folder);
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error().text.rfind("Could not ", 0), 0u);
}

// Reading the wrong side throws BadFileResultAccess, whose text names the side that was read. FAIL
// is reached only if nothing was thrown.
TEST_F(Files, ReadingTheSideAResultDoesNotHoldSaysWhich) {
    auto missing = File::open_read(folder / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().not_found);
    try {
        (void)missing.value();
        FAIL() << "value() of a failure returned";
    } catch (const BadFileResultAccess& e) { EXPECT_STREQ(e.what(), "value() read from a failed file result"); }

    spit(folder / "here", "x");
    const auto here = File::open_read(folder / "here");
    ASSERT_TRUE(here.ok());
    try {
        (void)here.error();
        FAIL() << "error() of a success returned";
    } catch (const BadFileResultAccess& e) { EXPECT_STREQ(e.what(), "error() read from a successful file result"); }
}

#ifndef _WIN32
// A FIFO or a device in a file's place is refused at once (a FIFO would wait
// for a writer, /dev/zero never ends); a link to a regular file is read.
TEST_F(Files, OpenReadRefusesWhatIsNotARegularFileWithoutWaiting) {
    const sfs::path fifo = folder / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    sfs::create_symlink("/dev/zero", folder / "zero");
    spit(folder / "real", "text");
    sfs::create_symlink(folder / "real", folder / "link");
    // The message names the path as the caller gave it, so the link "zero" is reported under its
    // own name and not as /dev/zero.
    for (const char* name : {"pipe", "zero"}) {
        auto opened = File::open_read(folder / name);
        ASSERT_FALSE(opened.ok()) << name;
        EXPECT_EQ(opened.error().text, "Could not read " + (folder / name).string() + ": it is not a regular file.");
    }
    EXPECT_TRUE((File::open_read(folder / "link")).ok());
}
#endif

TEST_F(Files, CopyNoReplaceAndUniqueFolders) {
    const sfs::path a = folder / "a", b = folder / utf8("b \xC3\xBC");
    spit(a, std::string(3 << 20, 'x'));  // more than one piece
    EXPECT_FALSE(copy_file_no_replace(a, b));
    EXPECT_EQ(slurp(b), slurp(a));
    // The source is changed so that a wrongly repeated copy would show: the target would shrink
    // from 3145728 bytes to 7.
    spit(a, "changed");
    auto taken = copy_file_no_replace(a, b);
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->exists) << taken->text;
    EXPECT_EQ(slurp(b).size(), 3u << 20);

    auto one = create_unique_folder(folder, "bake-");
    auto two = create_unique_folder(folder, "bake-");
    ASSERT_TRUE(one.ok());
    ASSERT_TRUE(two.ok());
    EXPECT_NE(one.value(), two.value());
    EXPECT_TRUE(sfs::is_directory(one.value()));
    EXPECT_EQ(kivoro::text::path_display(one.value().filename()).rfind("bake-", 0), 0u);

    const sfs::path deep = folder / "x" / "y" / "z";
    EXPECT_FALSE(create_folders(deep, Access::Private));
    EXPECT_TRUE(sfs::is_directory(deep));
#ifndef _WIN32
    // Looks at the topmost new folder, not the deepest: Access::Private must hold for the parents
    // made on the way as well.
    EXPECT_EQ(sfs::status(folder / "x").permissions(), sfs::perms::owner_all);
#endif
    // "a" is a regular file, so nothing can be made below it and an error must come back.
    EXPECT_TRUE(create_folders(folder / "a" / "below-a-file", Access::Shared));
}

TEST_F(Files, NewStreamsAreExclusiveFlushAndTellTheirSize) {
    const sfs::path p = folder / utf8("s\xE2\x82\xAC.tmp");
    auto made = create_new_stream(p, Access::Private);
    ASSERT_TRUE(made.ok()) << made.error().text;
    std::FILE* f = made.value();
    ASSERT_EQ(std::fwrite("12345", 1, 5, f), 5u);
    // Five bytes may still sit in the stream's buffer, so they are flushed before stream_info is
    // asked for the size.
    EXPECT_FALSE(flush_stream(f, p));
    auto info = stream_info(f, p);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info.value().size, 5u);
    EXPECT_GT(info.value().modified, 1700000000);
    std::fclose(f);
    auto again = create_new_stream(p, Access::Shared);
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(again.error().exists);
    EXPECT_EQ(slurp(p), "12345");

    std::FILE* rw = open_stream(p, "r+b");
    ASSERT_NE(rw, nullptr);
    // Here true means success. "r+b" keeps the content, and two bytes at offset 2 replace "34",
    // turning "12345" into "12ab5".
    EXPECT_TRUE(write_at(fileno(rw), 2, "ab", 2));
    std::fclose(rw);
    EXPECT_EQ(slurp(p), "12ab5");
}

TEST_F(Files, ReadAtLeavesTheStreamWhereItWasAndStopsShortAtTheEnd) {
    const sfs::path p = folder / "r.bin";
    spit(p, "0123456789");
    std::FILE* f = open_stream(p, "rb");
    ASSERT_NE(f, nullptr);
    char buf[8] = {};
    EXPECT_EQ(read_at(stream_descriptor(f), 3, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "3456");
    EXPECT_EQ(read_at(stream_descriptor(f), 7, buf, 8), 3);  // only three bytes are left
    EXPECT_EQ(std::string(buf, 3), "789");
    // Starting past the end gives 0 bytes; -1 is what a failure gives, as the bad descriptor below
    // shows.
    EXPECT_EQ(read_at(stream_descriptor(f), 20, buf, 8), 0);
    ASSERT_EQ(seek_stream(f, 1), 0);
    EXPECT_EQ(std::fgetc(f), '1');
    std::fclose(f);
    EXPECT_EQ(read_at(-1, 0, buf, 1), -1);
}

TEST_F(Files, LinksHaveTheirOwnInfoOnPosix) {
#ifdef _WIN32
    EXPECT_FALSE(link_info(folder / "any"));
#else
    spit(folder / "target", "twelve bytes");
    // The link's text is relative and six characters long, while the file it leads to holds twelve
    // bytes, so the size tells which of the two was looked at.
    sfs::create_symlink("target", folder / "link");
    auto info = link_info(folder / "link");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->size, 6u);  // the link's own text, "target"
    // A missing path still yields an info here, with size 0, rather than none.
    EXPECT_EQ(link_info(folder / "missing")->size, 0u);
#endif
}
