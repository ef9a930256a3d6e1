/*
 * Orders items in an implicit binary tree where the parent of position p is p / 2 and its children
 * are 2p and 2p + 1, so the first item in order is at position 1. Pushing lifts a new item toward
 * the root and popping sinks the last item from it, each along a single path. Equal items come out
 * in no promised order.
 */
#include "vorn_priority_queue.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "vorn_log.h"

void vorn_priority_queue::init(vorn_priority_compare compare_function)
{
    count = 0;
    compare = compare_function;
    capacity = VORN_PRIORITY_QUEUE_START;
    slots = (void**)malloc((size_t)(capacity + 2) * sizeof(void*));
    if (!slots) {
        capacity = 0;
        vorn_log("Error in vorn_priority_queue::init(), unable to allocate queue.", VORN_LOG_CRITICAL,
            VORN_LOG_SRC_LIBRARY);
    }
}

void vorn_priority_queue::reset(vorn_priority_compare compare_function)
{
    count = 0;
    compare = compare_function;
}

void vorn_priority_queue::dispose()
{
    if (slots)
        free(slots);
    slots = NULL;
    capacity = 0;
    count = 0;
}

int vorn_priority_queue::push(void* item)
{
    if (!item)
        return 1;
    int p = count + 1;
    // Capacity 254 takes 253 items; the 254th makes it 510. From capacity 0 the growth runs 2, 6,
    // 14.
    if (p >= capacity) {
        // capacity + 2 slots must stay countable in an int and a size_t.
        if (capacity > (INT_MAX - 4) / 2) {
            vorn_log("Error in vorn_priority_queue::push(), queue cannot grow any further.",
                VORN_LOG_CRITICAL, VORN_LOG_SRC_LIBRARY);
            return 0;
        }
        int grown = 2 * capacity + 2;
        void** bigger = (void**)malloc((size_t)(grown + 2) * sizeof(void*));
        if (!bigger) {
            vorn_log("Error in vorn_priority_queue::push(), unable to grow queue; item not stored.",
                VORN_LOG_CRITICAL, VORN_LOG_SRC_LIBRARY);
            return 0;
        }
        if (count > 0)
            memcpy(bigger + 1, slots + 1, (size_t)count * sizeof(void*));
        free(slots);
        slots = bigger;
        capacity = grown;
    }
    count = p;
    // Parents move down into the hole and the item is written once, where its parent does not come
    // after it.
    while (p > 1 && compare(item, slots[p / 2]) < 0) {
        slots[p] = slots[p / 2];
        p /= 2;
    }
    slots[p] = item;
    return 1;
}

void* vorn_priority_queue::pop()
{
    if (count <= 0)
        return NULL;
    void* result = slots[1];
    void* item = slots[count];
    int n = count - 1; // items left once the last one is placed
    int p = 1;
    for (;;) {
        int child = 2 * p;
        if (child > n)
            break;
        // The child that comes out first must move up, or it would end below its sibling; at child
        // == n there is no sibling to compare.
        if (child + 1 <= n && compare(slots[child], slots[child + 1]) > 0)
            child++;
        if (compare(slots[child], item) >= 0)
            break;
        slots[p] = slots[child];
        p = child;
    }
    slots[p] = item;
    count = n;
    return result;
}
