#pragma once
// Heap allocations made by the calling thread, counted by the allocation
// functions that alloc_counter.cpp puts in front of the C library's. Other
// threads (the in-process driver's) count for themselves and never disturb
// this count.

#include <cstdint>

std::uint64_t ThreadAllocations();

// Whether the count sees malloc and operator new on this thread: a count that
// sees nothing would report every path as free of allocations.
bool AllocationCounterWorks();
