// libcurl is opened the first time something calls out, not at every start of the program: it and the
// libraries it pulls in (TLS, SSH, LDAP, Kerberos, IDN...) are most of what the loader would map and
// relocate before any command runs, and most commands never make a request. These definitions stand in
// for libcurl's own entry points; each forwards to the library once it is loaded.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>

namespace {

struct CurlEntryPoints {
    bool loaded = false;
    CURLcode (*global_init)(long) = nullptr;
    CURL* (*easy_init)() = nullptr;
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easy_perform)(CURL*) = nullptr;
    void (*easy_cleanup)(CURL*) = nullptr;
    void (*easy_reset)(CURL*) = nullptr;
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
    const char* (*easy_strerror)(CURLcode) = nullptr;
    curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
    void (*slist_free_all)(curl_slist*) = nullptr;
    CURLU* (*url)() = nullptr;
    void (*url_cleanup)(CURLU*) = nullptr;
    CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int) = nullptr;
    CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int) = nullptr;
    void (*free)(void*) = nullptr;
};

template <class F>
bool bind_entry(void* lib, const char* name, F& slot) {
    slot = reinterpret_cast<F>(dlsym(lib, name));
    return slot != nullptr;
}

CurlEntryPoints load_curl() {
    CurlEntryPoints f;
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* why = dlerror();
        std::fprintf(stderr, "cannot load libcurl: %s\n", why ? why : "unknown reason");
        return f;
    }
    f.loaded = bind_entry(lib, "curl_global_init", f.global_init) && bind_entry(lib, "curl_easy_init", f.easy_init) &&
               bind_entry(lib, "curl_easy_setopt", f.easy_setopt) && bind_entry(lib, "curl_easy_perform", f.easy_perform) &&
               bind_entry(lib, "curl_easy_cleanup", f.easy_cleanup) && bind_entry(lib, "curl_easy_reset", f.easy_reset) &&
               bind_entry(lib, "curl_easy_getinfo", f.easy_getinfo) &&
               bind_entry(lib, "curl_easy_strerror", f.easy_strerror) &&
               bind_entry(lib, "curl_slist_append", f.slist_append) &&
               bind_entry(lib, "curl_slist_free_all", f.slist_free_all) && bind_entry(lib, "curl_url", f.url) &&
               bind_entry(lib, "curl_url_cleanup", f.url_cleanup) && bind_entry(lib, "curl_url_set", f.url_set) &&
               bind_entry(lib, "curl_url_get", f.url_get) && bind_entry(lib, "curl_free", f.free);
    if (!f.loaded) std::fprintf(stderr, "cannot load libcurl: an entry point is missing\n");
    return f;
}

const CurlEntryPoints& curl() {
    static const CurlEntryPoints f = load_curl();
    return f;
}

}  // namespace

// Without the library nothing can be made: init answers a failure or null, and every call on a handle
// needs one made by init first.
extern "C" {

CURLcode curl_global_init(long flags) { return curl().loaded ? curl().global_init(flags) : CURLE_FAILED_INIT; }

CURL* curl_easy_init() { return curl().loaded ? curl().easy_init() : nullptr; }

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    if (!curl().loaded) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    CURLcode rc;
    // The option's number says the type of its one argument.
    if (option < CURLOPTTYPE_OBJECTPOINT) rc = curl().easy_setopt(handle, option, va_arg(args, long));
    else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB)
        rc = curl().easy_setopt(handle, option, va_arg(args, curl_off_t));
    else rc = curl().easy_setopt(handle, option, va_arg(args, void*));  // objects, functions and blobs
    va_end(args);
    return rc;
}

CURLcode curl_easy_perform(CURL* handle) { return curl().loaded ? curl().easy_perform(handle) : CURLE_FAILED_INIT; }

void curl_easy_cleanup(CURL* handle) {
    if (curl().loaded) curl().easy_cleanup(handle);
}

void curl_easy_reset(CURL* handle) {
    if (curl().loaded) curl().easy_reset(handle);
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    if (!curl().loaded) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    CURLcode rc = curl().easy_getinfo(handle, info, va_arg(args, void*));  // always where to put the answer
    va_end(args);
    return rc;
}

const char* curl_easy_strerror(CURLcode code) {
    return curl().loaded ? curl().easy_strerror(code) : "libcurl could not be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    return curl().loaded ? curl().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    if (curl().loaded) curl().slist_free_all(list);
}

CURLU* curl_url() { return curl().loaded ? curl().url() : nullptr; }

void curl_url_cleanup(CURLU* url) {
    if (curl().loaded) curl().url_cleanup(url);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* content, unsigned int flags) {
    return curl().loaded ? curl().url_set(url, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** content, unsigned int flags) {
    return curl().loaded ? curl().url_get(url, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

void curl_free(void* p) {
    if (curl().loaded) curl().free(p);
}

}  // extern "C"
