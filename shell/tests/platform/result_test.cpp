// Errors as values: a failure passed from Status to Result keeps its text, and a Result cannot
// be made failed from a Status that holds no failure.
#include "platform/result.h"

#include <gtest/gtest.h>

namespace dictella {
namespace {

TEST(Result, CarriesTheFailureOfAStatus) {
    Result<int> failed = Status::fail("disk full");
    ASSERT_FALSE(failed.is_ok());
    EXPECT_EQ(failed.error(), "disk full");
    EXPECT_EQ(failed.status().error(), "disk full");

    Result<int> value = 7;
    ASSERT_TRUE(value.is_ok());
    EXPECT_EQ(*value, 7);
    EXPECT_TRUE(value.status().is_ok());
}

TEST(ResultDeathTest, RefusesAnOkStatusAsAFailure) {
    EXPECT_DEATH({ Result<int> lying = Status::ok(); }, "Result made from an ok Status");
}

}  // namespace
}  // namespace dictella
