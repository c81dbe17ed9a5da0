#include "kivoro/env/environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#endif

using kivoro::env::environment_text;

namespace {

#ifdef _WIN32
void set_wide(const wchar_t* name, const wchar_t* value) { _wputenv_s(name, value); }
#endif

}  // namespace

TEST(Environment, ValuesComeBackAsUtf8AndNonTextIsNone) {
#ifdef _WIN32
    // A user name the ANSI code page cannot hold.
    set_wide(L"KIVORO_ENV_NAME", L"\x0141ukasz \x6881 \xD83D\xDE00");
    set_wide(L"KIVORO_ENV_BAD", L"a\xD800");
    set_wide(L"KIVORO_ENV_EMPTY", L"");
#else
    ::setenv("KIVORO_ENV_NAME", "\xC5\x81ukasz \xE6\xA2\x81 \xF0\x9F\x98\x80", 1);
    ::setenv("KIVORO_ENV_BAD", "a\xFF", 1);
    ::setenv("KIVORO_ENV_EMPTY", "", 1);
#endif
    EXPECT_EQ(environment_text("KIVORO_ENV_NAME"),
              std::optional<std::string>("\xC5\x81ukasz \xE6\xA2\x81 \xF0\x9F\x98\x80"));
    EXPECT_EQ(environment_text("KIVORO_ENV_BAD"), std::nullopt);
    EXPECT_EQ(environment_text("KIVORO_ENV_MISSING_FOR_SURE"), std::nullopt);
#ifndef _WIN32
    // The Windows CRT drops a variable set to nothing; POSIX keeps it.
    EXPECT_EQ(environment_text("KIVORO_ENV_EMPTY"), std::optional<std::string>(""));
#endif
}
