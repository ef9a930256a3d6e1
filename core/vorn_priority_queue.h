// vorn_priority_queue: a binary min-heap of untyped pointers ordered by a
// caller's comparison function. Push everything, then pop in order.
//
// The queue never owns its items. Items sit at positions 1 .. count of
// `slots` (position 0 is unused); for every position p from 2 to count,
// compare(slots[p], slots[p / 2]) is not negative.
#ifndef VORN_PRIORITY_QUEUE_H
#define VORN_PRIORITY_QUEUE_H

enum { VORN_PRIORITY_QUEUE_START = 254 };

// Negative when `a` must come out before `b`.
typedef int (*vorn_priority_compare)(const void* a, const void* b);

struct vorn_priority_queue {
    void** slots; // heap array of capacity + 2 pointers, or NULL
    int capacity; // 254 after init; count stays below it
    int count;    // number of items
    vorn_priority_compare compare;

    // Empty queue with room for 253 items in one array of 256 pointers. When
    // that array cannot be had (logged), slots is NULL and capacity 0; the
    // first push then tries again.
    void init(vorn_priority_compare compare_function);

    // Forget every item and take a new comparison function; storage stays.
    void reset(vorn_priority_compare compare_function);

    // Free the array and leave the queue empty with no storage, so a second
    // dispose() is harmless (and a later push starts a small new array).
    void dispose();

    // Add `item`; NULL is ignored (returns 1). Growth runs 254, 510, 1022,
    // ... 1 when stored; 0 only when memory for growth cannot be had,
    // logged, with the queue left as it was.
    int push(void* item);

    // Remove and return the first item in compare order; NULL when empty.
    void* pop();
};

#endif
