// This process's environment, changed by a test: sets a variable, or removes
// it with a null value (setenv / unsetenv; _putenv_s on Windows, where an
// empty value removes). The test's own thread, before it starts others.
#pragma once

#include <cstdlib>

namespace kivoro::testing {

inline void set_environment(const char* name, const char* value) {
#ifdef _WIN32
    ::_putenv_s(name, value ? value : "");
#else
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
#endif
}

}  // namespace kivoro::testing
