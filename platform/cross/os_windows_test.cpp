// The Windows form of the os library, run for real: named threads, this
// process and others, GetFullPathNameW, the private local folder.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include <windows.h>

#include "kivoro/os/local_folder.hpp"
#include "kivoro/os/process.hpp"
#include "kivoro/os/threads.hpp"
#include "kivoro/text/utf16.hpp"

namespace sfs = std::filesystem;
using namespace kivoro::os;

namespace {

// The description Windows keeps for the calling thread; none where the
// system has no GetThreadDescription.
std::optional<std::wstring> own_description() {
    using Describe = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    // kernel32 is already loaded in the process, and GetModuleHandleW adds no reference, so there
    // is nothing to release. The run-time lookup lets the program start where the function is
    // missing.
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    auto get = kernel
                   ? reinterpret_cast<Describe>(reinterpret_cast<void*>(GetProcAddress(kernel, "GetThreadDescription")))
                   : nullptr;
    if (!get) return std::nullopt;
    PWSTR text = nullptr;
    if (FAILED(get(GetCurrentThread(), &text))) return std::nullopt;
    std::wstring out = text ? text : L"";
    // The system allocates the text, so it is freed here, after the copy has been taken.
    LocalFree(text);
    return out;
}

}  // namespace

TEST(OsWindows, NamedThreadRunsWithItsNameAndStack) {
    std::optional<std::wstring> seen;
    ULONG_PTR low = 0, high = 0;
    // The task writes the locals above by reference from the new thread; they may be read only
    // after join().
    auto made = NamedThread::start("kivoro-password-request", kTaskStackBytes, [&] {
        seen = own_description();
        GetCurrentThreadStackLimits(&low, &high);
    });
    ASSERT_TRUE(std::holds_alternative<NamedThread>(made)) << std::get<std::string>(made);
    std::get<NamedThread>(made).join();
    EXPECT_GE(high - low, kTaskStackBytes);
    // The skip leaves the test here, so the second name is not tried without a way to read it.
    if (!seen) GTEST_SKIP() << "GetThreadDescription is missing here, so the name cannot be read back";
    // The expected name is the first 15 bytes of the 23 given.
    EXPECT_EQ(*seen, L"kivoro-password");

    // A name outside ASCII reaches the system as the same characters.
    auto named = NamedThread::start("Tr\xC3\xA4ger \xE6\xA2\x81", 0, [&] { seen = own_description(); });
    ASSERT_TRUE(std::holds_alternative<NamedThread>(named));
    std::get<NamedThread>(named).join();
    // The name is 11 bytes of UTF-8, short enough to stay whole: C3 A4 becomes U+00E4 and E6 A2 81
    // becomes U+6881.
    EXPECT_EQ(*seen, L"Tr\u00E4ger \u6881");
}

TEST(OsWindows, ProcessIdsLivenessAndExecutable) {
    EXPECT_EQ(current_process_id(), GetCurrentProcessId());
    EXPECT_TRUE(process_alive(current_process_id()));
    EXPECT_FALSE(process_alive(0xFFFFFFF0u));
    const sfs::path exe = executable_path();
    EXPECT_TRUE(exe.is_absolute());
    EXPECT_EQ(exe.extension(), sfs::path(L".exe"));
    EXPECT_TRUE(sfs::exists(exe));
}

TEST(OsWindows, FullPathsThroughGetFullPathName) {
    const sfs::path cwd = sfs::current_path();
    // "a" and ".." cancel out, so no folder "a" is needed. U+1F3D7 takes two UTF-16 units and must
    // come through intact.
    auto p = full_path(sfs::path(L"a\\..\\Tr\u00E4ger \U0001F3D7.skp"));
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, cwd / L"Tr\u00E4ger \U0001F3D7.skp");
    auto drive = full_path(sfs::path(L"C:\\x\\.\\y\\..\\z"));
    ASSERT_TRUE(drive);
    EXPECT_EQ(drive->wstring(), L"C:\\x\\z");
    // An empty path gives none, not the current folder.
    EXPECT_FALSE(full_path(sfs::path()));
}

TEST(OsWindows, LocalFolderUnderLocalAppData) {
    // The process id keeps test programs running at the same time out of each other's folder.
    const sfs::path base = sfs::temp_directory_path() /
                           (L"kivoro-local-\u0141\u00FC-" + std::to_wstring(GetCurrentProcessId()));
    sfs::create_directories(base);
    // This must come before local_folder(), which is expected to answer with a folder below the
    // new value.
    ASSERT_EQ(_wputenv_s(L"LOCALAPPDATA", base.c_str()), 0);
    auto folder = local_folder();
    ASSERT_TRUE(std::holds_alternative<sfs::path>(folder)) << std::get<std::string>(folder);
    EXPECT_EQ(std::get<sfs::path>(folder), base / L"CalvorinKivoro");
    EXPECT_TRUE(sfs::is_directory(std::get<sfs::path>(folder)));
    EXPECT_FALSE(private_folder_problem(std::get<sfs::path>(folder)));
    sfs::remove_all(base);
}
