// Makes chosen heap allocations fail, for the paths that handle a NULL from
// malloc or calloc. Linking a test against these functions replaces the
// process's malloc and calloc with forwarders to the C library's own, which
// refuse the armed calls. Under a sanitizer, which keeps its own heap, the
// replacement is left out and failures cannot be made.
#ifndef QM_ALLOC_FAIL_H
#define QM_ALLOC_FAIL_H

namespace qm_test {

// False when allocations cannot be made to fail in this build.
bool allocation_failures_possible();

// Let `skip` allocations through, then refuse the next `count` ones; every
// malloc and calloc of the process counts. Not for tests with threads that
// allocate meanwhile. A later call replaces the plan; fail_allocations(0, 0)
// ends it.
void fail_allocations(int skip, int count);

// Allocations refused since the last fail_allocations().
int allocations_refused();

// Refuses allocations for its own life as fail_allocations() says.
class AllocationFailures {
public:
    AllocationFailures(int skip, int count) { fail_allocations(skip, count); }
    ~AllocationFailures() { fail_allocations(0, 0); }
    AllocationFailures(const AllocationFailures&) = delete;
    AllocationFailures& operator=(const AllocationFailures&) = delete;
};

} // namespace qm_test

#endif
