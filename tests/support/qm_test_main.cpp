// The main of every test program. ctest runs one case per process and reads
// a skip from the exit status alone: a run whose tests skipped, with none
// passed and nothing failed, ends with QM_TEST_SKIP_STATUS; a run with any
// failure ends with 1 whatever its output says, also when a failure message
// quotes GoogleTest's skip marker.
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    int status = RUN_ALL_TESTS();
    const testing::UnitTest* run = testing::UnitTest::GetInstance();
    if (status == 0 && run->Passed() && run->skipped_test_count() > 0 && run->successful_test_count() == 0)
        return QM_TEST_SKIP_STATUS;
    return status;
}
