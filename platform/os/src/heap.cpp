#include "kivoro/os/heap.hpp"

#ifdef _WIN32
#include <windows.h>
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kivoro::os {

void set_heap_for_large_arrays() {
#if !defined(_WIN32) && defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingBytes));
    mallopt(M_ARENA_MAX, kHeapArenas);
#endif
}

void return_free_heap() {
#ifdef _WIN32
    HeapCompact(GetProcessHeap(), 0);
#elif defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace kivoro::os
