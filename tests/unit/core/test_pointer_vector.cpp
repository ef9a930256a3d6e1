/*
 * Exercises a growable array of pointers that starts on 64 slots inside the object and moves to
 * the heap when they are full. The tests follow its count, capacity and data pointer through
 * pushes, removals, disposal and a refused allocation. Small numbers cast to pointers serve as
 * items, so a lost or misplaced one shows by its value.
 */
#include <gtest/gtest.h>

#include <stdint.h>

#include "qm_alloc_fail.h"
#include "qm_test.h"
#include "vorn_pointer_vector.h"

namespace {

// The result is just a number in pointer form and must not be dereferenced.
void* tag(intptr_t n)
{
    return (void*)n;
}

struct Vector {
    vorn_pointer_vector v;
    Vector() { v.init(); }
    ~Vector() { v.dispose(); }
    // Numbers start at 1 on each call, whatever is already stored. A failed ASSERT leaves this
    // helper but not the test that called it.
    void fill(int n)
    {
        for (int i = 1; i <= n; i++)
            ASSERT_EQ(v.push_back(tag(i)), 1);
    }
    // Push 1, 2, ... on from the current count up to n items.
    void fill_to(int n)
    {
        for (int i = v.count + 1; i <= n; i++)
            ASSERT_EQ(v.push_back(tag(i)), 1);
    }
};

TEST(PointerVector, StartsEmptyOnInlineSlots)
{
    Vector f;
    EXPECT_EQ(f.v.count, 0);
    EXPECT_EQ(f.v.capacity, 64);
    EXPECT_EQ(f.v.data, f.v.inline_slots);
}

TEST(PointerVector, GrowthDoublesAndKeepsOrder)
{
    Vector f;
    f.fill(64);
    EXPECT_EQ(f.v.data, f.v.inline_slots);
    EXPECT_EQ(f.v.capacity, 64);
    // fill starts over at 1, so item 65 equals item 1, which the check of data[64] expects.
    f.fill(1); // the 65th item
    EXPECT_NE(f.v.data, f.v.inline_slots);
    EXPECT_EQ(f.v.capacity, 128);
    EXPECT_EQ(f.v.count, 65);
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(f.v.data[i], tag(i + 1)) << i;
    EXPECT_EQ(f.v.data[64], tag(1));

    // Capacity changes on the push that finds the array full: 128 items still fit in 128, and the
    // next one doubles it to 256.
    struct Step {
        int items;
        int capacity;
    } steps[] = {{128, 128}, {129, 256}, {256, 256}, {257, 512}, {1025, 2048}};
    // One vector goes through all the steps, so the item counts must rise. Its items are numbered
    // from 0.
    Vector g;
    for (const Step& s : steps) {
        while (g.v.count < s.items)
            ASSERT_EQ(g.v.push_back(tag(g.v.count)), 1);
        EXPECT_EQ(g.v.capacity, s.capacity) << s.items;
    }
    for (int i = 0; i < g.v.count; i++)
        ASSERT_EQ(g.v.data[i], tag(i));
}

TEST(PointerVector, NullIsStoredLikeAnyValue)
{
    Vector f;
    EXPECT_EQ(f.v.push_back(NULL), 1);
    EXPECT_EQ(f.v.push_back(tag(7)), 1);
    ASSERT_EQ(f.v.count, 2);
    EXPECT_EQ(f.v.data[0], nullptr);
    EXPECT_EQ(f.v.data[1], tag(7));
}

TEST(PointerVector, RemoveAt)
{
    // Index 3 equals the count and is already out of range. Such indexes, negative ones included,
    // change nothing.
    struct Case {
        int index;
        std::vector<intptr_t> left;
    } cases[] = {
        {0, {2, 3}},
        {1, {1, 3}},
        {2, {1, 2}},
        {3, {1, 2, 3}},
        {-1, {1, 2, 3}},
        {1000, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        Vector f;
        f.fill(3);
        f.v.remove_at(c.index);
        ASSERT_EQ(f.v.count, (int)c.left.size());
        for (size_t i = 0; i < c.left.size(); i++)
            EXPECT_EQ(f.v.data[i], tag(c.left[i]));
    }
}

TEST(PointerVector, RemoveAtAfterGrowthMovesTheTail)
{
    Vector f;
    f.fill(200);
    // Index 100 holds 101, so the neighbours 100 and 102 must meet there.
    f.v.remove_at(100);
    ASSERT_EQ(f.v.count, 199);
    EXPECT_EQ(f.v.data[99], tag(100));
    EXPECT_EQ(f.v.data[100], tag(102));
    EXPECT_EQ(f.v.data[198], tag(200));
}

// Under the sanitizer build a double free or a free of the inline slots is
// reported; here both must be quiet.
TEST(PointerVector, DisposeIsSafeTwiceAndLeavesAUsableEmptyVector)
{
    // Up to 64 items stay inline and own no heap block; 65 and 500 do.
    for (int items : {0, 10, 64, 65, 500}) {
        SCOPED_TRACE(items);
        vorn_pointer_vector v;
        v.init();
        for (int i = 0; i < items; i++)
            v.push_back(tag(i));
        v.dispose();
        EXPECT_EQ(v.count, 0);
        EXPECT_EQ(v.data, v.inline_slots);
        v.dispose();
        // No init in between: dispose alone must leave the vector ready for use.
        v.push_back(tag(5));
        EXPECT_EQ(v.count, 1);
        EXPECT_EQ(v.data[0], tag(5));
        v.dispose();
    }
}

// A growth that cannot get memory stores nothing, keeps every item where it
// was and says so; the next push grows as usual.
TEST(PointerVector, FailedGrowthKeepsEveryItem)
{
    if (!qm_test::allocation_failures_possible())
        GTEST_SKIP() << "allocations cannot be made to fail under a sanitizer";
    qm_test::LogCapture log;
    Vector f;
    // Both counts equal the capacity, so the next push has to grow: first from the inline slots to
    // the heap, then from one heap block to a larger one.
    struct Step {
        int items; // held before the failing push
        bool inline_before;
    } steps[] = {{64, true}, {128, false}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.items);
        f.fill_to(s.items);
        void** before = f.v.data;
        log.clear();
        {
            // The inner block limits the refusal to this single push, so the later ones can grow
            // again.
            qm_test::AllocationFailures refuse(0, 1);
            EXPECT_EQ(f.v.push_back(tag(-1)), 0);
        }
        EXPECT_EQ(log.text(),
            "Error in vorn_pointer_vector::push_back(), unable to grow vector; item not stored.\n");
        EXPECT_EQ(f.v.count, s.items);
        EXPECT_EQ(f.v.capacity, s.items);
        EXPECT_EQ(f.v.data, before);
        EXPECT_EQ(f.v.data == f.v.inline_slots, s.inline_before);
        for (int i = 0; i < s.items; i++)
            ASSERT_EQ(f.v.data[i], tag(i + 1)) << i;
    }
    f.fill_to(129);
    EXPECT_EQ(f.v.capacity, 256);
    for (int i = 0; i < 129; i++)
        ASSERT_EQ(f.v.data[i], tag(i + 1)) << i;
}

} // namespace
