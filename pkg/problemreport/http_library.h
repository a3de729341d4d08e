// The HTTP client library through which reports are uploaded. It is loaded when the first report
// is uploaded, not when the program starts: a process that never uploads never maps it, nor the
// TLS, name and compression libraries it brings along (the daemon locks every page it has mapped
// at its start, so each of them would stay resident in full).
#pragma once

#include <curl/curl.h>

#include <string>

#include "pkg/base/error.h"

namespace quorix::problemreport {

// The library's calls that the upload makes, each of the type that its header declares.
struct HTTPLibrary {
  decltype(&curl_url) url;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_strerror) url_strerror;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_mime_init) mime_init;
  decltype(&curl_mime_addpart) mime_addpart;
  decltype(&curl_mime_name) mime_name;
  decltype(&curl_mime_filename) mime_filename;
  decltype(&curl_mime_type) mime_type;
  decltype(&curl_mime_data_cb) mime_data_cb;
  decltype(&curl_mime_free) mime_free;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_wakeup) multi_wakeup;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_strerror) multi_strerror;
  decltype(&curl_multi_cleanup) multi_cleanup;
};

// Loads the library of that file name (kHTTPLibrary in registry.h), looks its calls up and initialises it, the first time it
// is asked for: later calls give the same table, which stays valid for the life of the process.
// An error names the library and says why it cannot be used ("cannot load the HTTP library
// libcurl.so.4: libcurl.so.4: cannot open shared object file: No such file or directory"); the
// next call tries again.
//
// Threads: any; concurrent calls wait for one another while a library is being loaded.
base::Result<const HTTPLibrary*> LoadHTTPLibrary(const std::string& file);

}  // namespace quorix::problemreport
