#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace scribolant::testing {
void sandbox_enter();
void sandbox_enter_case();
void sandbox_leave();
}

namespace {

// Every test case starts with folders of its own, as it does when CTest runs
// it in a process of its own: running a whole binary by hand gives the same
// results.
class CaseFolders : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { scribolant::testing::sandbox_enter_case(); }
};

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleMock(&argc, argv);
    scribolant::testing::sandbox_enter();
    ::testing::UnitTest::GetInstance()->listeners().Append(new CaseFolders);
    int rc = RUN_ALL_TESTS();
    scribolant::testing::sandbox_leave();
    return rc;
}
