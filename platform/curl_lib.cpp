/*
 * Opens libcurl and libidn2 with dlopen on first use, each once per process through a
 * function-local static, and binds their entry points to the function pointers in CurlLib and
 * Idn2Lib. A library that cannot be opened, or lacks a symbol, is recorded as text in the struct's
 * error field rather than failing the call. curl_url_part reads one part of a parsed URL through
 * the loaded library and frees libcurl's copy.
 */
#include "platform/curl_lib.h"

#include <dlfcn.h>

#include <type_traits>

namespace velk::platform::detail {
namespace {

template <class Slot>
void bind_symbol(void* handle, Slot& slot, const char* name, std::string& error) {
  slot = reinterpret_cast<Slot>(::dlsym(handle, name));
  // Only the first missing symbol is named, but binding goes on for the rest, so usable() is false
  // if any one is absent.
  if (slot == nullptr && error.empty()) error = std::string("libcurl lacks ") + name;
}

std::string dl_error_text(const char* what) {
  const char* why = ::dlerror();
  return std::string("failed to load ") + what + ": " + (why ? why : "unknown error");
}

}  // namespace

const CurlLib& curl_lib() {
  static const CurlLib lib = [] {
    CurlLib l;
    // RTLD_NOW resolves every symbol at load, so a broken library fails here rather than at its
    // first call; RTLD_LOCAL keeps its symbols out of lookups made for other libraries.
    void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      l.error = dl_error_text("libcurl");
      return l;
    }
    bind_symbol(handle, l.global_init, "curl_global_init", l.error);
    bind_symbol(handle, l.easy_init, "curl_easy_init", l.error);
    bind_symbol(handle, l.easy_cleanup, "curl_easy_cleanup", l.error);
    bind_symbol(handle, l.easy_setopt, "curl_easy_setopt", l.error);
    bind_symbol(handle, l.easy_pause, "curl_easy_pause", l.error);
    bind_symbol(handle, l.easy_strerror, "curl_easy_strerror", l.error);
    bind_symbol(handle, l.multi_init, "curl_multi_init", l.error);
    bind_symbol(handle, l.multi_cleanup, "curl_multi_cleanup", l.error);
    bind_symbol(handle, l.multi_add_handle, "curl_multi_add_handle", l.error);
    bind_symbol(handle, l.multi_remove_handle, "curl_multi_remove_handle", l.error);
    bind_symbol(handle, l.multi_perform, "curl_multi_perform", l.error);
    bind_symbol(handle, l.multi_poll, "curl_multi_poll", l.error);
    bind_symbol(handle, l.multi_info_read, "curl_multi_info_read", l.error);
    bind_symbol(handle, l.slist_append, "curl_slist_append", l.error);
    bind_symbol(handle, l.slist_free_all, "curl_slist_free_all", l.error);
    bind_symbol(handle, l.url, "curl_url", l.error);
    bind_symbol(handle, l.url_cleanup, "curl_url_cleanup", l.error);
    bind_symbol(handle, l.url_set, "curl_url_set", l.error);
    bind_symbol(handle, l.url_get, "curl_url_get", l.error);
    bind_symbol(handle, l.url_strerror, "curl_url_strerror", l.error);
    bind_symbol(handle, l.free, "curl_free", l.error);
    // Once, before any handle exists; later calls from other threads are safe.
    if (l.usable()) l.global_init(CURL_GLOBAL_DEFAULT);
    return l;
  }();
  return lib;
}

const Idn2Lib& idn2_lib() {
  static const Idn2Lib lib = [] {
    Idn2Lib l;
    void* handle = ::dlopen("libidn2.so.0", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      l.error = dl_error_text("libidn2");
      return l;
    }
    l.to_ascii = reinterpret_cast<Idn2ToAscii>(::dlsym(handle, "idn2_to_ascii_8z"));
    l.free = reinterpret_cast<Idn2Free>(::dlsym(handle, "idn2_free"));
    // Both functions must be present; otherwise to_ascii is cleared, which callers see as none.
    if (l.to_ascii == nullptr || l.free == nullptr) {
      l.to_ascii = nullptr;
      l.error = "libidn2 lacks idn2_to_ascii_8z";
    }
    return l;
  }();
  return lib;
}

bool curl_url_part(CURLU* url, CURLUPart part, unsigned flags, std::string& out) {
  char* value = nullptr;
  // A null value reported with CURLUE_OK is treated as a missing part too.
  if (curl_lib().url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) {
    out.clear();
    return false;
  }
  out = value;
  // The string libcurl allocated is freed with its own free function once it has been copied into
  // out.
  curl_lib().free(value);
  return true;
}

}  // namespace velk::platform::detail
