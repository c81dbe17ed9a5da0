/*
 * Checks that Boxed acts as an optional with value semantics: copies hold their own string,
 * equality compares contents, and two empty boxes are equal.
 */
#include "kivoro/core/base/boxed.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kivoro::core {
namespace {

TEST(Boxed, CopiesAreTheirOwnAndEqualityComparesTheValues) {
    Boxed<std::string> empty, other_empty(std::nullopt);
    EXPECT_FALSE(empty);
    EXPECT_EQ(empty, other_empty);

    Boxed<std::string> a(std::string("W10x33"));
    Boxed<std::string> b = a;  // a copy of the value, not of the pointer
    b->append(" beam");
    EXPECT_EQ(*a, "W10x33");
    EXPECT_NE(a, b);
    EXPECT_NE(a, empty);
    b = a;
    EXPECT_EQ(a, b);
    // The assignment copied the text into b's own storage, so equal values still have different
    // addresses.
    EXPECT_NE(&*a, &*b);

    Boxed<std::string> from_optional = std::optional<std::string>("C101");
    EXPECT_EQ(*from_optional, "C101");
    from_optional = std::optional<std::string>();
    EXPECT_FALSE(from_optional.has_value());
    EXPECT_EQ(from_optional.emplace(3, 'x'), "xxx");
    from_optional.reset();
    EXPECT_EQ(from_optional, empty);
}

}  // namespace
}  // namespace kivoro::core
