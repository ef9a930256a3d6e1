/*
 * Keeps a contiguous pointer array that starts on slots inside the object and moves to the heap
 * when they run out. Comparing data with inline_slots tells whether there is an array to free, so
 * init() must have set data before any other call.
 */
#include "vorn_pointer_vector.h"

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "vorn_log.h"

void vorn_pointer_vector::init()
{
    data = inline_slots;
    capacity = VORN_POINTER_VECTOR_INLINE;
    count = 0;
}

void vorn_pointer_vector::dispose()
{
    if (data && data != inline_slots)
        free(data);
    init();
}

int vorn_pointer_vector::push_back(void* item)
{
    if (count >= capacity) {
        if (capacity > INT_MAX / 2 || (size_t)capacity * 2 > SIZE_MAX / sizeof(void*)) {
            vorn_log("Error in vorn_pointer_vector::push_back(), vector cannot grow any further.",
                VORN_LOG_CRITICAL, VORN_LOG_SRC_LIBRARY);
            return 0;
        }
        // The 65th item moves the list from 64 inline slots to 128 heap slots, the 129th to 256.
        int grown = capacity * 2;
        void** bigger = (void**)malloc((size_t)grown * sizeof(void*));
        if (!bigger) {
            vorn_log("Error in vorn_pointer_vector::push_back(), unable to grow vector; item not stored.",
                VORN_LOG_CRITICAL, VORN_LOG_SRC_LIBRARY);
            return 0;
        }
        if (count > 0)
            memcpy(bigger, data, (size_t)count * sizeof(void*));
        if (data != inline_slots)
            free(data);
        data = bigger;
        capacity = grown;
    }
    data[count] = item;
    count++;
    return 1;
}

void vorn_pointer_vector::remove_at(int index)
{
    if (index < 0 || index >= count)
        return;
    // Removing index 1 of 4 items moves 2 pointers; memmove is needed because the ranges overlap.
    int later = count - index - 1;
    if (later > 0)
        memmove(data + index, data + index + 1, (size_t)later * sizeof(void*));
    count--;
}
