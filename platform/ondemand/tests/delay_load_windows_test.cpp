// A DLL named to kivoro_delay_load loads at its first call, from any thread,
// and the calls then run as direct ones would; a DLL that cannot be loaded, or
// lacks the function, ends the process as the Linux stubs do.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

// Delayed calls that fail (libabsent-dll.a and libabsent-function.a, made by
// the build): a DLL that does not exist, and a function kernel32 lacks.
extern "C" int kivoro_absent_function();
extern "C" int KivoroAbsentFunction();

namespace {

bool loaded(const wchar_t* dll) { return GetModuleHandleW(dll) != nullptr; }

TEST(DelayLoad, ADllLoadsAtItsFirstCallAndTheCallRuns) {
    EXPECT_FALSE(loaded(L"ws2_32.dll"));
    WSADATA data{};
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    EXPECT_TRUE(loaded(L"ws2_32.dll"));
    EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
    in_addr address{};
    ASSERT_EQ(inet_pton(AF_INET, "10.1.2.3", &address), 1);
    EXPECT_EQ(ntohl(address.s_addr), 0x0A010203u);
    WSACleanup();
}

TEST(DelayLoad, ManyThreadsCallingFirstAllGetTheRealFunction) {
    EXPECT_FALSE(loaded(L"bcrypt.dll"));
    std::vector<NTSTATUS> status(16, -1);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < status.size(); ++i) {
        threads.emplace_back([&status, i] {
            unsigned char bytes[16];
            status[i] = BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        });
    }
    for (auto& t : threads) t.join();
    for (NTSTATUS s : status) EXPECT_EQ(s, 0);
}

TEST(DelayLoad, AFailedLoadEndsTheProcessWithTheLinuxFormsLine) {
    struct Case {
        int (*call)();
        const char* line;
    };
    const Case cases[] = {
        {kivoro_absent_function, "calvorin-kivoro: could not load kivoro-absent\\.dll: .+"},
        {KivoroAbsentFunction, "calvorin-kivoro: could not load kernel32\\.dll: KivoroAbsentFunction: .+"},
    };
    for (const Case& c : cases) EXPECT_EXIT(c.call(), ::testing::ExitedWithCode(127), c.line) << c.line;
}

}  // namespace
