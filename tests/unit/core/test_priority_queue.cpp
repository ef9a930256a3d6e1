#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "qm_alloc_fail.h"
#include "qm_test.h"
#include "vorn_priority_queue.h"

namespace {

int by_name(const void* a, const void* b)
{
    return strcmp((const char*)a, (const char*)b);
}

// Items are pointers to {key, serial}: the key orders them, the serial tells
// equal keys apart.
struct Item {
    int key;
    int serial;
};

int by_key(const void* a, const void* b)
{
    int x = ((const Item*)a)->key, y = ((const Item*)b)->key;
    return x < y ? -1 : x > y ? 1 : 0;
}

struct Queue {
    vorn_priority_queue q;
    explicit Queue(vorn_priority_compare c) { q.init(c); }
    ~Queue() { q.dispose(); }

    bool heap_ordered() const
    {
        for (int p = 2; p <= q.count; p++)
            if (q.compare(q.slots[p], q.slots[p / 2]) < 0)
                return false;
        return true;
    }
};

TEST(PriorityQueue, StartsWithRoomFor253)
{
    Queue f(by_name);
    EXPECT_EQ(f.q.count, 0);
    EXPECT_EQ(f.q.capacity, 254);
    EXPECT_NE(f.q.slots, nullptr);
    EXPECT_EQ(f.q.pop(), nullptr);
}

TEST(PriorityQueue, NamesComeOutInByteOrder)
{
    Queue f(by_name);
    char b[] = "b", a[] = "a", c[] = "c";
    for (char* s : {b, a, c})
        EXPECT_EQ(f.q.push(s), 1);
    EXPECT_EQ(f.q.pop(), a);
    EXPECT_EQ(f.q.pop(), b);
    EXPECT_EQ(f.q.pop(), c);
    EXPECT_EQ(f.q.pop(), nullptr);
    EXPECT_EQ(f.q.count, 0);
}

TEST(PriorityQueue, NullIsIgnored)
{
    Queue f(by_name);
    char a[] = "a";
    f.q.push(a);
    EXPECT_EQ(f.q.push(NULL), 1);
    EXPECT_EQ(f.q.count, 1);
    EXPECT_EQ(f.q.pop(), a);
    EXPECT_EQ(f.q.pop(), nullptr);
}

TEST(PriorityQueue, GrowthRuns254To510To1022)
{
    struct Step {
        int items;
        int capacity;
    } steps[] = {{253, 254}, {254, 510}, {509, 510}, {510, 1022}, {1021, 1022}, {1022, 2046}, {1100, 2046}};
    std::vector<Item> items(1100);
    std::mt19937 rng(7);
    for (int i = 0; i < (int)items.size(); i++)
        items[i] = {(int)(rng() % 400), i};
    Queue f(by_key);
    int pushed = 0;
    for (const Step& s : steps) {
        while (pushed < s.items)
            ASSERT_EQ(f.q.push(&items[pushed++]), 1);
        EXPECT_EQ(f.q.capacity, s.capacity) << s.items;
        EXPECT_LT(f.q.count, f.q.capacity);
        EXPECT_TRUE(f.heap_ordered());
    }
    std::vector<int> keys;
    while (void* p = f.q.pop()) {
        keys.push_back(((Item*)p)->key);
        if (keys.size() % 97 == 0) {
            ASSERT_TRUE(f.heap_ordered());
        }
    }
    ASSERT_EQ(keys.size(), items.size());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

TEST(PriorityQueue, ThreeHundredItemsGrowOnceAndPopAscending)
{
    std::vector<Item> items(300);
    for (int i = 0; i < 300; i++)
        items[i] = {(i * 7919) % 300, i};
    Queue f(by_key);
    for (Item& it : items)
        f.q.push(&it);
    EXPECT_EQ(f.q.capacity, 510);
    for (int k = 0; k < 300; k++) {
        Item* p = (Item*)f.q.pop();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->key, k);
    }
    EXPECT_EQ(f.q.pop(), nullptr);
}

// Ties: the sift-up stops at an equal parent, and the sift-down prefers the
// left child on a tie and stops at a child that is not smaller. Worked out
// by hand for keys pushed as 1a 1b 1c 0d: the heap is then
// [0d, 1a, 1c, 1b]. Pop 0d: 1b moves to the root and stays (1a is not
// smaller), giving [1b, 1a, 1c]; pop 1b: 1c moves up and stays, [1c, 1a];
// then 1c, then 1a. Not the insertion order.
TEST(PriorityQueue, EqualKeysFollowTheSiftRules)
{
    Item items[] = {{1, 0}, {1, 1}, {1, 2}, {0, 3}};
    Queue f(by_key);
    for (Item& it : items)
        f.q.push(&it);
    ASSERT_TRUE(f.heap_ordered());
    EXPECT_EQ(((Item*)f.q.slots[1])->serial, 3);
    EXPECT_EQ(((Item*)f.q.slots[2])->serial, 0);
    EXPECT_EQ(((Item*)f.q.slots[3])->serial, 2);
    EXPECT_EQ(((Item*)f.q.slots[4])->serial, 1);
    std::vector<int> order;
    while (void* p = f.q.pop())
        order.push_back(((Item*)p)->serial);
    EXPECT_EQ(order, (std::vector<int>{3, 1, 2, 0}));
}

TEST(PriorityQueue, ResetKeepsStorageAndTakesNewOrder)
{
    char a[] = "a", b[] = "b", c[] = "c";
    Queue f(by_name);
    f.q.push(b);
    f.q.push(a);
    void** storage = f.q.slots;
    f.q.reset([](const void* x, const void* y) { return -strcmp((const char*)x, (const char*)y); });
    EXPECT_EQ(f.q.count, 0);
    EXPECT_EQ(f.q.slots, storage);
    EXPECT_EQ(f.q.capacity, 254);
    for (char* s : {a, c, b})
        f.q.push(s);
    EXPECT_EQ(f.q.pop(), c);
    EXPECT_EQ(f.q.pop(), b);
    EXPECT_EQ(f.q.pop(), a);
}

TEST(PriorityQueue, DisposeTwiceIsHarmlessAndAPushAfterItWorks)
{
    vorn_priority_queue q;
    q.init(by_name);
    char a[] = "a", b[] = "b";
    q.push(a);
    q.dispose();
    q.dispose();
    EXPECT_EQ(q.slots, nullptr);
    EXPECT_EQ(q.pop(), nullptr);
    EXPECT_EQ(q.push(b), 1);
    EXPECT_EQ(q.push(a), 1);
    EXPECT_EQ(q.pop(), a);
    EXPECT_EQ(q.pop(), b);
    q.dispose();
}

// The sift-down takes the left child when the two children are equal: keys
// pushed as 0a 1b 1c 2d make the heap [0a, 1b, 1c, 2d]; popping 0a moves 2d
// to the root, which sinks below the left 1b, so 1b comes out before 1c.
TEST(PriorityQueue, SiftDownPrefersTheLeftOfTwoEqualChildren)
{
    Item items[] = {{0, 0}, {1, 1}, {1, 2}, {2, 3}};
    Queue f(by_key);
    for (Item& it : items)
        f.q.push(&it);
    std::vector<int> order;
    while (void* p = f.q.pop())
        order.push_back(((Item*)p)->serial);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

// A growth that cannot get memory stores nothing and keeps every item; the
// queue still pops them all in order, and a later push grows as usual.
TEST(PriorityQueue, FailedGrowthKeepsEveryItem)
{
    if (!qm_test::allocation_failures_possible())
        GTEST_SKIP() << "allocations cannot be made to fail under a sanitizer";
    qm_test::LogCapture log;
    std::vector<Item> items(300);
    for (int i = 0; i < 300; i++)
        items[i] = {(i * 7919) % 300, i};
    Queue f(by_key);
    for (int i = 0; i < 253; i++)
        ASSERT_EQ(f.q.push(&items[i]), 1);
    {
        qm_test::AllocationFailures refuse(0, 1);
        EXPECT_EQ(f.q.push(&items[253]), 0);
    }
    EXPECT_EQ(log.text(), "Error in vorn_priority_queue::push(), unable to grow queue; item not stored.\n");
    EXPECT_EQ(f.q.count, 253);
    EXPECT_EQ(f.q.capacity, 254);
    EXPECT_TRUE(f.heap_ordered());
    for (int i = 253; i < 300; i++)
        ASSERT_EQ(f.q.push(&items[i]), 1);
    EXPECT_EQ(f.q.capacity, 510);
    std::vector<int> keys;
    while (void* p = f.q.pop())
        keys.push_back(((Item*)p)->key);
    std::vector<int> expected(300);
    for (int i = 0; i < 300; i++)
        expected[i] = i;
    EXPECT_EQ(keys, expected);

    // Without its first array the queue says so, and its first push gets
    // one.
    log.clear();
    vorn_priority_queue empty;
    {
        qm_test::AllocationFailures refuse(0, 1);
        empty.init(by_key);
    }
    EXPECT_EQ(log.text(), "Error in vorn_priority_queue::init(), unable to allocate queue.\n");
    EXPECT_EQ(empty.slots, nullptr);
    EXPECT_EQ(empty.pop(), nullptr);
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(empty.push(&items[i]), 1);
    keys.clear();
    while (void* p = empty.pop())
        keys.push_back(((Item*)p)->key);
    std::vector<int> first_ten;
    for (int i = 0; i < 10; i++)
        first_ten.push_back(items[i].key);
    std::sort(first_ten.begin(), first_ten.end());
    EXPECT_EQ(keys, first_ten);
    empty.dispose();
}

} // namespace
