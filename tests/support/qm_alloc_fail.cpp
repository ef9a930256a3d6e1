/*
 * Puts one shared countdown in front of malloc and calloc: each call asks it whether to return
 * NULL and otherwise goes on to the C library's allocator. The test-facing functions only set or
 * read the plain, unlocked counters.
 */
#include "qm_alloc_fail.h"

#include <stddef.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QM_ALLOC_FAIL_POSSIBLE 0
#else
#define QM_ALLOC_FAIL_POSSIBLE 1
#endif

namespace {

// The plan; set by the test's own thread while nothing else allocates.
int let_through = 0;
int to_refuse = 0;
int refused = 0;

#if QM_ALLOC_FAIL_POSSIBLE
bool refuse_this_one()
{
    if (to_refuse <= 0)
        return false;
    // With fail_allocations(2, 1), two calls pass, the third gets NULL and later ones pass again.
    if (let_through > 0) {
        let_through--;
        return false;
    }
    to_refuse--;
    refused++;
    return true;
}
#endif

} // namespace

#if QM_ALLOC_FAIL_POSSIBLE
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);

extern "C" void* malloc(size_t size)
{
    return refuse_this_one() ? NULL : __libc_malloc(size);
}

extern "C" void* calloc(size_t count, size_t size)
{
    return refuse_this_one() ? NULL : __libc_calloc(count, size);
}
#endif

namespace qm_test {

bool allocation_failures_possible()
{
    return QM_ALLOC_FAIL_POSSIBLE;
}

void fail_allocations(int skip, int count)
{
    // Zero disarms the hook while the other counters change.
    to_refuse = 0;
    let_through = skip;
    refused = 0;
    to_refuse = count;
}

int allocations_refused()
{
    return refused;
}

} // namespace qm_test
