/*
 * Checks that a Result hands out only the side it holds: reading the value of a failure, or the
 * error of a success, throws BadResultAccess.
 */
#include "kivoro/core/base/result.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kivoro::core {
namespace {

enum class ReadKind { Missing, Damaged };

TEST(Result, ReadingTheSideItDoesNotHoldIsAFaultThatSaysWhich) {
    Result<int, Failure<ReadKind>> failed{Failure<ReadKind>{ReadKind::Damaged, "The file is damaged."}};
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind, ReadKind::Damaged);
    try {
        (void)failed.value();
        // Reached only if value() returns without throwing, which would otherwise let the test
        // pass unnoticed.
        FAIL() << "value() of a failure returned";
    } catch (const BadResultAccess& e) { EXPECT_STREQ(e.what(), "value() read from a failed result"); }

    const Result<std::string, Failure<ReadKind>> fine{std::string("text")};
    ASSERT_TRUE(fine.ok());
    EXPECT_EQ(fine.value(), "text");
    EXPECT_THROW((void)fine.error(), BadResultAccess);
}

}  // namespace
}  // namespace kivoro::core
