#include <gtest/gtest.h>

#include <stdlib.h>

#include "qm_test.h"
#include "vorn_log.h"

namespace {

using qm_test::LogCapture;

TEST(Log, FilterByLevelMaskAndSwitch)
{
    struct Case {
        int level;
        int mask;
        int bits;
        bool printed;
    } cases[] = {
        {1, 0, VORN_LOG_VERBOSE, false},
        {2, 0, VORN_LOG_VERBOSE, false},
        {3, 0, VORN_LOG_VERBOSE, true},
        {1, 0, 0, false},
        {1, 0, VORN_LOG_FAILURE, true},
        {0, 0, VORN_LOG_FAILURE, false},
        {1, VORN_LOG_FAILURE, VORN_LOG_FAILURE, false},
        {1, 0x102, 0x102, false},
        // Only the verbose bit of 0x102 is masked: it prints as a failure.
        {1, VORN_LOG_VERBOSE, 0x102, true},
        // The verbose bit survives: it needs level 3.
        {1, VORN_LOG_FAILURE, 0x102, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << " mask " << c.mask << " bits " << c.bits);
        LogCapture log(c.level);
        vorn_log_set_mask(c.mask);
        vorn_log("message", c.bits, VORN_LOG_SRC_LIBRARY);
        EXPECT_EQ(log.text(), c.printed ? "message\n" : "");
    }
}

TEST(Log, DisableAndEnable)
{
    LogCapture log;
    vorn_log_disable();
    vorn_log("hidden", VORN_LOG_CRITICAL, VORN_LOG_SRC_LIBRARY);
    vorn_log_enable();
    vorn_log("shown", VORN_LOG_CRITICAL, VORN_LOG_SRC_LIBRARY);
    EXPECT_EQ(log.text(), "shown\n");
}

TEST(Log, DumpBytesShowsPrintablesAndNewlines)
{
    {
        LogCapture log(2);
        vorn_log_dump_bytes("A\tB\n", 4);
        EXPECT_EQ(log.text(), "A.B\n");
    }
    {
        LogCapture log(1);
        vorn_log_dump_bytes("A\tB\n", 4);
        EXPECT_EQ(log.text(), "");
    }
    {
        LogCapture log(2);
        vorn_log_dump_bytes("xyz", 0);
        vorn_log_dump_bytes("xyz", -3);
        EXPECT_EQ(log.text(), "");
    }
}

TEST(OwnedStrings, DupAndFree)
{
    EXPECT_EQ(safe_strdup(nullptr), nullptr);
    char* s = safe_strdup("moor");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "moor");
    safe_free(&s);
    EXPECT_EQ(s, nullptr);
    safe_free(&s); // harmless a second time
    char** no_slot = nullptr;
    safe_free(no_slot);

    void* p = malloc(16);
    safe_free(&p);
    EXPECT_EQ(p, nullptr);
}

} // namespace
