/*
 * Tunes the process heap for large arrays and returns memory to the system, either from freed
 * blocks or from the inside of a live array. PageCountdown keeps an atomic count of unread ranges
 * for each whole page of an array; hold and release turn a byte range into page indexes through
 * pages_of. give_back_read then scans the counts and passes runs of finished pages to
 * give_back_pages. The holder must hand over to the releasing threads only after its last hold.
 */
#include "kivoro/os/heap.hpp"

#include <algorithm>
#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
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

std::size_t page_size() {
#ifdef _WIN32
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
#else
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
#endif
}

void give_back_pages(void* data, std::size_t bytes) {
    const std::size_t page = page_size();
    const auto at = reinterpret_cast<std::uintptr_t>(data);
    // The start is rounded up and the end down, so bytes outside the range are never dropped. With
    // 4096-byte pages, address 4112 and 12288 bytes give 8192 to 16384: two pages, not three.
    const std::uintptr_t from = (at + page - 1) / page * page, to = (at + bytes) / page * page;
    if (to <= from) return;
    void* first = reinterpret_cast<void*>(from);
#ifdef _WIN32
    // The contents may go; unlocking pages that were never locked takes them out of the working set.
    (void)VirtualAlloc(first, to - from, MEM_RESET, PAGE_READWRITE);
    (void)VirtualUnlock(first, to - from);
#else
    (void)madvise(first, to - from, MADV_DONTNEED);
#endif
}

PageCountdown::PageCountdown(void* data, std::size_t bytes) : page_(page_size()) {
    const auto at = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t from = (at + page_ - 1) / page_ * page_, to = (at + bytes) / page_ * page_;
    // Returning here leaves pages_ at 0, which makes pages_of empty and hold, release and
    // give_back_read do nothing.
    if (data == nullptr || to <= from) return;
    first_ = reinterpret_cast<std::byte*>(from);
    base_ = from - at;
    pages_ = (to - from) / page_;
    holds_ = std::make_unique<std::atomic<uint32_t>[]>(pages_);
    states_ = std::make_unique<PageState[]>(pages_);  // Unheld
}

// Rounds outwards, unlike give_back_pages: a page touched by one byte counts. With base_ 4080 and
// 4096-byte pages, bytes 0 to 5000 give [0, 1) and bytes 5000 to 9000 give [0, 2), so page 0 waits
// for both.
std::pair<std::size_t, std::size_t> PageCountdown::pages_of(std::size_t begin, std::size_t end) const {
    if (pages_ == 0 || end <= begin || end <= base_) return {0, 0};
    const std::size_t lo = begin <= base_ ? 0 : (begin - base_) / page_;
    const std::size_t hi = std::min(pages_, (end - base_ + page_ - 1) / page_);
    // A range lying in the partial last page can have lo beyond pages_; the clamp makes it empty.
    return {std::min(lo, hi), hi};
}

void PageCountdown::hold(std::size_t begin, std::size_t end) {
    const auto [lo, hi] = pages_of(begin, end);
    for (std::size_t k = lo; k < hi; ++k) {
        holds_[k].fetch_add(1, std::memory_order_relaxed);
        states_[k] = PageState::Held;
    }
}

void PageCountdown::release(std::size_t begin, std::size_t end) {
    const auto [lo, hi] = pages_of(begin, end);
    for (std::size_t k = lo; k < hi; ++k) holds_[k].fetch_sub(1, std::memory_order_release);
}

void PageCountdown::give_back_read() {
    std::size_t run = pages_;  // the first page of the run being gathered; pages_ for none
    const auto flush = [&](std::size_t k) {
        // With no run open, run is pages_ and k is never larger, so nothing is sent.
        if (run < k) {
            give_back_pages(first_ + run * page_, (k - run) * page_);
            given_back_ += k - run;
        }
        run = pages_;
    };
    for (std::size_t k = 0; k < pages_; ++k) {
        // The acquire pairs with the readers' releases: their reads are done.
        if (states_[k] == PageState::Held && holds_[k].load(std::memory_order_acquire) == 0) {
            // Marked so that a later call neither sends nor counts the page again.
            states_[k] = PageState::GivenBack;
            if (run == pages_) run = k;
        } else {
            flush(k);
        }
    }
    // Sends a run that reaches the last page, which no later page would close.
    flush(pages_);
}

}  // namespace kivoro::os
