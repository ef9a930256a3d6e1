#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <new>

#include <string>
#include <vector>

#include "qm_alloc_fail.h"
#include "qm_test.h"
#include "vorn_hash_table.h"

namespace {

using qm_test::LogCapture;

TEST(Hash, KnownVectors)
{
    // The long text has bytes 1..255 in a pattern and 300 bytes in all, so
    // the second length byte is mixed in too.
    std::string long_text;
    // The modulo and the + 1 keep each byte in 1..255, so c_str() below is not cut short by a NUL.
    // For i = 7, 270 % 255 + 1 gives 16.
    for (int i = 0; i < 300; i++)
        long_text.push_back((char)((i * 37 + 11) % 255 + 1));
    struct Case {
        std::string bytes;
        uint32_t as_string; // 0 when the bytes hold a NUL
        uint32_t as_bytes;
    } cases[] = {
        {"", 0x1aad0981u, 0xc6b3ff46u},
        {"abc", 0x4af578a2u, 0x98e230ccu},
        {long_text, 0x7a9981dbu, 0x0910f064u},
        {std::string("a\0b", 3), 0, 0x9752a030u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        // A string with an inner NUL would be hashed as just "a" through c_str(), so that row
        // checks the byte version alone.
        if (c.as_string) {
            EXPECT_EQ(vorn_hash_string(c.bytes.c_str()), c.as_string);
        }
        EXPECT_EQ(vorn_hash_bytes(c.bytes.data(), (int)c.bytes.size()), c.as_bytes);
    }
    // Bytes above 127 count as unsigned values.
    EXPECT_EQ(vorn_hash_string("\xff\x80 manifest"), 0x90b71a52u);
    // A null pointer with length 0 must hash like the empty string in the first row.
    EXPECT_EQ(vorn_hash_bytes(NULL, 0), 0xc6b3ff46u);
}

// A thing's hash is chosen by the test, so buckets and collisions are known.
struct Thing {
    uint32_t hash;
    int key;
};

// Counts calls of thing_hash but not of key_hash, so lookups leave it alone. It is shared by the
// whole file, so a test has to reset it before measuring.
int item_hash_calls = 0;

int thing_hash(const void* item)
{
    item_hash_calls++;
    // The callback returns int, so a hash such as 0xabcdef12 travels as a negative number with the
    // same bits.
    return (int)((const Thing*)item)->hash;
}
// Lookup keys are Things as well, which lets a temporary on the stack serve as a key.
int key_hash(const void* key)
{
    return (int)((const Thing*)key)->hash;
}
// Neither hash nor address is compared, so two distinct Things with one key count as equal in a
// lookup.
int same_key(const void* item, const void* key)
{
    return ((const Thing*)item)->key == ((const Thing*)key)->key;
}

struct Table {
    // Members are destroyed in reverse order, so the Things are gone before the table's destructor
    // runs. That destructor must therefore not read the items.
    vorn_void_pointer_hash_table t{thing_hash, key_hash, same_key};
    std::vector<Thing> things;

    explicit Table(int n = 0)
        : things(n)
    {
        // The key equals the index, and the hash comes from the bytes of i. Tests read the hash
        // back from here instead of assuming a value.
        for (int i = 0; i < n; i++)
            things[i] = {vorn_hash_bytes(&i, sizeof i), i};
    }
    void add_all(int from, int to)
    {
        // The range is half open, so consecutive calls can pass the last end as the next start. A
        // failed ASSERT leaves this helper, not the calling test.
        for (int i = from; i < to; i++)
            ASSERT_EQ(t.add(&things[i]), 1) << i;
    }
    Thing* find(uint32_t hash, int key)
    {
        // The hash selects the chain and the key selects the item in it, so both must be given
        // correctly for a hit.
        Thing k{hash, key};
        return (Thing*)t.find(&k);
    }
};

TEST(HashTable, NewTableHas256EmptyBuckets)
{
    Table f;
    EXPECT_EQ(f.t.capacity, 256);
    EXPECT_EQ(f.t.mask, 255);
    EXPECT_EQ(f.t.count, 0);
    ASSERT_NE(f.t.buckets, nullptr);
    for (int b = 0; b < 256; b++)
        EXPECT_EQ(f.t.buckets[b], nullptr);
    EXPECT_EQ(f.find(0, 0), nullptr);
}

TEST(HashTable, GrowsOnlyWhenAnAddFindsMoreThanHalfFull)
{
    // Growth is decided before the new item is counted. The 129th add finds 128, exactly half of
    // 256, and does not grow; the 130th finds 129 and doubles to 512. Likewise the 258th finds 257
    // and gives 1024, and the 514th finds 513 and gives 2048.
    struct Step {
        int items;
        int capacity;
    } steps[] = {{128, 256}, {129, 256}, {130, 512}, {257, 512}, {258, 1024}, {600, 2048}};
    Table f(600);
    int added = 0;
    for (const Step& s : steps) {
        f.add_all(added, s.items);
        added = s.items;
        EXPECT_EQ(f.t.capacity, s.capacity) << s.items;
        EXPECT_EQ(f.t.mask, s.capacity - 1);
        EXPECT_EQ(f.t.count, s.items);
        // Looking up every item added so far shows that no growth step dropped or misplaced one.
        for (int i = 0; i < added; i++)
            ASSERT_EQ(f.find(f.things[i].hash, i), &f.things[i]) << i;
    }
}

TEST(HashTable, ExpansionUsesStoredHashesOnly)
{
    Table f(129);
    f.add_all(0, 129);
    // Adding hashes each item, so the counter is reset after filling and just before the expansion
    // being measured.
    item_hash_calls = 0;
    f.t.expand_hash_table();
    EXPECT_EQ(item_hash_calls, 0);
    EXPECT_EQ(f.t.capacity, 512);
    for (int i = 0; i < 129; i++) {
        ASSERT_EQ(f.find(f.things[i].hash, i), &f.things[i]);
        // Every node sits in the bucket its full hash selects.
        bool seen = false;
        // 511 is the mask after doubling. A hash of 0x1ff would move from bucket 255 to bucket
        // 511, so the node must keep the full hash, not just its old bucket number.
        for (auto* n = f.t.buckets[f.things[i].hash & 511]; n; n = n->next)
            seen |= n->item == &f.things[i] && n->hash == f.things[i].hash;
        EXPECT_TRUE(seen) << i;
    }
}

TEST(HashTable, DuplicatePointerIsRefusedOnce)
{
    LogCapture log;
    Table f(2);
    f.add_all(0, 2);
    EXPECT_EQ(f.t.add(&f.things[0]), 0);
    EXPECT_EQ(f.t.count, 2);
    EXPECT_EQ(log.text(), "Error in vorn_void_pointer_hash_table::add(), attempt to add duplicate thing.\n");
}

// Two different items with one key: both are stored; find gives the one
// nearest the chain's head. New nodes go to the head, and each expansion
// reverses the order of nodes that share a bucket.
TEST(HashTable, EqualKeysBeforeAndAfterExpansion)
{
    // The third add of a row's total that finds more than half full decides the order. In the
    // second row the twins are items 128 and 129, and the one filler after them finds 129 and
    // expands, putting the first twin in front. In the last row a second growth at item 258 turns
    // the chain round again.
    struct Case {
        const char* name;
        int fillers_before;  // added before the first twin
        int fillers_between; // added between the twins
        int fillers_after;   // added after the second twin
        int expansions;      // expected growths in all
        int found;           // 0: the first twin, 1: the second
    } cases[] = {
        {"no expansion", 10, 0, 10, 0, 1},
        {"expansion after both", 127, 0, 1, 1, 0},
        {"expansion between", 128, 1, 0, 1, 1},
        {"two expansions after both", 127, 0, 130, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fillers = c.fillers_before + c.fillers_between + c.fillers_after;
        Table f(fillers);
        // Fillers have keys from 0 up, so key -1 can match nothing but a twin.
        Thing twins[2] = {{0xabcdef12u, -1}, {0xabcdef12u, -1}};
        f.add_all(0, c.fillers_before);
        ASSERT_EQ(f.t.add(&twins[0]), 1);
        f.add_all(c.fillers_before, c.fillers_before + c.fillers_between);
        ASSERT_EQ(f.t.add(&twins[1]), 1);
        f.add_all(c.fillers_before + c.fillers_between, fillers);
        EXPECT_EQ(f.t.count, fillers + 2);
        EXPECT_EQ(f.t.capacity, 256 << c.expansions);
        EXPECT_EQ(f.find(0xabcdef12u, -1), &twins[c.found]);
        // Removing the one found uncovers the other.
        EXPECT_EQ(f.t.remove(&twins[c.found]), 1);
        EXPECT_EQ(f.find(0xabcdef12u, -1), &twins[1 - c.found]);
    }
}

TEST(HashTable, RemoveByPointer)
{
    Table f(5);
    f.add_all(0, 5);
    // Removal goes by address, so an equal hash and key are not enough.
    Thing stranger{f.things[2].hash, 2}; // same key, different pointer
    EXPECT_EQ(f.t.remove(&stranger), 0);
    EXPECT_EQ(f.t.count, 5);
    EXPECT_EQ(f.t.remove(&f.things[2]), 1);
    EXPECT_EQ(f.t.count, 4);
    EXPECT_EQ(f.find(f.things[2].hash, 2), nullptr);
    EXPECT_EQ(f.t.remove(&f.things[2]), 0);
    EXPECT_EQ(f.t.count, 4);
    for (int i : {0, 1, 3, 4})
        EXPECT_EQ(f.find(f.things[i].hash, i), &f.things[i]);
}

TEST(HashTable, RemoveMissesAnItemWhoseHashChangedSinceItWasAdded)
{
    Table f(1);
    f.things[0].hash = 1;
    f.add_all(0, 1);
    // Removal hashes the item afresh and searches bucket 2, while the node still sits in bucket 1.
    // Restoring the hash below makes it reachable again.
    f.things[0].hash = 2; // now selects another bucket
    EXPECT_EQ(f.t.remove(&f.things[0]), 0);
    EXPECT_EQ(f.t.count, 1);
    f.things[0].hash = 1;
    EXPECT_EQ(f.t.remove(&f.things[0]), 1);
}

TEST(HashTable, LongChainIsReportedWithItsLengthAndStillAdded)
{
    LogCapture log;
    Table f(53);
    // 0x12345677 & 255 is 0x77, or 119. With 53 items the table stays at 256 buckets, so the
    // number in the message holds throughout.
    for (Thing& t : f.things)
        t.hash = 0x12345677u; // bucket 0x77
    f.add_all(0, 51);
    EXPECT_EQ(log.text(), "");
    // The 51st add found 50 nodes and was silent; this 52nd finds 51 and is reported. The message
    // gives the length before the new node joins.
    f.add_all(51, 52);
    EXPECT_EQ(log.text(), "Error in vorn_void_pointer_hash_table::add(), found 51 things in bucket 119.\n");
    log.clear();
    f.add_all(52, 53);
    EXPECT_EQ(log.text(), "Error in vorn_void_pointer_hash_table::add(), found 52 things in bucket 119.\n");
    EXPECT_EQ(f.t.count, 53);
    for (int i = 0; i < 53; i++)
        EXPECT_EQ(f.find(0x12345677u, i), &f.things[i]);
}

TEST(HashTable, ClearKeepsCapacity)
{
    Table f(300);
    f.things[0].hash = 0x400; // the first bucket, before and after growth
    f.add_all(0, 300);
    ASSERT_EQ(f.t.capacity, 1024);
    f.t.clear();
    EXPECT_EQ(f.t.count, 0);
    EXPECT_EQ(f.t.capacity, 1024);
    for (int b = 0; b < 1024; b++)
        ASSERT_EQ(f.t.buckets[b], nullptr);
    EXPECT_EQ(f.find(f.things[0].hash, 0), nullptr);
    f.add_all(0, 10);
    EXPECT_EQ(f.t.capacity, 1024);
    EXPECT_EQ(f.find(f.things[9].hash, 9), &f.things[9]);
}

TEST(HashTableContents, EmptyTableGivesNullItemsAndNoMessage)
{
    LogCapture log;
    Table f;
    vorn_void_pointer_hash_table_contents s;
    s.add(f.t);
    EXPECT_EQ(s.items, nullptr);
    EXPECT_EQ(s.count, 0);
    EXPECT_EQ(log.text(), "");
}

TEST(HashTableContents, SnapshotHoldsEveryItemInBucketOrder)
{
    for (int items : {1, 200}) {
        SCOPED_TRACE(items);
        Table f(items);
        f.add_all(0, items);
        vorn_void_pointer_hash_table_contents s;
        s.add(f.t);
        ASSERT_EQ(s.count, items);
        ASSERT_NE(s.items, nullptr);
        std::vector<void*> expected;
        for (int b = 0; b < f.t.capacity; b++)
            for (auto* n = f.t.buckets[b]; n; n = n->next)
                expected.push_back(n->item);
        EXPECT_EQ(std::vector<void*>(s.items, s.items + s.count), expected);
        // Independent of the table afterwards; a second fill replaces it.
        f.t.clear();
        EXPECT_EQ(s.items[0], expected[0]);
        f.add_all(0, 1);
        s.add(f.t);
        EXPECT_EQ(s.count, 1);
        EXPECT_EQ(s.items[0], &f.things[0]);
    }
}

TEST(HashTableContents, CountMismatchIsReported)
{
    LogCapture log;
    Table f(4);
    f.add_all(0, 4);
    // The snapshot takes its size from this field, so a wrong value shows how it copes with too
    // few or too many nodes.
    f.t.count = 5; // a broken cached count
    {
        vorn_void_pointer_hash_table_contents s;
        s.add(f.t);
        EXPECT_EQ(s.count, 5);
        EXPECT_EQ(s.items[4], nullptr); // the slot nothing filled is not garbage
    }
    EXPECT_EQ(log.text(),
        "Error in vorn_void_pointer_hash_table_contents::add(), found 4 things but cached table count was "
        "5.\n");
    log.clear();
    // Now four nodes meet three slots: the snapshot keeps three items, yet the message still
    // reports all four found.
    f.t.count = 3;
    {
        vorn_void_pointer_hash_table_contents s;
        s.add(f.t);
        EXPECT_EQ(s.count, 3);
    }
    EXPECT_EQ(log.text(),
        "Error in vorn_void_pointer_hash_table_contents::add(), found 4 things but cached table count was "
        "3.\n");
    f.t.count = 4;
}

// Heap failures: at construction the table is left without buckets and gets
// them at a later add; a failed expansion keeps the old buckets and still
// adds; a failed node leaves the table as it was. No item is ever lost.
TEST(HashTable, AllocationFailuresLoseNoItem)
{
    if (!qm_test::allocation_failures_possible())
        GTEST_SKIP() << "allocations cannot be made to fail under a sanitizer";
    using qm_test::AllocationFailures;
    LogCapture log;
    {
        SCOPED_TRACE("bucket array");
        // Built in place, so that the one refused allocation is its own.
        alignas(vorn_void_pointer_hash_table) unsigned char storage[sizeof(vorn_void_pointer_hash_table)];
        vorn_void_pointer_hash_table* t;
        {
            // The constructor does not throw when its bucket array is refused; it logs and leaves
            // buckets null, and find, remove and a snapshot must then all cope.
            AllocationFailures refuse(0, 1);
            t = new (storage) vorn_void_pointer_hash_table(thing_hash, key_hash, same_key);
            EXPECT_EQ(qm_test::allocations_refused(), 1);
        }
        EXPECT_EQ(t->buckets, nullptr);
        EXPECT_EQ(log.text(), "Error in vorn_void_pointer_hash_table(), initial table alloc failed.\n");
        Thing a{7, 1};
        EXPECT_EQ(t->find(&a), nullptr);
        EXPECT_EQ(t->remove(&a), 0);
        {
            vorn_void_pointer_hash_table_contents none;
            none.add(*t);
            EXPECT_EQ(none.count, 0);
            EXPECT_EQ(none.items, nullptr);
        }
        log.clear();
        {
            AllocationFailures refuse(0, 1);
            // With no buckets yet, add first asks for the array again. That request is refused, so
            // the constructor's message appears a second time and the item is not stored.
            EXPECT_EQ(t->add(&a), 0);
        }
        EXPECT_EQ(t->count, 0);
        EXPECT_EQ(log.text(), "Error in vorn_void_pointer_hash_table(), initial table alloc failed.\n");
        EXPECT_EQ(t->add(&a), 1);
        EXPECT_EQ(t->capacity, 256);
        EXPECT_EQ(t->find(&a), &a);
        // An object built by placement new needs its destructor called by hand, and its storage is
        // not freed.
        t->~vorn_void_pointer_hash_table();
    }
    {
        SCOPED_TRACE("expansion");
        log.clear();
        Table f(131);
        // 129 items are exactly enough for the next add to want a larger array.
        f.add_all(0, 129);
        {
            AllocationFailures refuse(0, 1); // the doubled bucket array
            EXPECT_EQ(f.t.add(&f.things[129]), 1);
            EXPECT_EQ(qm_test::allocations_refused(), 1);
        }
        EXPECT_EQ(log.text(),
            "Error in vorn_void_pointer_hash_table::expand_hash_table(), unable to allocate table of size "
            "512.  "
            "Using old table.\n");
        EXPECT_EQ(f.t.capacity, 256);
        EXPECT_EQ(f.t.mask, 255);
        EXPECT_EQ(f.t.count, 130);
        for (int i = 0; i < 130; i++)
            ASSERT_EQ(f.find(f.things[i].hash, i), &f.things[i]) << i;
        // The next add tries again, and succeeds.
        EXPECT_EQ(f.t.add(&f.things[130]), 1);
        EXPECT_EQ(f.t.capacity, 512);
        for (int i = 0; i < 131; i++)
            ASSERT_EQ(f.find(f.things[i].hash, i), &f.things[i]) << i;
    }
    {
        SCOPED_TRACE("node");
        log.clear();
        Table f(3);
        // Buckets exist and the table is far from half full, so the node is what the refused
        // allocation hits.
        f.add_all(0, 2);
        {
            AllocationFailures refuse(0, 1);
            EXPECT_EQ(f.t.add(&f.things[2]), 0);
        }
        EXPECT_EQ(log.text(), "Error in vorn_void_pointer_hash_table::add(), unable to allocate node.\n");
        EXPECT_EQ(f.t.count, 2);
        EXPECT_EQ(f.find(f.things[2].hash, 2), nullptr);
        EXPECT_EQ(f.find(f.things[0].hash, 0), &f.things[0]);
        EXPECT_EQ(f.find(f.things[1].hash, 1), &f.things[1]);
        EXPECT_EQ(f.t.add(&f.things[2]), 1);
        EXPECT_EQ(f.find(f.things[2].hash, 2), &f.things[2]);
    }
}

} // namespace
