/*
 * Pairs four kinds of libcurl pointer with the cleanup function libcurl requires for them;
 * unique_ptr skips the deleter when the pointer is null, so a failed init call needs no special
 * handling.
 */
#pragma once
// Owned libcurl handles.
#include <memory>

#include <curl/curl.h>

namespace vkcm {

struct CurlEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFreeDeleter {
  void operator()(char* p) const { curl_free(p); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;
using CurlText = std::unique_ptr<char, CurlFreeDeleter>;

}  // namespace vkcm
