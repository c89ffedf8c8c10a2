#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace scribolant::testing {
void sandbox_enter();
void sandbox_leave();
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleMock(&argc, argv);
    scribolant::testing::sandbox_enter();
    int rc = RUN_ALL_TESTS();
    scribolant::testing::sandbox_leave();
    return rc;
}
