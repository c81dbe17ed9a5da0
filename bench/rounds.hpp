// Medians of interleaved benchmark rounds: a program times a run and its
// floor or peer one after the other each round, so both meet the same load,
// and compares the medians.
#pragma once

#include <algorithm>
#include <vector>

namespace kivoro::bench {

// The middle value (the upper one of an even count); 0 for none.
inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

}  // namespace kivoro::bench
