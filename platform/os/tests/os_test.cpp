#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "kivoro/os/heap.hpp"
#include "kivoro/os/local_folder.hpp"
#include "kivoro/os/process.hpp"
#include "kivoro/os/threads.hpp"

namespace fs = std::filesystem;
using namespace kivoro::os;

TEST(Threads, NameIsCutToFifteenBytesAndStackIsAsAsked) {
    EXPECT_EQ(system_thread_name("kivoro-password-request"), "kivoro-password");
    EXPECT_EQ(system_thread_name("handoff"), "handoff");
    EXPECT_EQ(system_thread_name("abcdefghijklmn\xc3\xa9"), "abcdefghijklmn");  // no half character

    std::string seen_name;
    size_t seen_stack = 0;
    auto made = NamedThread::start("kivoro-password-request", kTaskStackBytes, [&] {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        seen_name = name;
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &seen_stack);
        pthread_attr_destroy(&attr);
    });
    ASSERT_TRUE(std::holds_alternative<NamedThread>(made));
    std::get<NamedThread>(made).join();
    EXPECT_EQ(seen_name, "kivoro-password");
    EXPECT_GE(seen_stack, kTaskStackBytes);
}

TEST(Threads, RefusedStartDropsTheBodyUnrun) {
    set_thread_start_failure_for_tests("Resource temporarily unavailable");
    std::atomic<bool> ran{false};
    auto shared = std::make_shared<int>(1);
    std::string err = NamedThread::start_detached("kivoro-task", 0, [&ran, shared] { ran = true; });
    set_thread_start_failure_for_tests("");
    EXPECT_EQ(err, "Resource temporarily unavailable");
    EXPECT_FALSE(ran);
    EXPECT_EQ(shared.use_count(), 1);  // the body and what it held are gone
}

TEST(Process, LivenessAndPaths) {
    EXPECT_TRUE(process_alive(current_process_id()));
    EXPECT_FALSE(process_alive(0));
    EXPECT_FALSE(process_alive(0x7FFFFFF0u));
    EXPECT_FALSE(executable_path().empty());
    EXPECT_FALSE(full_path("").has_value());
    auto abs = full_path("a/../b");
    ASSERT_TRUE(abs);
    EXPECT_TRUE(abs->is_absolute());
    EXPECT_EQ(abs->filename(), "b");
}

class LocalFolder : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("kivoro-os-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
        for (const char* v : {"LOCALAPPDATA", "XDG_STATE_HOME", "HOME"}) {
            const char* old = std::getenv(v);
            saved.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
        }
        ::unsetenv("LOCALAPPDATA");
        ::unsetenv("XDG_STATE_HOME");
    }
    void TearDown() override {
        for (auto& [k, v] : saved) v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
        fs::remove_all(root);
    }
    fs::path root;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(LocalFolder, PlaceFollowsTheEnvironment) {
    ::setenv("HOME", root.c_str(), 1);
    auto home = local_folder();
    ASSERT_TRUE(std::holds_alternative<fs::path>(home)) << std::get<std::string>(home);
    EXPECT_EQ(std::get<fs::path>(home), root / ".local" / "state" / "CalvorinKivoro");
    struct stat st {};
    ASSERT_EQ(::stat(std::get<fs::path>(home).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    EXPECT_EQ(std::get<fs::path>(local_folder()), root / "state" / "CalvorinKivoro");
    ::setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
    EXPECT_EQ(std::get<fs::path>(local_folder()), root / "local" / "CalvorinKivoro");

    ::unsetenv("LOCALAPPDATA");
    ::unsetenv("XDG_STATE_HOME");
    ::unsetenv("HOME");
    EXPECT_TRUE(std::holds_alternative<std::string>(local_folder()));  // never the shared temporary folder
}

// Under a umask that leaves everything open, the folders made on the way
// (~/.local, ~/.local/state) are still the user's to write alone.
TEST_F(LocalFolder, FoldersMadeOnTheWayAreNotWritableByOthers) {
    ::setenv("HOME", root.c_str(), 1);
    const mode_t old = ::umask(0);
    auto home = local_folder();
    ::umask(old);
    ASSERT_TRUE(std::holds_alternative<fs::path>(home)) << std::get<std::string>(home);
    for (const fs::path& p : {root / ".local", root / ".local" / "state"}) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u) << p;
    }
}

