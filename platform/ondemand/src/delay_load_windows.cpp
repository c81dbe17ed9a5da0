// The delay-load failure hook of the Windows programs (see
// kivoro/ondemand/ondemand.hpp): a DLL that cannot be loaded, or lacks the
// function called, ends the process with the system's reason. The hook never
// returns, so MinGW's helper raises no exception into the caller.
#include <windows.h>

#include <delayimp.h>

#include <cstdio>

#include "kivoro/ondemand/ondemand.hpp"

namespace {

// The system's sentence for `code`, without its line end.
void system_text(DWORD code, char* out, DWORD size) {
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, out, size,
                             nullptr);
    while (n > 0 && (out[n - 1] == '\r' || out[n - 1] == '\n' || out[n - 1] == ' ')) --n;
    if (n == 0) std::snprintf(out, size, "error %lu", code);
    else out[n] = '\0';
}

FARPROC WINAPI delay_load_failed(unsigned notice, PDelayLoadInfo info) {
    char text[256];
    system_text(info->dwLastError, text, sizeof text);
    char reason[512];
    if (notice != dliFailGetProc) std::snprintf(reason, sizeof reason, "%s", text);
    else if (info->dlp.fImportByName) std::snprintf(reason, sizeof reason, "%s: %s", info->dlp.szProcName, text);
    else std::snprintf(reason, sizeof reason, "ordinal %lu: %s", info->dlp.dwOrdinal, text);
    kivoro_ondemand_cannot_load(info->szDll, reason);
}

}  // namespace

// MinGW's __delayLoadHelper2 calls this when LoadLibrary or GetProcAddress
// fails (delayimp.h declares it with C linkage).
PfnDliHook __pfnDliFailureHook2 = delay_load_failed;
