// The one way a library opened at its first call fails, on every system (see
// kivoro/ondemand/ondemand.hpp).
#include <cstdio>
#include <cstdlib>

#include "kivoro/ondemand/ondemand.hpp"

extern "C" void kivoro_ondemand_cannot_load(const char* library, const char* reason) {
    std::fprintf(stderr, "calvorin-kivoro: could not load %s: %s\n", library, reason ? reason : "not found");
    std::fflush(stderr);
    std::_Exit(127);
}
