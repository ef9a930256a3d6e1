// vorn_pointer_vector: a growable array of untyped pointers whose first 64
// slots live inside the object, so that short lists need no heap memory.
//
// The vector never owns the items it points to. Callers read `data` and
// `count` directly. Because `data` may point into the object itself, a vector
// is never copied or moved by value (copying is refused by the compiler).
#ifndef VORN_POINTER_VECTOR_H
#define VORN_POINTER_VECTOR_H

enum { VORN_POINTER_VECTOR_INLINE = 64 };

struct vorn_pointer_vector {
    void* inline_slots[VORN_POINTER_VECTOR_INLINE]; // the first storage
    void** data;                                    // inline_slots until the first growth, then a heap array
    int capacity;                                   // number of slots in data
    int count;                                      // items at positions 0 .. count-1 of data

    vorn_pointer_vector() = default;
    vorn_pointer_vector(const vorn_pointer_vector&) = delete;
    vorn_pointer_vector& operator=(const vorn_pointer_vector&) = delete;

    // Empty vector on its inline slots (capacity 64). Call before first use;
    // on a vector that grew, call dispose() first or its array leaks.
    void init();

    // Free the heap array, if any, and leave the vector empty on its inline
    // slots again, so a second dispose() is harmless. The items are untouched.
    void dispose();

    // Append `item` (NULL is stored like any other value). Growth doubles
    // the capacity. 1 when stored; 0 only when memory for growth cannot be
    // had, logged, with the vector and all its items left as they were.
    int push_back(void* item);

    // Remove the item at `index`, moving the later items down by one. An
    // index below 0 or not below count changes nothing.
    void remove_at(int index);
};

#endif
