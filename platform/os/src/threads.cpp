/*
 * Starts named threads and manages their handles over pthreads or the Windows API. start packs the
 * body and the cut name into a heap record, which thread_main takes over, names its thread from
 * and runs. The NamedThread returned holds a Handle whose live flag says whether join or detach is
 * still owed; both clear it, and the destructor and move assignment rely on detach doing nothing
 * after that.
 */
#include "kivoro/os/threads.hpp"

#include <cstring>
#include <mutex>

#include "kivoro/text/utf16.hpp"

#ifdef _WIN32
#include <windows.h>
#include <process.h>
#else
#include <pthread.h>
#endif

namespace kivoro::os {
namespace {

// Guards g_failure, which start may read on any thread while a test sets it.
std::mutex g_failure_mutex;
std::string g_failure;

std::string forced_failure() {
    std::lock_guard lock(g_failure_mutex);
    return g_failure;
}

struct Start {
    std::function<void()> body;
    std::string name;
};

#ifdef _WIN32
unsigned __stdcall thread_main(void* arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    name_current_thread(start->name);
    start->body();
    return 0;
}
#else
void* thread_main(void* arg) {
    // The new thread owns the record, so the body and all it captured are destroyed here, after
    // the body has run.
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    name_current_thread(start->name);
    start->body();
    return nullptr;
}
#endif

}  // namespace

struct NamedThread::Handle {
#ifdef _WIN32
    HANDLE thread = nullptr;
#else
    pthread_t thread{};
#endif
    // True only between a successful start and the first join or detach.
    bool live = false;
};

void name_current_thread(std::string_view name) {
    const std::string cut = system_thread_name(name);
#ifdef _WIN32
    // SetThreadDescription exists from Windows 10 1607 on: looked up, not linked.
    using Describe = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    auto describe = kernel ? reinterpret_cast<Describe>(
                                 reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")))
                           : nullptr;
    if (!describe) return;
    auto wide = text::to_wide(cut);
    // A name that cannot be converted is skipped; the thread runs on without it.
    if (wide.ok()) describe(GetCurrentThread(), wide.value().c_str());
#else
    pthread_setname_np(pthread_self(), cut.c_str());
#endif
}

std::string system_thread_name(std::string_view name) {
    std::string out(name.substr(0, 15));
    // Do not end inside a UTF-8 sequence.
    if (name.size() > 15) {
        // name[end] is the first byte dropped. If it continues a character, the cut moves back to
        // that character's lead byte. For 14 letters and a two-byte character, byte 15 is a
        // continuation and byte 14 the lead, so 14 bytes stay.
        size_t end = out.size();
        while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
        out.resize(end);
    }
    return out;
}

void set_thread_start_failure_for_tests(std::string text) {
    std::lock_guard lock(g_failure_mutex);
    g_failure = std::move(text);
}

std::variant<NamedThread, std::string> NamedThread::start(std::string_view name, std::size_t stack_bytes,
                                                          std::function<void()> body) {
    // Tested before anything is made, so the body dies with the parameter, as in a real failure.
    if (auto forced = forced_failure(); !forced.empty()) return forced;
    auto start = std::make_unique<Start>(Start{std::move(body), system_thread_name(name)});
    NamedThread t;
    t.handle_ = std::make_unique<Handle>();
#ifdef _WIN32
    // The flag makes stack_bytes the reserved size; without it the number would be the memory
    // committed at once.
    uintptr_t h = _beginthreadex(nullptr, static_cast<unsigned>(stack_bytes), &thread_main, start.get(),
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (h == 0) return std::string(std::strerror(errno));
    t.handle_->thread = reinterpret_cast<HANDLE>(h);
#else
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return std::string(std::strerror(rc));
    if (stack_bytes != 0) {
        if (int rc = pthread_attr_setstacksize(&attr, stack_bytes); rc != 0) {
            pthread_attr_destroy(&attr);
            return std::string(std::strerror(rc));
        }
    }
    // The record is only lent here: if creation fails, the unique_ptr still owns it and frees the
    // body unrun.
    int rc = pthread_create(&t.handle_->thread, &attr, &thread_main, start.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::string(std::strerror(rc));
#endif
    // Only lets go of the pointer. The record itself must not be touched from here on, as the
    // thread may already have finished and freed it.
    start.release();  // the thread owns it now
    t.handle_->live = true;
    return t;
}

std::string NamedThread::start_detached(std::string_view name, std::size_t stack_bytes, std::function<void()> body) {
    auto made = start(name, stack_bytes, std::move(body));
    if (auto* err = std::get_if<std::string>(&made)) return *err;
    std::get<NamedThread>(made).detach();
    return {};
}

// The source is left with a null handle_, which joinable reports as false, so its destructor does
// nothing.
NamedThread::NamedThread(NamedThread&&) noexcept = default;
NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
    if (this != &other) {
        // Replacing handle_ frees the Handle but not the system's thread, so a live thread must be
        // detached first.
        detach();
        handle_ = std::move(other.handle_);
    }
    return *this;
}
NamedThread::~NamedThread() { detach(); }

bool NamedThread::joinable() const { return handle_ && handle_->live; }

void NamedThread::join() {
    // Joining twice, or after a move or detach, returns at once without waiting.
    if (!joinable()) return;
#ifdef _WIN32
    WaitForSingleObject(handle_->thread, INFINITE);
    CloseHandle(handle_->thread);
#else
    pthread_join(handle_->thread, nullptr);
#endif
    handle_->live = false;
}

void NamedThread::detach() {
    if (!joinable()) return;
#ifdef _WIN32
    CloseHandle(handle_->thread);
#else
    pthread_detach(handle_->thread);
#endif
    // Keeps the destructor from closing or detaching the same thread a second time.
    handle_->live = false;
}

}  // namespace kivoro::os
