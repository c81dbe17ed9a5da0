// This process's threads, counted: all of them, or those of one name (the
// name os::start_named_thread gives). Linux reads /proc/self/task; Windows
// takes a snapshot of the system's threads (and their descriptions).
// Any thread; a count is of one moment.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <tlhelp32.h>
#endif

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace kivoro::testing {

// The number of this process's threads named `name`, or all of them without one.
inline int count_threads(const std::optional<std::string>& name = std::nullopt) {
    int n = 0;
#ifdef _WIN32
    using Describe = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    // GetThreadDescription exists from Windows 10 1607 on: looked up, not linked.
    const auto describe = reinterpret_cast<Describe>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    std::wstring wide;
    if (name) wide.assign(name->begin(), name->end());  // ASCII names
    const HANDLE all = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (all == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 t{};
    t.dwSize = sizeof t;
    for (BOOL more = ::Thread32First(all, &t); more; more = ::Thread32Next(all, &t)) {
        if (t.th32OwnerProcessID != ::GetCurrentProcessId()) continue;
        if (!name) {
            ++n;
            continue;
        }
        if (!describe) continue;
        const HANDLE h = ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, t.th32ThreadID);
        if (!h) continue;
        PWSTR text = nullptr;
        if (SUCCEEDED(describe(h, &text)) && text) {
            n += wide == text;
            ::LocalFree(text);
        }
        ::CloseHandle(h);
    }
    ::CloseHandle(all);
#else
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (!name) {
            ++n;
            continue;
        }
        std::ifstream comm(task.path() / "comm");
        std::string line;
        std::getline(comm, line);
        n += line == *name;
    }
#endif
    return n;
}

}  // namespace kivoro::testing
