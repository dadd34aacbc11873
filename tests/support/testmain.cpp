// The main of every test program: GoogleTest's own, with one step more. A
// program that runs a share of its cases (GTEST_TOTAL_SHARDS and
// GTEST_SHARD_INDEX, set by CTest for a long program) drops those variables
// from its environment once its cases are chosen, so that a case that runs the
// program again as a child, with a filter of its own, runs it whole.
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {
class ForgetShard : public testing::EmptyTestEventListener {
    void OnTestProgramStart(const testing::UnitTest&) override {
        unsetenv("GTEST_TOTAL_SHARDS");
        unsetenv("GTEST_SHARD_INDEX");
    }
};
} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleMock(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new ForgetShard);
    return RUN_ALL_TESTS();
}
