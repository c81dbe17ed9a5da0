// The heap of a program that holds model-sized arrays for a while and lets
// them go. glibc: set_heap_for_large_arrays fixes the size from which a
// block is mapped from the system on its own (so a freed model array goes
// straight back, and the threshold no longer climbs after each free) and caps
// the per-thread arenas; return_free_heap is malloc_trim. Windows: the
// process heap already maps large blocks on their own; the first is nothing
// and the second compacts the heap (HeapCompact). Any thread; never fails.
// PageCountdown gives a large array's pages back as its readers finish
// with them, while the array itself lives on.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace kivoro::os {

// Blocks of at least this size are mapped on their own (glibc).
inline constexpr std::size_t kOwnMappingBytes = std::size_t{4} << 20;
// The most malloc arenas the program's threads share (glibc).
inline constexpr int kHeapArenas = 4;

// Once, at start, before the program's threads.
void set_heap_for_large_arrays();
// Gives the pages of freed blocks back to the system (after a model closes).
void return_free_heap();

// The system's page size in bytes.
std::size_t page_size();
// Gives the whole pages inside [data, data + bytes) back to the system while
// the block they belong to stays allocated: the caller owns that memory and
// never reads those bytes again (Linux reads them as zero, Windows leaves
// them unspecified). Pages only partly inside the range are kept.
void give_back_pages(void* data, std::size_t bytes);

// The pages wholly inside one array (the first and last may be shared with
// the heap's own records, so only those between count), each with how many
// byte ranges on it are still to be read. `hold` counts a range on its
// pages, `release` uncounts it, and give_back_read sends the pages whose
// count fell to zero back to the system (give_back_pages), a run of them a
// call: each call stops every thread of the process for a moment, so they
// are gathered. Holds come before any release, on one thread; releases on
// any threads at once, each range released once after it was held;
// give_back_read on one thread at a time. A page never held is kept.
class PageCountdown {
public:
    PageCountdown(void* data, std::size_t bytes);
    void hold(std::size_t begin, std::size_t end);
    void release(std::size_t begin, std::size_t end);
    void give_back_read();
    std::size_t pages_given_back() const { return given_back_; }

private:
    enum class PageState : uint8_t { Unheld, Held, GivenBack };
    std::byte* first_ = nullptr;  // the first whole page
    std::size_t base_ = 0;        // its offset in the array
    std::size_t pages_ = 0;
    std::size_t page_ = 0;
    std::unique_ptr<std::atomic<uint32_t>[]> holds_;
    std::unique_ptr<PageState[]> states_;  // the holder's, then give_back_read's
    std::size_t given_back_ = 0;
    // The whole pages [first, last) a byte range of the array touches.
    std::pair<std::size_t, std::size_t> pages_of(std::size_t begin, std::size_t end) const;
};

}  // namespace kivoro::os
