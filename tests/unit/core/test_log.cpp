/*
 * Checks which messages reach the log, how raw bytes are dumped, and how owned strings are copied
 * and released. A message is filtered by the current level, the mask and the on/off switch, and
 * LogCapture gives back the text that got through. The last test provokes real library messages
 * and uses the mask to find out which type bit each of them carries.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "qm_test.h"
#include "vorn_debug_logfile.h"
#include "vorn_line_reader.h"
#include "vorn_log.h"
#include "vorn_pool.h"
#include "vorn_tagged_records.h"
#include "vorn_words.h"

namespace {

using qm_test::LogCapture;

TEST(Log, FilterByLevelMaskAndSwitch)
{
    // The mask first removes its bits from the message, and what is left decides. A remaining
    // verbose bit needs level 3, even next to a failure bit; a failure bit alone needs level 1; no
    // bits at all print nothing at level 1.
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
    // Even a critical message is dropped while the log is off, and enabling it later does not
    // bring the message back.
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
        // The TAB becomes a dot and the newline stays. Nothing is added at the end: four bytes in,
        // four characters out.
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
    // Here the address itself is null, not the pointer it leads to, and the call must accept that
    // as well.
    char** no_slot = nullptr;
    safe_free(no_slot);

    // The slot may also be a void* to plain malloc memory.
    void* p = malloc(16);
    safe_free(&p);
    EXPECT_EQ(p, nullptr);
}

// Each message goes out with its one type bit: masking that bit hides it,
// masking every other bit (verbose included, at the verbose level) does not.
TEST(Log, LibraryMessagesCarryTheirTypeBit)
{
    // Static, so the lambdas can use it without a capture and still convert to plain function
    // pointers. It also outlives each stream that fmemopen opens on its bytes.
    static std::string text; // input of the readers below
    const struct Case {
        const char* message;
        int bit;
        // Runs twice, once per mask, so it must be able to provoke the same message again.
        void (*cause)();
    } cases[] = {
        {"Error in free_extra_desc(), record was already freed.", VORN_LOG_MISUSE,
            [] {
                extra_desc* d = alloc_extra_desc();
                free_extra_desc(d);
                free_extra_desc(d);
            }},
        {"Error in safe_strcpy(), dest too short.", VORN_LOG_MISUSE,
            [] {
                char small[4];
                safe_strcpy(small, "too long", 0);
            }},
        {"Error in vorn_client_set_debug_logfile_name(), logfile already open.", VORN_LOG_MISUSE,
            [] {
                // The file has to be open first, since the message is about naming it too late.
                vorn_client_ensure_debug_logfile();
                vorn_client_set_debug_logfile_name("/elsewhere.txt");
            }},
        {"Error in fget_extra_list(), invalid tag 'X' found.", VORN_LOG_FAILURE,
            [] {
                text = "#X\n";
                FILE* f = fmemopen((void*)text.data(), text.size(), "r");
                extra_desc* list = NULL;
                fget_extra_list(f, &list);
                fclose(f);
            }},
        {"Warning in fget_line(), string overflow.", VORN_LOG_FAILURE,
            [] {
                text = "a line too long\n";
                FILE* f = fmemopen((void*)text.data(), text.size(), "r");
                char line[4];
                fget_line(f, line, sizeof line);
                fclose(f);
            }},
    };
    const int all_bits = 0x1ff;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        {
            // At level 3 the verbose bit would be enough to print, so a message that carried a
            // second bit would still show here.
            LogCapture log(3);
            vorn_log_set_mask(c.bit);
            c.cause();
            // A search instead of an exact comparison, because a cause may log further text.
            EXPECT_EQ(log.text().find(c.message), std::string::npos) << "shown with its bit masked";
        }
        {
            LogCapture log(3);
            vorn_log_set_mask(all_bits & ~c.bit);
            c.cause();
            EXPECT_NE(log.text().find(c.message), std::string::npos) << "hidden by another bit's mask";
        }
    }
}

} // namespace
