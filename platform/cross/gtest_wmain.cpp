// The entry point of the Windows test programs: the wide arguments as UTF-8,
// handed to GoogleTest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivoro/text/utf16.hpp"

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(kivoro::text::from_wide_lossy(argv[i]));
    std::vector<char*> pointers;
    for (std::string& a : args) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    int count = argc;
    ::testing::InitGoogleTest(&count, pointers.data());
    return RUN_ALL_TESTS();
}