TEST_F(LocalFolder, FolderOthersMayWriteIsRefused) {
    ::setenv("LOCALAPPDATA", root.c_str(), 1);
    fs::create_directories(root / "CalvorinKivoro");
    ::chmod((root / "CalvorinKivoro").c_str(), 0777);
    auto got = local_folder();
    ASSERT_TRUE(std::holds_alternative<std::string>(got));
    EXPECT_NE(std::get<std::string>(got).find("Other users may write to"), std::string::npos);

    fs::remove(root / "CalvorinKivoro");
    { std::ofstream(root / "CalvorinKivoro") << "x"; }
    EXPECT_TRUE(std::holds_alternative<std::string>(local_folder()));
}

#if defined(__GLIBC__)
// With the heap set, a model-sized block is mapped on its own and goes back
// to the system when freed, every time: glibc's own rule would raise its
// threshold past a freed block's size, so the next one of that size would
// stay in the heap after its free.
TEST(Heap, LargeBlocksAreMappedOnTheirOwnAfterOneWasFreed) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "under AddressSanitizer blocks come from the sanitizer's allocator, not glibc's heap";
#endif
    set_heap_for_large_arrays();
    const std::size_t sizes[] = {kOwnMappingBytes, 16 * kOwnMappingBytes, 16 * kOwnMappingBytes, kOwnMappingBytes};
    for (std::size_t bytes : sizes) {
        const std::size_t before = mallinfo2().hblkhd;
        void* block = std::malloc(bytes);
        ASSERT_NE(block, nullptr);
        EXPECT_GE(mallinfo2().hblkhd, before + bytes) << bytes << " bytes came from the heap";
        std::free(block);
        EXPECT_EQ(mallinfo2().hblkhd, before) << bytes << " bytes were kept";
    }
    return_free_heap();  // never fails
}
#endif

// A page goes back to the system once every range on it is released, and not
// before; pages no range was held on, and the partial pages at the array's
// ends, keep their bytes.
TEST(Heap, PagesGoBackOnceEveryRangeOnThemIsReleased) {
    const std::size_t page = page_size();
    const std::size_t bytes = 8 * page;
    std::unique_ptr<unsigned char[]> block(new unsigned char[bytes + page]);
    unsigned char* data = block.get() + 16;  // not page-aligned: its ends share pages with the heap
    std::fill(data, data + bytes, 0xAB);
    const auto offset_in_page = reinterpret_cast<std::uintptr_t>(data) % page;
    const std::size_t first_whole = offset_in_page == 0 ? 0 : page - offset_in_page;
    const auto at_page = [&](std::size_t k) { return first_whole + k * page; };  // offset of whole page k
    const auto kept = [&](std::size_t from, std::size_t to) {
        return std::all_of(data + from, data + to, [](unsigned char b) { return b == 0xAB; });
    };
    [[maybe_unused]] const auto zero = [&](std::size_t from, std::size_t to) {
        return std::all_of(data + from, data + to, [](unsigned char b) { return b == 0; });
    };
    PageCountdown pages(data, bytes);
    // Whole pages 0..3 held: A on 0 and half of 1, B on the rest of 1 to 2, C on page 3 only.
    const std::size_t a_end = at_page(1) + page / 2;
    pages.hold(0, a_end);
    pages.hold(a_end, at_page(3));
    pages.hold(at_page(3), at_page(4));
    pages.release(0, a_end);
    EXPECT_TRUE(kept(0, bytes)) << "nothing goes before it is asked for";
    pages.give_back_read();
    EXPECT_EQ(pages.pages_given_back(), 1u) << "page 0 held A alone";
    EXPECT_TRUE(kept(at_page(1), bytes)) << "page 1 is still held by B";
#ifndef _WIN32
    EXPECT_TRUE(zero(at_page(0), at_page(1)));
#endif
    pages.release(a_end, at_page(3));
    pages.give_back_read();
    EXPECT_EQ(pages.pages_given_back(), 3u);
    pages.release(at_page(3), at_page(4));
    pages.give_back_read();
    EXPECT_EQ(pages.pages_given_back(), 4u);
#ifndef _WIN32
    EXPECT_TRUE(zero(at_page(0), at_page(4)));
#endif
    EXPECT_TRUE(kept(0, at_page(0))) << "the partial first page";
    EXPECT_TRUE(kept(at_page(4), bytes)) << "pages never held, and the partial last page";
    // Written again, a given-back page is memory like any other.
    std::fill(data, data + bytes, 0x5C);
    EXPECT_EQ(data[at_page(1)], 0x5C);
}
