/*
 * Checks chunk allocation, the free-list pools built on it, and the extra_desc records and lists
 * that come from one such pool. A chunk is cut into equal objects linked through their first
 * bytes; a pool hands them out, takes them back and fetches another chunk when its list is empty.
 * The allocation totals run on for the whole process and the record pool is shared by the tests,
 * so counts are compared as differences and records are given back at the end.
 */
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "qm_test.h"
#include "vorn_log.h"
#include "vorn_pool.h"

namespace {

using qm_test::LogCapture;

// A free object keeps the address of the next one in its first bytes. memcpy reads it without
// treating the object as a pointer type.
void* link_of(void* object)
{
    void* next;
    memcpy(&next, object, sizeof next);
    return next;
}

// Walk a fresh chunk's free list: how many objects and how far apart.
std::vector<char*> chain(void* first)
{
    // This works on objects that are still free, since their first bytes must hold a link or NULL.
    // The first entry is also the start of the chunk, which is why the tests can pass it to free.
    std::vector<char*> objects;
    for (void* p = first; p; p = link_of(p))
        objects.push_back((char*)p);
    return objects;
}

TEST(BulkAllocate, SizesAreWholePointersAndChunksHoldAtLeastOne)
{
    const int word = (int)sizeof(void*);
    // Sizes are rounded up to whole pointers, with one pointer as the minimum for 0 and negative
    // sizes. With 8-byte pointers, 9 becomes 16, and 100 bytes hold 100 / 16 = 6 objects.
    struct Case {
        int object_size;
        int chunk_bytes;
        int size;  // expected spacing
        int count; // expected objects
    } cases[] = {
        {30, 640, 32, 20},
        {32, 640, 32, 20},
        {1, 64, word, 64 / word},
        {0, 64, word, 64 / word},
        {-5, 64, word, 64 / word},
        {word + 1, 100, 2 * word, 100 / (2 * word)},
        {200, 50, 200, 1}, // a chunk smaller than one object
        {48, 0, 48, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.object_size << " in " << c.chunk_bytes);
        // The totals include chunks of earlier cases and tests, so they are read before and after.
        int bytes0, chunks0, bytes1, chunks1;
        vorn_bulk_allocate_stats(&bytes0, &chunks0);
        std::vector<char*> objects = chain(vorn_bulk_allocate(c.object_size, "test", c.chunk_bytes));
        vorn_bulk_allocate_stats(&bytes1, &chunks1);
        ASSERT_EQ((int)objects.size(), c.count);
        for (size_t i = 1; i < objects.size(); i++)
            ASSERT_EQ(objects[i] - objects[i - 1], c.size);
        for (char* p : objects)
            EXPECT_EQ((uintptr_t)p % alignof(void*), 0u);
        // Only the bytes used by objects count: 6 objects of 16 make 96, not the 100 asked for.
        EXPECT_EQ(bytes1 - bytes0, c.size * c.count);
        EXPECT_EQ(chunks1 - chunks0, 1);
        free(objects[0]); // the chunk; pools never do this
    }
}

TEST(BulkAllocate, LogsEachChunkAtVerboseLevel)
{
    {
        // Level 2 is one below the verbose level, so the same allocation must stay silent here.
        LogCapture quiet(2);
        free(vorn_bulk_allocate(30, "struct thing", 640));
        EXPECT_EQ(quiet.text(), "");
    }
    LogCapture log(3);
    free(vorn_bulk_allocate(30, "struct thing", 640));
    EXPECT_EQ(
        log.text(), "Allocating     20 objects of size     32 (      640 bytes), type 'struct thing'\n");
}

TEST(BulkAllocate, StatsIntoNullPointersDoNothing)
{
    vorn_bulk_allocate_stats(NULL, NULL);
    int bytes = -1;
    // Each output is optional by itself; a null one must not keep the other from being filled.
    vorn_bulk_allocate_stats(&bytes, NULL);
    EXPECT_GE(bytes, 0);
    int chunks = -1;
    vorn_bulk_allocate_stats(NULL, &chunks);
    EXPECT_GE(chunks, 0);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool under_sanitizer = true;
#else
const bool under_sanitizer = false;
#endif

// Out of memory, in a child: a size no allocation can meet, and a heap held
// small with an address-space limit, where the chunk fails and either the
// single object is had or the process ends with exit code 1. Each attempt
// that fails is logged.
TEST(BulkAllocateDeathTest, ImpossibleSizeEndsTheProcessWithCode1)
{
    const std::string chunk_failed = "Error in vorn_bulk_allocate(), malloc failed for ";
    // The first size, 2147483641, rounds up to 2147483648, one more than an int can hold, so the
    // log must print it from a wider type. The second is already a multiple of 8 and stays as it
    // is. The last asks for 2147483640 / 24 = 89478485 objects, fails, and then gets a single one.
    const struct Case {
        const char* name;
        int object_size;
        int chunk_bytes;
        bool small_heap; // an address-space limit well below the chunk
        int exit_code;
        std::string log;
    } cases[] = {
        {"beyond an int", 0x7ffffff9, 65536, false, 1,
            chunk_failed
                + "     1 objects of size 2147483648 (2147483648 bytes), type 'struct huge'.  Trying single "
                  "object.\n"
                + chunk_failed
                + "     1 objects of size 2147483648 (2147483648 bytes), type 'struct huge'.  Failing and "
                  "exiting.\n"},
        {"one object too big", 0x7ffffff0, 65536, true, 1,
            chunk_failed
                + "     1 objects of size 2147483632 (2147483632 bytes), type 'struct huge'.  Trying single "
                  "object.\n"
                + chunk_failed
                + "     1 objects of size 2147483632 (2147483632 bytes), type 'struct huge'.  Failing and "
                  "exiting.\n"},
        {"single object fallback", 24, 0x7ffffff8, true, 0,
            chunk_failed
                + "89478485 objects of size     24 (2147483640 bytes), type 'struct huge'.  Trying single "
                  "object.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.small_heap && under_sanitizer) {
            // The sanitizer's own reservations do not run under such a limit.
            continue;
        }
        // Set up before the fork, so that the parent can read what the child logs.
        LogCapture log(1);
        // Output still buffered at the fork would exist in both processes and could be written
        // twice.
        fflush(NULL);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (c.small_heap) {
                // The first number in statm is the size of the address space in pages. The limit
                // adds 256 MB to it, which leaves room for small allocations but not for a chunk
                // of about 2 GB.
                long pages = 0;
                FILE* statm = fopen("/proc/self/statm", "r");
                // Codes 3 and 4 stand for a failed setup and an unsound object, so neither can
                // pass for the expected 0 or 1.
                if (!statm || fscanf(statm, "%ld", &pages) != 1)
                    _exit(3);
                fclose(statm);
                rlim_t limit = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + ((rlim_t)256 << 20);
                struct rlimit r = {limit, limit};
                if (setrlimit(RLIMIT_AS, &r) != 0)
                    _exit(3);
            }
            int bytes0, chunks0, bytes1, chunks1;
            vorn_bulk_allocate_stats(&bytes0, &chunks0);
            // In the two cases that expect code 1 this call does not return.
            void* object = vorn_bulk_allocate(c.object_size, "struct huge", c.chunk_bytes);
            vorn_bulk_allocate_stats(&bytes1, &chunks1);
            // The fallback is one object, counted, with a NULL link.
            bool sound = object && link_of(object) == NULL && bytes1 - bytes0 == 24 && chunks1 - chunks0 == 1;
            // _exit ends the child without running exit handlers or flushing stdio buffers that
            // belong to the parent.
            _exit(sound ? 0 : 4);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A child killed by a signal has no exit code, so this must hold before the code is
        // compared.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
        EXPECT_EQ(log.text(), c.log);
    }
}

TEST(BulkPool, TakeClearsAndReturnedObjectsComeBackLastInFirstOut)
{
    // The pool starts with an empty free list, so the first take has to fetch a chunk; 1024 bytes
    // hold 42 objects of 24.
    vorn_bulk_pool pool = {NULL, "struct test", 1024, 24};
    char* a = (char*)vorn_bulk_pool_take(&pool);
    char* b = (char*)vorn_bulk_pool_take(&pool);
    // Fills both objects with a nonzero pattern, so leftovers would be seen after the next take.
    memset(a, 0x5a, 24);
    memset(b, 0x5a, 24);
    vorn_bulk_pool_give(&pool, a);
    vorn_bulk_pool_give(&pool, b);
    EXPECT_EQ(vorn_bulk_pool_take(&pool), b);
    EXPECT_EQ(vorn_bulk_pool_take(&pool), a);
    // The zeros must cover the first bytes too, where the free list kept its link.
    for (int i = 0; i < 24; i++) {
        EXPECT_EQ(a[i], 0) << i;
        EXPECT_EQ(b[i], 0) << i;
    }
    free(a); // the chunk starts at the first object taken
}

TEST(BulkPool, RefillLeavesAPoolWithFreeObjectsAlone)
{
    vorn_bulk_pool pool = {NULL, "struct test", 64, 16};
    vorn_bulk_pool_refill(&pool);
    void* first = pool.free_list;
    ASSERT_NE(first, nullptr);
    int chunks0, chunks1;
    vorn_bulk_allocate_stats(NULL, &chunks0);
    // The list is not empty now, so this call must neither fetch a chunk nor replace the head,
    // which would lose the objects already there.
    vorn_bulk_pool_refill(&pool);
    vorn_bulk_allocate_stats(NULL, &chunks1);
    EXPECT_EQ(pool.free_list, first);
    EXPECT_EQ(chunks1, chunks0);
    free(first);
}

// On x86_64 the record is 16 bytes of numbers and four pointers: 48 bytes,
// so one 65536-byte chunk holds 1365 of them.
TEST(ExtraDescPool, ChunkOfTheSystemPool)
{
    EXPECT_STREQ(extra_desc_pool.type_name, "struct extra_desc");
    EXPECT_EQ(extra_desc_pool.chunk_bytes, 65536);
    EXPECT_EQ(extra_desc_pool.object_size, (int)sizeof(extra_desc));
    const int per_chunk = 65536 / (int)sizeof(extra_desc);
    if (sizeof(void*) == 8) {
        EXPECT_EQ(per_chunk, 1365);
    }

    // Use up whatever an earlier test left on the free list.
    std::vector<extra_desc*> taken;
    // Without this, records already free would be used first and the chunk count below would be
    // off.
    while (extra_desc_pool.free_list)
        taken.push_back(alloc_extra_desc());

    LogCapture log(3);
    int chunks0, chunks1, bytes0, bytes1;
    vorn_bulk_allocate_stats(&bytes0, &chunks0);
    // The first of these takes fetches the chunk and the last one empties it, so the free list
    // ends up null.
    for (int i = 0; i < per_chunk; i++)
        taken.push_back(alloc_extra_desc());
    vorn_bulk_allocate_stats(&bytes1, &chunks1);
    EXPECT_EQ(chunks1 - chunks0, 1);
    EXPECT_EQ(bytes1 - bytes0, per_chunk * (int)sizeof(extra_desc));
    char expected[200];
    snprintf(expected, sizeof expected,
        "Allocating %6d objects of size %6d (%9d bytes), type 'struct extra_desc'\n", per_chunk,
        (int)sizeof(extra_desc), per_chunk * (int)sizeof(extra_desc));
    EXPECT_EQ(log.text(), expected);
    EXPECT_EQ(extra_desc_pool.free_list, nullptr);

    taken.push_back(alloc_extra_desc()); // one more starts the next chunk
    vorn_bulk_allocate_stats(NULL, &chunks1);
    // Counted from chunks0, so the chunk of the loop above is included.
    EXPECT_EQ(chunks1 - chunks0, 2);
    // A set drops duplicates, so equal sizes mean that no address was handed out twice.
    EXPECT_EQ(std::set<extra_desc*>(taken.begin(), taken.end()).size(), taken.size());
    for (extra_desc* r : taken)
        free_extra_desc(r);
}

TEST(ExtraDesc, FreedRecordComesBackClearedAtTheSameAddress)
{
    extra_desc* r = alloc_extra_desc();
    r->e_values[0] = 1;
    r->e_values[3] = 4;
    r->s_text = safe_strdup("s");
    r->l_text = safe_strdup("l");
    r->a_text = safe_strdup("a");
    // A record linked to itself shows that freeing it does not follow next; doing so would come
    // back to the same record.
    r->next = r;
    free_extra_desc(r); // the texts go back to malloc (the sanitizer build checks)
    extra_desc* again = alloc_extra_desc();
    EXPECT_EQ(again, r);
    const extra_desc zero = {};
    // Compares the whole record, so numbers, text pointers and next must all be zero.
    EXPECT_EQ(memcmp(again, &zero, sizeof zero), 0);
    free_extra_desc(again);
}

TEST(ExtraDesc, FreeingTwiceDoesNotHandTheRecordOutTwice)
{
    LogCapture log;
    extra_desc* r = alloc_extra_desc();
    r->s_text = safe_strdup("once");
    free_extra_desc(r);
    free_extra_desc(r);
    // NULL is ignored silently, which is why the log holds one message and not two.
    free_extra_desc(NULL);
    EXPECT_EQ(log.text(), "Error in free_extra_desc(), record was already freed.\n");
    // Had the second free put the record on the list again, a and b would be the same address.
    extra_desc* a = alloc_extra_desc();
    extra_desc* b = alloc_extra_desc();
    EXPECT_EQ(a, r);
    EXPECT_NE(b, r);
    free_extra_desc(a);
    free_extra_desc(b);
}

TEST(ExtraDesc, FreeingAListThatHoldsAFreedRecordStopsThere)
{
    LogCapture log;
    extra_desc* a = alloc_extra_desc();
    extra_desc* b = alloc_extra_desc();
    a->next = b;
    b->s_text = safe_strdup("freed on its own");
    free_extra_desc(b);
    extra_desc* list = a;
    free_extra_desc_list(&list); // b's next is no link any more: never followed
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(log.text(), "Error in free_extra_desc(), record was already freed.\n");
    // a was freed after b, so it comes out first. A third, different record shows that the free
    // list was not bent into a loop.
    extra_desc* first = alloc_extra_desc();
    extra_desc* second = alloc_extra_desc();
    extra_desc* third = alloc_extra_desc();
    EXPECT_EQ(first, a);
    EXPECT_EQ(second, b);
    EXPECT_NE(third, a);
    EXPECT_NE(third, b);
    free_extra_desc(first);
    free_extra_desc(second);
    free_extra_desc(third);
}

// Builds a record for the list tests: e0 = 2 gives the values 2, 0, 20, 0. The other two stay zero
// because a new record is cleared, and a NULL text stays NULL.
extra_desc* make(int e0, const char* s, const char* l = NULL, const char* a = NULL)
{
    extra_desc* r = alloc_extra_desc();
    r->e_values[0] = e0;
    r->e_values[2] = e0 * 10;
    r->s_text = safe_strdup(s);
    r->l_text = safe_strdup(l);
    r->a_text = safe_strdup(a);
    return r;
}

// Turns a list into one string, so that order, numbers and texts are compared at once. A missing
// text is shown as "-".
std::string describe(const extra_desc* list)
{
    std::string out;
    for (const extra_desc* r = list; r; r = r->next) {
        out += "[" + std::to_string(r->e_values[0]) + "," + std::to_string(r->e_values[1]) + ","
            + std::to_string(r->e_values[2]) + "," + std::to_string(r->e_values[3]);
        out += std::string(" s=") + (r->s_text ? r->s_text : "-");
        out += std::string(" l=") + (r->l_text ? r->l_text : "-");
        out += std::string(" a=") + (r->a_text ? r->a_text : "-") + "]";
    }
    return out;
}

TEST(ExtraDescList, AppendHangsWholeChainsAtTheEnd)
{
    extra_desc* list = NULL;
    append_extra_desc(&list, make(1, "one"));
    extra_desc* two = make(2, "two");
    // The appended record already has a successor, so the append must keep that link and the next
    // one must go behind "three".
    two->next = make(3, "three");
    append_extra_desc(&list, two);
    append_extra_desc(&list, make(4, "four"));
    append_extra_desc(NULL, NULL);
    EXPECT_EQ(describe(list),
        "[1,0,10,0 s=one l=- a=-][2,0,20,0 s=two l=- a=-][3,0,30,0 s=three l=- a=-]"
        "[4,0,40,0 s=four l=- a=-]");
    free_extra_desc_list(&list);
    EXPECT_EQ(list, nullptr);
    // The list is NULL by now, so freeing it again must do nothing.
    free_extra_desc_list(&list);
    free_extra_desc_list(NULL);
}

TEST(ExtraDescList, CopyIsDeepAndReplacesTheDestination)
{
    extra_desc* source = NULL;
    append_extra_desc(&source, make(1, "a", "long\ntext", "x"));
    append_extra_desc(&source, make(2, NULL, NULL, "y"));
    extra_desc* dest = NULL;
    append_extra_desc(&dest, make(9, "old"));
    // The old record in dest is replaced, not extended, and the return value is the new head.
    extra_desc* head = copy_extra_desc_list(&dest, source);
    EXPECT_EQ(head, dest);
    EXPECT_EQ(describe(dest), describe(source));
    // Equal contents at different addresses: each list owns its texts, so both can be freed.
    EXPECT_NE(dest->s_text, source->s_text);
    // Copying an empty source empties the destination, so only source is left to free.
    EXPECT_EQ(copy_extra_desc_list(&dest, NULL), nullptr);
    EXPECT_EQ(dest, nullptr);
    free_extra_desc_list(&source);
}

// Copying a list onto itself, or onto a list that holds the source, reads
// the source before anything is freed.
TEST(ExtraDescList, CopyOntoItselfIsSafe)
{
    extra_desc* list = NULL;
    for (int i = 1; i <= 3; i++)
        append_extra_desc(&list, make(i, ("t" + std::to_string(i)).c_str(), "l"));
    std::string before = describe(list);
    copy_extra_desc_list(&list, list);
    EXPECT_EQ(describe(list), before);
    // The source is the tail of the list being replaced, so freeing the old list first would
    // destroy it. The first record, t1, is not part of the source and disappears.
    copy_extra_desc_list(&list, list->next);
    EXPECT_EQ(describe(list), "[2,0,20,0 s=t2 l=l a=-][3,0,30,0 s=t3 l=l a=-]");
    free_extra_desc_list(&list);
}

} // namespace
