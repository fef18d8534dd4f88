// Every allocation function of the C library, counted per thread and handed
// on to the C library's own implementation. operator new allocates through
// malloc, so it is counted too. Linked into a benchmark program, these
// definitions take the place of the C library's for the whole process.

#include "bench/alloc_counter.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);
}

namespace {
thread_local std::uint64_t allocations = 0;
}

std::uint64_t ThreadAllocations() { return allocations; }

bool AllocationCounterWorks() {
    const std::uint64_t before = allocations;
    void* volatile block = std::malloc(32);
    std::free(block);
    char* volatile array = new char[32];
    delete[] array;
    return allocations == before + 2;
}

extern "C" {

void* malloc(std::size_t size) {
    ++allocations;
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
    ++allocations;
    return __libc_calloc(count, size);
}

void* realloc(void* block, std::size_t size) {
    ++allocations;
    return __libc_realloc(block, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
    ++allocations;
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
    ++allocations;
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** result, std::size_t alignment, std::size_t size) {
    ++allocations;
    void* block = __libc_memalign(alignment, size);
    if (block == nullptr) return ENOMEM;
    *result = block;
    return 0;
}

void free(void* block) { __libc_free(block); }

}  // extern "C"
