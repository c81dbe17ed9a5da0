// The entry point of the Windows test programs: the wide arguments as UTF-8,
// handed to GoogleTest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <windows.h>

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        const int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string a(n > 0 ? static_cast<std::size_t>(n - 1) : 0, '\0');
        if (n > 1) WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, a.data(), n, nullptr, nullptr);
        args.push_back(std::move(a));
    }
    std::vector<char*> pointers;
    for (std::string& a : args) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    int count = argc;
    ::testing::InitGoogleTest(&count, pointers.data());
    return RUN_ALL_TESTS();
}
