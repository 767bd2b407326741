#pragma once
// libcurl (and libidn2, which it brings along) opened on first use, shared by
// the HTTP transport and the URL parser. Internal to platform/.
//
// libcurl and the thirty-odd libraries it pulls in are loaded on first use
// rather than at start-up: most runs of velk (help, version, subcommands)
// never speak HTTP, and loading them costs more than the rest of start-up.

#include <curl/curl.h>

#include <string>

namespace velk::platform::detail {

struct CurlLib {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_pause) easy_pause = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_strerror) url_strerror = nullptr;
  decltype(&::curl_free) free = nullptr;
  std::string error;  // why loading failed; empty when usable

  [[nodiscard]] bool usable() const { return error.empty(); }
};

// Loaded once, on the first call; curl_global_init has run when usable.
[[nodiscard]] const CurlLib& curl_lib();

// libidn2's UTS #46 domain-to-ASCII, for hosts that are not ASCII. None when
// the library cannot be opened.
using Idn2ToAscii = int (*)(const char* input, char** output, int flags);
using Idn2Free = void (*)(void* pointer);
struct Idn2Lib {
  Idn2ToAscii to_ascii = nullptr;
  Idn2Free free = nullptr;
  std::string error;
};
[[nodiscard]] const Idn2Lib& idn2_lib();

// A curl_url handle freed at scope end.
class CurlUrlHandle {
 public:
  CurlUrlHandle() : handle_(curl_lib().usable() ? curl_lib().url() : nullptr) {}
  ~CurlUrlHandle() {
    if (handle_) curl_lib().url_cleanup(handle_);
  }
  CurlUrlHandle(const CurlUrlHandle&) = delete;
  CurlUrlHandle& operator=(const CurlUrlHandle&) = delete;

  [[nodiscard]] CURLU* get() const { return handle_; }

 private:
  CURLU* handle_;
};

// One part of a parsed URL into `out`; false (and `out` empty) when the URL
// lacks it.
bool curl_url_part(CURLU* url, CURLUPart part, unsigned flags, std::string& out);

}  // namespace velk::platform::detail
