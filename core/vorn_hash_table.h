// Seeded 32-bit string and byte hashes, and vorn_void_pointer_hash_table: a
// chained hash table of untyped item pointers whose hashing and matching are
// supplied by the caller.
//
// The table owns its bucket array and its nodes; it never owns, frees or
// looks inside the items. The caller's functions must agree: an item that
// equals a key must have item_hash(item) == key_hash(key), or find() misses
// it. A table has no lock: callers that share one between threads serialise
// every operation on it. The hash functions keep no state.
#ifndef VORN_HASH_TABLE_H
#define VORN_HASH_TABLE_H

#include <stdint.h>

// Hash of a NUL-terminated string (not NULL); its length is mixed in.
uint32_t vorn_hash_string(const char* text);
// Hash of `length` bytes at `data` (0 or more; data may be NULL for 0).
uint32_t vorn_hash_bytes(const void* data, int length);

typedef int (*vorn_hash_item_function)(const void* item);
typedef int (*vorn_hash_key_function)(const void* key);
typedef int (*vorn_hash_equals_function)(const void* item, const void* key);

enum {
    VORN_HASH_TABLE_START = 256,    // buckets of a new table
    VORN_HASH_TABLE_LONG_CHAIN = 50 // a chain longer than this is reported
};

struct vorn_void_pointer_hash_node {
    void* item;
    vorn_void_pointer_hash_node* next;
    uint32_t hash; // item_hash(item) as returned, before masking
};

class vorn_void_pointer_hash_table {
public:
    vorn_hash_item_function item_hash;
    vorn_hash_key_function key_hash;
    vorn_hash_equals_function equals;
    vorn_void_pointer_hash_node** buckets; // capacity chain heads; NULL if never allocated
    int capacity;                          // a power of two, 256 at first
    int mask;                              // capacity - 1
    int count;                             // nodes in the table

    // Empty table of 256 buckets. When the bucket array cannot be had the
    // failure is logged and the table stays usable: find() and remove()
    // find nothing and add() tries to get the array again.
    vorn_void_pointer_hash_table(vorn_hash_item_function item_hash_function,
        vorn_hash_key_function key_hash_function, vorn_hash_equals_function equals_function);
    // Frees the nodes and the bucket array; the items are untouched.
    ~vorn_void_pointer_hash_table();
    vorn_void_pointer_hash_table(const vorn_void_pointer_hash_table&) = delete;
    vorn_void_pointer_hash_table& operator=(const vorn_void_pointer_hash_table&) = delete;

    // Insert `item` at the head of its chain, doubling the table first when
    // it holds more than half as many items as buckets. Items are compared
    // by pointer only: the same pointer twice is refused (logged), two items
    // with equal keys are both kept. 1 when added; 0 for a duplicate or when
    // no memory could be had for the node (logged; the table is unchanged).
    int add(void* item);

    // The first item of the key's chain that equals `key`, or NULL. Among
    // items matching one key the one added last is found, except that each
    // expansion reverses the order of nodes sharing a bucket.
    void* find(const void* key) const;

    // Unlink the node holding this very pointer (its bucket is computed from
    // the item as it is now). 1 when removed, 0 when not found.
    int remove(void* item);

    // Delete every node; the bucket array and its capacity stay.
    void clear();

    // Double the bucket array, moving every node by its stored hash. When
    // the new array cannot be had the old one stays in use (logged).
    void expand_hash_table();
};

// A snapshot: the item pointers of a table copied into an array, in bucket
// order and chain order. Independent of the table once filled.
class vorn_void_pointer_hash_table_contents {
public:
    void** items; // heap array of count pointers, or NULL
    int count;

    vorn_void_pointer_hash_table_contents();
    ~vorn_void_pointer_hash_table_contents();
    vorn_void_pointer_hash_table_contents(const vorn_void_pointer_hash_table_contents&) = delete;
    vorn_void_pointer_hash_table_contents& operator=(const vorn_void_pointer_hash_table_contents&) = delete;

    // Replace the snapshot with the table's items. When the slots cannot be
    // allocated (logged) the snapshot is left empty: items NULL, count 0.
    void add(const vorn_void_pointer_hash_table& table);
};

#endif
