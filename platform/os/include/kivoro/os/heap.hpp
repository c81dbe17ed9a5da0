// The heap of a program that holds model-sized arrays for a while and lets
// them go. glibc: set_heap_for_large_arrays fixes the size from which a
// block is mapped from the system on its own (so a freed model array goes
// straight back, and the threshold no longer climbs after each free) and caps
// the per-thread arenas; return_free_heap is malloc_trim. Windows: the
// process heap already maps large blocks on their own; the first is nothing
// and the second compacts the heap (HeapCompact). Any thread; never fails.
#pragma once

#include <cstddef>

namespace kivoro::os {

// Blocks of at least this size are mapped on their own (glibc).
inline constexpr std::size_t kOwnMappingBytes = std::size_t{4} << 20;
// The most malloc arenas the program's threads share (glibc).
inline constexpr int kHeapArenas = 4;

// Once, at start, before the program's threads.
void set_heap_for_large_arrays();
// Gives the pages of freed blocks back to the system (after a model closes).
void return_free_heap();

}  // namespace kivoro::os
