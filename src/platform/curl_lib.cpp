/*
 * Loads libcurl at run time with dlopen, resolves each call this program makes into an Api table,
 * then runs curl_global_init. The loading and set-up happen at most once per process, however many
 * threads call load(), because of the call_once there. open_library fills a Loaded with either a
 * complete table or a message saying why the library can't be used. load keeps that result in a
 * static and hands out a pointer to the same table on every call.
 */
#include "platform/curl_lib.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace curl_lib {

namespace {

// The runtime name of the library CMake links against for its headers.
constexpr const char* library_name = "libcurl.so.4";

struct Loaded {
    Api api{};
    std::string error;
};

// On a missing symbol, records which name was missing and answers false. Because the && chain
// below stops at the first false, the message names only the first missing call.
template <class Fn>
bool resolve(void* library, const char* name, Fn& out, std::string& error)
{
    out = reinterpret_cast<Fn>(dlsym(library, name));
    if (!out)
        error = std::string("libcurl lacks ") + name;
    return out != nullptr;
}

Loaded open_library()
{
    Loaded loaded;
    // Never closed: transfers on other threads may still be using it.
    void* library = dlopen(library_name, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = dlerror();
        loaded.error = std::string("couldn't load libcurl: ") + (why ? why : library_name);
        return loaded;
    }
    Api& a = loaded.api;
    std::string& e = loaded.error;
    // Resolved into a local rather than into Api, since it is called only here.
    decltype(&::curl_global_init) global_init = nullptr;
    bool ok = resolve(library, "curl_global_init", global_init, e) && resolve(library, "curl_easy_init", a.easy_init, e)
        && resolve(library, "curl_easy_cleanup", a.easy_cleanup, e)
        && resolve(library, "curl_easy_setopt", a.easy_setopt, e)
        && resolve(library, "curl_easy_perform", a.easy_perform, e)
        && resolve(library, "curl_easy_getinfo", a.easy_getinfo, e)
        && resolve(library, "curl_easy_strerror", a.easy_strerror, e)
        && resolve(library, "curl_slist_append", a.slist_append, e)
        && resolve(library, "curl_slist_free_all", a.slist_free_all, e) && resolve(library, "curl_url", a.url, e)
        && resolve(library, "curl_url_cleanup", a.url_cleanup, e) && resolve(library, "curl_url_get", a.url_get, e)
        && resolve(library, "curl_url_set", a.url_set, e) && resolve(library, "curl_free", a.free, e);
    if (!ok)
        return loaded;
    // Not thread-safe itself; the once below makes it so.
    if (CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
        e = std::string("couldn't set up libcurl: ") + a.easy_strerror(code);
    return loaded;
}

} // namespace

Result<const Api*> load()
{
    static std::once_flag once;
    static Loaded loaded;
    std::call_once(once, [] { loaded = open_library(); });
    // A failed load gives the same message on every later call. The lambda has already run, so
    // loading is never tried again.
    if (!loaded.error.empty())
        return fail(loaded.error);
    return &loaded.api;
}

} // namespace curl_lib
