/*
 * Checks the three-component vector functions in float and double, and the key that puts floats in
 * a total order. The inputs are small whole numbers where the results are exact, so most
 * comparisons need no tolerance.
 */
#include "kivoro/core/base/vec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace kivoro::core::vec {
namespace {

TEST(Vec, ArithmeticInFloatAndDouble) {
    const std::array<float, 3> a{1, 2, 3}, b{4, 5, 6};
    EXPECT_EQ(add(a, b), (std::array<float, 3>{5, 7, 9}));
    EXPECT_EQ(sub(b, a), (std::array<float, 3>{3, 3, 3}));
    EXPECT_EQ(scale(a, 2), (std::array<float, 3>{2, 4, 6}));
    EXPECT_EQ(dot(a, b), 32.0f);
    // By hand: 2*6-3*5 = -3, 3*4-1*6 = 6 and 1*5-2*4 = -3.
    EXPECT_EQ(cross(a, b), (std::array<float, 3>{-3, 6, -3}));
    const std::array<double, 3> x{1, 0, 0}, y{0, 1, 0};
    EXPECT_EQ(cross(x, y), (std::array<double, 3>{0, 0, 1}));
    EXPECT_EQ(length(std::array<double, 3>{3, 4, 12}), 13.0);
    // A double holds every float exactly, so widening and narrowing again loses nothing.
    EXPECT_EQ(narrow(widen(a)), a);
}

TEST(Vec, NormalizeGivesZeroForNoDirection) {
    EXPECT_EQ(normalize(std::array<double, 3>{0, 0, -2}), (std::array<double, 3>{0, 0, -1}));
    EXPECT_NEAR(length(normalize(std::array<float, 3>{1, 2, 3})), 1.0f, 1e-6f);
    EXPECT_EQ(normalize(std::array<float, 3>{0, 0, 0}), (std::array<float, 3>{0, 0, 0}));
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // Dividing by an infinite length would give NaN in the first component, so an infinite or NaN
    // input yields the zero vector, like a zero one.
    EXPECT_EQ(normalize(std::array<float, 3>{inf, 0, 0}), (std::array<float, 3>{0, 0, 0}));
    EXPECT_EQ(normalize(std::array<float, 3>{nan, 1, 0}), (std::array<float, 3>{0, 0, 0}));
}

TEST(Vec, TotalOrderKeySortsEveryFloat) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // Plain comparison cannot order these: it treats -0.0 and 0.0 as equal and NaN as unordered.
    // The key puts NaN at either end according to its sign.
    const std::vector<float> ordered{-nan,
                                     -inf,
                                     -3.5f,
                                     -std::numeric_limits<float>::denorm_min(),
                                     -0.0f,
                                     0.0f,
                                     std::numeric_limits<float>::denorm_min(),
                                     1.0f,
                                     inf,
                                     nan};
    for (size_t i = 1; i < ordered.size(); ++i)
        EXPECT_LT(total_order_key(ordered[i - 1]), total_order_key(ordered[i])) << i;
}

}  // namespace
}  // namespace kivoro::core::vec
