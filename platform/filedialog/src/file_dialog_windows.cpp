/*
 * Shows the system's file dialog through COM and converts the chosen item to a UTF-8 path. The
 * request is applied to the dialog step by step before Show blocks; title, filters and start
 * folder are best effort, while a failure to create the dialog, show it or read its result ends in
 * a Failed choice. Local guards release the COM objects and balance CoInitializeEx on every
 * return.
 */
#ifdef _WIN32
#include <windows.h>
#include <shobjidl.h>

#include <string>
#include <vector>

#include "kivoro/filedialog/file_dialog.hpp"
#include "kivoro/text/utf16.hpp"

namespace kivoro::filedialog {
namespace {

// Owns one COM reference and releases it at the end of the scope. The member starts as null so
// that a failed creation call leaves nothing to release.
template <class T>
struct Released {
    T* p = nullptr;
    ~Released() {
        if (p) p->Release();
    }
};

Choice failed(const char* step, HRESULT hr) {
    Choice o;
    o.kind = Choice::Kind::Failed;
    char code[16];
    // The text is at most ten characters, such as 0x80004005, and its terminating null fits in the
    // buffer too.
    wsprintfA(code, "0x%08lX", static_cast<unsigned long>(hr));
    o.error = std::string("The file dialog could not open (") + step + ": " + code + ").";
    return o;
}

// Text that cannot be converted becomes an empty string, so the dialog still opens with that one
// text blank.
std::wstring wide(const std::string& s) {
    auto w = text::to_wide(s);
    return w.ok() ? w.value() : std::wstring();
}

}  // namespace

Choice pick_system_file(const Request& request) {
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    // S_FALSE, COM already initialised on this thread, is a success too and needs its own
    // CoUninitialize. If the thread already runs in another apartment mode the call fails; COM is
    // then usable but not ours to end, so the work goes on without the guard.
    const bool uninit = SUCCEEDED(init);
    struct Uninit {
        bool on;
        ~Uninit() {
            if (on) CoUninitialize();
        }
    } guard{uninit};
    // Declared after the guard, hence destroyed before it: COM objects must be released before
    // CoUninitialize.
    Released<IFileOpenDialog> dialog;
    HRESULT hr = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog.p));
    if (FAILED(hr)) return failed("CoCreateInstance", hr);
    std::vector<std::wstring> names, patterns;
    for (const Filter& f : request.filters) {
        names.push_back(wide(f.name));
        patterns.push_back(wide(windows_pattern(f)));
    }
    std::vector<COMDLG_FILTERSPEC> specs;
    // The specs hold bare pointers into names and patterns, so they are built once both vectors
    // are complete. Growing a vector moves its strings, and a short string keeps its characters
    // inside the object, which would leave earlier pointers dangling.
    for (size_t i = 0; i < names.size(); ++i) specs.push_back({names[i].c_str(), patterns[i].c_str()});
    if (!specs.empty()) dialog.p->SetFileTypes(static_cast<UINT>(specs.size()), specs.data());
    if (!request.title.empty()) dialog.p->SetTitle(wide(request.title).c_str());
    if (!request.start_folder.empty()) {
        Released<IShellItem> folder;
        // A start folder that cannot be resolved is passed over, and the dialog opens where it
        // would by itself.
        if (SUCCEEDED(
                SHCreateItemFromParsingName(wide(request.start_folder).c_str(), nullptr, IID_PPV_ARGS(&folder.p))))
            dialog.p->SetFolder(folder.p);
    }
    DWORD options = 0;
    // The new flags are added to the dialog's present options; setting them alone would clear its
    // defaults.
    if (SUCCEEDED(dialog.p->GetOptions(&options)))
        dialog.p->SetOptions(options | FOS_FORCEFILESYSTEM | FOS_FILEMUSTEXIST |
                             (request.folder ? DWORD{FOS_PICKFOLDERS} : DWORD{0}));
    hr = dialog.p->Show(nullptr);
    // Closing the dialog without a choice arrives as a failed HRESULT, so it must be told apart
    // before the FAILED test below.
    if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return Choice{};
    if (FAILED(hr)) return failed("Show", hr);
    Released<IShellItem> item;
    hr = dialog.p->GetResult(&item.p);
    if (FAILED(hr)) return failed("GetResult", hr);
    PWSTR path = nullptr;
    hr = item.p->GetDisplayName(SIGDN_FILESYSPATH, &path);
    if (FAILED(hr)) return failed("GetDisplayName", hr);
    auto utf8 = text::from_wide(path);
    // The path was allocated by the shell and is freed before the conversion is checked, so both
    // outcomes free it.
    CoTaskMemFree(path);
    if (!utf8.ok()) {
        Choice o;
        o.kind = Choice::Kind::Failed;
        o.error = "The chosen file's name is not Unicode text.";
        return o;
    }
    Choice o;
    o.kind = Choice::Kind::Picked;
    o.path = utf8.value();
    return o;
}

}  // namespace kivoro::filedialog
#endif
