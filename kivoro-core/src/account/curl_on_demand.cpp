// The libcurl functions the HTTPS client calls, loaded at the first call
// instead of at start: on Linux libcurl brings some thirty libraries (TLS,
// Kerberos, LDAP, HTTP/2, IDN) whose loading and set-up cost every start,
// though most sessions make no request before their first frame. Each
// function here has libcurl's own signature and forwards to the loaded
// library's; when it cannot be loaded, each answers as libcurl does for a
// failed set-up (CURLE_FAILED_INIT, no handle) and curl_easy_strerror says
// why. Any thread (the library is loaded once, under std::call_once).
// Windows links libcurl statically and does not compile this file's body.
#ifndef _WIN32

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <type_traits>
#include <mutex>

namespace {

constexpr const char* kLibrary = "libcurl.so.4";

struct Curl {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    decltype(&::curl_url) url = nullptr;
    decltype(&::curl_url_cleanup) url_cleanup = nullptr;
    decltype(&::curl_url_set) url_set = nullptr;
    decltype(&::curl_url_get) url_get = nullptr;
    decltype(&::curl_free) free = nullptr;
};

// The loaded functions, or none when the library or one of them is missing.
const Curl* curl() {
    static std::once_flag once;
    static Curl api;
    static bool loaded = false;
    std::call_once(once, [] {
        void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
        if (!lib) return;
        bool all = true;
        auto get = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
            all = all && fn != nullptr;
        };
        get(api.global_init, "curl_global_init");
        get(api.easy_strerror, "curl_easy_strerror");
        get(api.easy_init, "curl_easy_init");
        get(api.easy_cleanup, "curl_easy_cleanup");
        get(api.easy_perform, "curl_easy_perform");
        get(api.easy_setopt, "curl_easy_setopt");
        get(api.easy_getinfo, "curl_easy_getinfo");
        get(api.slist_append, "curl_slist_append");
        get(api.slist_free_all, "curl_slist_free_all");
        get(api.url, "curl_url");
        get(api.url_cleanup, "curl_url_cleanup");
        get(api.url_set, "curl_url_set");
        get(api.url_get, "curl_url_get");
        get(api.free, "curl_free");
        loaded = all;  // the library stays loaded for the process's life
    });
    return loaded ? &api : nullptr;
}

}  // namespace

// libcurl declares these two with an enum before the "...", which clang
// warns of for va_start: its values are ints, passed as such.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// The option's argument, read by the type libcurl gives that option's number range.
#undef curl_easy_setopt
extern "C" CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    const Curl* c = curl();
    if (!c) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    CURLcode rc;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        rc = c->easy_setopt(handle, option, va_arg(args, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        rc = c->easy_setopt(handle, option, va_arg(args, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        using Function = void (*)();
        rc = c->easy_setopt(handle, option, va_arg(args, Function));
    } else if (option < CURLOPTTYPE_BLOB) {
        rc = c->easy_setopt(handle, option, va_arg(args, curl_off_t));
    } else {
        rc = c->easy_setopt(handle, option, va_arg(args, void*));
    }
    va_end(args);
    return rc;
}

// Every CURLINFO takes a pointer to where the answer goes.
#undef curl_easy_getinfo
extern "C" CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    const Curl* c = curl();
    if (!c) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    void* out = va_arg(args, void*);
    va_end(args);
    return c->easy_getinfo(handle, info, out);
}

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

extern "C" CURLcode curl_global_init(long flags) {
    const Curl* c = curl();
    return c ? c->global_init(flags) : CURLE_FAILED_INIT;
}

extern "C" const char* curl_easy_strerror(CURLcode code) {
    const Curl* c = curl();
    return c ? c->easy_strerror(code) : "libcurl (libcurl.so.4) could not be loaded";
}

extern "C" CURL* curl_easy_init() {
    const Curl* c = curl();
    return c ? c->easy_init() : nullptr;
}

extern "C" void curl_easy_cleanup(CURL* handle) {
    if (const Curl* c = curl()) c->easy_cleanup(handle);
}

extern "C" CURLcode curl_easy_perform(CURL* handle) {
    const Curl* c = curl();
    return c ? c->easy_perform(handle) : CURLE_FAILED_INIT;
}

extern "C" curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    const Curl* c = curl();
    return c ? c->slist_append(list, text) : nullptr;
}

extern "C" void curl_slist_free_all(curl_slist* list) {
    if (const Curl* c = curl()) c->slist_free_all(list);
}

extern "C" CURLU* curl_url() {
    const Curl* c = curl();
    return c ? c->url() : nullptr;
}

extern "C" void curl_url_cleanup(CURLU* handle) {
    if (const Curl* c = curl()) c->url_cleanup(handle);
}

extern "C" CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
    const Curl* c = curl();
    return c ? c->url_set(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

extern "C" CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
    const Curl* c = curl();
    return c ? c->url_get(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

extern "C" void curl_free(void* p) {
    if (const Curl* c = curl()) c->free(p);
}

#endif  // _WIN32
