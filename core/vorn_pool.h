// Typed object pools, and the pooled list record extra_desc.
//
// A pool carves large chunks from malloc into objects of one size and keeps
// released objects on a free list (last in, first out); objects never go
// back to malloc and chunks live until the process ends. Objects are sized
// in whole pointers and lie a multiple of a pointer's size apart, so each
// free object's first word can hold the free-list link. No locks: a pool and
// the process-wide totals are used by one thread at a time.
#ifndef VORN_POOL_H
#define VORN_POOL_H

struct vorn_bulk_pool {
    void* free_list;       // first free object, NULL when empty
    const char* type_name; // the record type's name, for messages
    int chunk_bytes;       // bytes asked for per chunk
    int object_size;       // bytes of one object, before rounding
};

// A new chunk of objects of `object_size` bytes (rounded up to whole
// pointers, at least one pointer), as many as fit in `chunk_bytes` (at least
// one), linked through their first words into a NULL-terminated free list.
// Never NULL: when the chunk cannot be had a single object is tried, and
// when even that fails the process ends with exit code 1 (all logged).
void* vorn_bulk_allocate(int object_size, const char* type_name, int chunk_bytes);

// Give an empty pool a new chunk. A pool that still has free objects is
// left as it is.
void vorn_bulk_pool_refill(vorn_bulk_pool* pool);

// Take an object from the pool (refilling it when empty), cleared to zero
// bytes throughout. Never NULL.
void* vorn_bulk_pool_take(vorn_bulk_pool* pool);

// Put an object back on the pool's free list. The caller has released
// whatever the object owned.
void vorn_bulk_pool_give(vorn_bulk_pool* pool, void* object);

// Bytes and chunks obtained so far by vorn_bulk_allocate, into whichever
// pointers are non-NULL.
void vorn_bulk_allocate_stats(int* total_bytes, int* chunk_count);

// The library's general-purpose list record: a few numbers and up to three
// owned texts. A list is a pointer to its first record (NULL when empty); a
// list owns its records and a record owns its texts. Records come from
// extra_desc_pool, never from malloc one by one.
struct extra_desc {
    int e_values[4]; // the record's numbers; the pool's link while free
    char* s_text;    // short text; the item of a plain string list; a name
    char* l_text;    // long text, may span lines
    char* a_text;    // another short text
    extra_desc* next;
};

// The pool of extra_desc records (constant-initialised, usable during
// static initialisation; never cleaned up).
extern vorn_bulk_pool extra_desc_pool;

// A record from the pool with every field cleared. Never NULL.
extra_desc* alloc_extra_desc();

// Free the record's texts and return it to the pool; `next` is not
// followed. NULL is ignored, and so is a record that was already returned
// and not allocated again (logged), so the pool's free list stays sound.
void free_extra_desc(extra_desc* record);

// Free every record of *list from the head on and leave *list NULL.
void free_extra_desc_list(extra_desc** list);

// Make *destination a deep copy of `source` (same order, numbers copied,
// texts duplicated) and free what *destination held before. `source` may be
// *destination itself or a part of it. Returns the new head.
extra_desc* copy_extra_desc_list(extra_desc** destination, const extra_desc* source);

// Hang `record` (and whatever follows it) behind the last record of *list,
// or make it the head of an empty list. A NULL `list` does nothing.
void append_extra_desc(extra_desc** list, extra_desc* record);

#endif
