// libcurl is opened on first use instead of at process start: with its TLS,
// directory and SSH libraries it costs about 15 ms of loading before `main`,
// and the window needs none of it to come up. The functions below are the
// libcurl entry points this program calls; each forwards to the library,
// which is opened once, by whichever thread calls first. When it cannot be
// opened, each answers the failure value libcurl itself documents for it.
#define CURL_DISABLE_TYPECHECK 1
#include "net/curl_loader.hpp"

// The system headers first, with their usual visibility.
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>

// Kept out of the program's dynamic symbol table: libcurl's calls to its own
// entry points must reach libcurl, not these.
#pragma GCC visibility push(hidden)
#include <curl/curl.h>
#pragma GCC visibility pop

#include <dlfcn.h>

#include <mutex>

namespace {

struct CurlApi {
  bool ok = false;
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  void (*free_)(void*) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  CURLU* (*url)() = nullptr;
  void (*url_cleanup)(CURLU*) = nullptr;
  CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int) = nullptr;
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int) = nullptr;
};

template <typename F>
bool bind(void* lib, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(lib, name));
  return slot != nullptr;
}

CurlApi load() {
  CurlApi a;
  void* lib = dlopen(brivok::net::kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    std::fprintf(stderr, "cannot open %s: %s\n", brivok::net::kCurlLibrary, why ? why : "unknown error");
    return a;
  }
  a.ok = bind(lib, "curl_global_init", a.global_init) && bind(lib, "curl_easy_init", a.easy_init) &&
         bind(lib, "curl_easy_cleanup", a.easy_cleanup) && bind(lib, "curl_easy_perform", a.easy_perform) &&
         bind(lib, "curl_easy_setopt", a.easy_setopt) && bind(lib, "curl_easy_getinfo", a.easy_getinfo) &&
         bind(lib, "curl_easy_strerror", a.easy_strerror) && bind(lib, "curl_free", a.free_) &&
         bind(lib, "curl_slist_append", a.slist_append) && bind(lib, "curl_slist_free_all", a.slist_free_all) &&
         bind(lib, "curl_url", a.url) && bind(lib, "curl_url_cleanup", a.url_cleanup) &&
         bind(lib, "curl_url_get", a.url_get) && bind(lib, "curl_url_set", a.url_set);
  if (!a.ok) std::fprintf(stderr, "%s lacks an entry point this program needs\n", brivok::net::kCurlLibrary);
  return a;  // the library stays open for the life of the process
}

const CurlApi& api() {
  static std::once_flag once;
  static CurlApi a;
  std::call_once(once, [] { a = load(); });
  return a;
}

}  // namespace

namespace brivok::net {

bool curl_library_loaded() {
  void* lib = dlopen(kCurlLibrary, RTLD_NOW | RTLD_NOLOAD);
  if (!lib) return false;
  dlclose(lib);
  return true;
}

}  // namespace brivok::net

extern "C" {

CURLcode curl_global_init(long flags) { return api().ok ? api().global_init(flags) : CURLE_FAILED_INIT; }

CURL* curl_easy_init() { return api().ok ? api().easy_init() : nullptr; }

void curl_easy_cleanup(CURL* h) {
  if (h && api().ok) api().easy_cleanup(h);
}

CURLcode curl_easy_perform(CURL* h) { return api().ok ? api().easy_perform(h) : CURLE_FAILED_INIT; }

// The value's type follows from the option's number range, as in libcurl.
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  if (!api().ok) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode r;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    r = api().easy_setopt(h, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    r = api().easy_setopt(h, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    using Fn = void (*)();
    r = api().easy_setopt(h, option, va_arg(ap, Fn));
  } else if (option < CURLOPTTYPE_BLOB) {
    r = api().easy_setopt(h, option, va_arg(ap, curl_off_t));
  } else {
    r = api().easy_setopt(h, option, va_arg(ap, void*));
  }
  va_end(ap);
  return r;
}

// Every piece of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  if (!api().ok) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  CURLcode r = api().easy_getinfo(h, info, va_arg(ap, void*));
  va_end(ap);
  return r;
}

const char* curl_easy_strerror(CURLcode code) {
  return api().ok ? api().easy_strerror(code) : "the HTTP library could not be loaded";
}

void curl_free(void* p) {
  if (p && api().ok) api().free_(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return api().ok ? api().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (list && api().ok) api().slist_free_all(list);
}

CURLU* curl_url() { return api().ok ? api().url() : nullptr; }

void curl_url_cleanup(CURLU* u) {
  if (u && api().ok) api().url_cleanup(u);
}

CURLUcode curl_url_get(CURLU* u, CURLUPart what, char** part, unsigned int flags) {
  return api().ok ? api().url_get(u, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* u, CURLUPart what, const char* part, unsigned int flags) {
  return api().ok ? api().url_set(u, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
