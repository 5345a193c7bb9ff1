#pragma once

#include "platform/result.h"

#include <curl/curl.h>

// libcurl, loaded on the first request rather than linked: its dependency
// tree (a dozen libraries WebKit does not load: a second TLS stack, LDAP, SSH,
// RTMP) added 10-20 ms before the window could start. Loaded on first use, it
// costs that once, on whichever thread sends first.
namespace curl_lib {

// The calls this program makes, resolved from the loaded library, each typed
// as the header declares it.
struct Api {
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_free) free;
};

// Loads libcurl and runs its global set-up, once for the process and safe
// from any thread; every later call answers the same. The message says why
// the library could not be used.
Result<const Api*> load();

} // namespace curl_lib
