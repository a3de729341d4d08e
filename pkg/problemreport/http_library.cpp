/*
 * Loads the curl shared library at run time, resolves each call the upload uses into an
 * HTTPLibrary table, runs the library's global set-up and caches one table per file name for the
 * life of the process. LoadHTTPLibrary is the entry point: under one mutex it either returns the
 * cached table or opens the library through openHTTPLibrary. A failure caches nothing, so the next
 * call tries again. Cached tables are never released, which keeps every pointer handed out valid.
 */
#include "pkg/problemreport/http_library.h"

#include <dlfcn.h>

#include <map>
#include <memory>

#include "pkg/base/mutex.h"

namespace quorix::problemreport {

namespace {

// Sets fn to the library's call of that name; false when the library has none.
template <class Fn>
bool lookUpCall(void* handle, const char* name, Fn& fn) {
  // dlsym returns the address as void*. The cast assumes the symbol has the signature Fn declares,
  // and nothing checks that.
  fn = reinterpret_cast<Fn>(::dlsym(handle, name));
  return fn != nullptr;
}

base::Result<std::unique_ptr<HTTPLibrary>> openHTTPLibrary(const std::string& file) {
  auto failed = [&file](const char* why) {
    return base::Errorf("cannot load the HTTP library {}: {}", file, why ? why : "unknown error");
  };
  // RTLD_NOW resolves the library's own undefined symbols at load time, so a broken dependency
  // fails here rather than at the first call. RTLD_LOCAL keeps its symbols out of the global
  // namespace.
  void* h = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    return base::Fail(failed(::dlerror()));
  }
  auto lib = std::make_unique<HTTPLibrary>();
  // The global set-up call is needed only once, here, so it is not stored in the table.
  decltype(&curl_global_init) globalInit = nullptr;
  bool found = true;
  // found turns false at the first missing name, and && then skips every later lookup. This is why
  // dlerror still describes the first failure when it is read below.
  auto find = [&](const char* name, auto& fn) { found = found && lookUpCall(h, name, fn); };
  find("curl_global_init", globalInit);
  find("curl_url", lib->url);
  find("curl_url_set", lib->url_set);
  find("curl_url_cleanup", lib->url_cleanup);
  find("curl_url_strerror", lib->url_strerror);
  find("curl_easy_init", lib->easy_init);
  find("curl_easy_setopt", lib->easy_setopt);
  find("curl_easy_cleanup", lib->easy_cleanup);
  find("curl_easy_strerror", lib->easy_strerror);
  find("curl_mime_init", lib->mime_init);
  find("curl_mime_addpart", lib->mime_addpart);
  find("curl_mime_name", lib->mime_name);
  find("curl_mime_filename", lib->mime_filename);
  find("curl_mime_type", lib->mime_type);
  find("curl_mime_data_cb", lib->mime_data_cb);
  find("curl_mime_free", lib->mime_free);
  find("curl_slist_append", lib->slist_append);
  find("curl_slist_free_all", lib->slist_free_all);
  find("curl_multi_init", lib->multi_init);
  find("curl_multi_add_handle", lib->multi_add_handle);
  find("curl_multi_remove_handle", lib->multi_remove_handle);
  find("curl_multi_perform", lib->multi_perform);
  find("curl_multi_poll", lib->multi_poll);
  find("curl_multi_wakeup", lib->multi_wakeup);
  find("curl_multi_info_read", lib->multi_info_read);
  find("curl_multi_strerror", lib->multi_strerror);
  find("curl_multi_cleanup", lib->multi_cleanup);
  if (!found) {
    base::Error e = failed(::dlerror());  // names the first call that is missing
    ::dlclose(h);
    return base::Fail(e);
  }
  // The library's global set-up, once: it is never torn down, nor is the library unloaded.
  if (CURLcode rc = globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    // The failure is named through the easy_strerror just resolved. lib is dropped on return, so
    // the map stores nothing for this file.
    return base::Fail(failed(lib->easy_strerror(rc)));
  }
  return lib;
}

}  // namespace

base::Result<const HTTPLibrary*> LoadHTTPLibrary(const std::string& file) {
  struct Loaded {
    base::Mutex mu;
    std::map<std::string, std::unique_ptr<HTTPLibrary>> libraries GUARDED_BY(mu);
  };
  // Never destroyed: an upload may still run while the process ends.
  static auto* loaded = new Loaded();
  // One lock covers both the lookup and the load, so concurrent first callers wait and all receive
  // the same table. While one file is loading, calls for other file names wait as well.
  base::MutexLock lk(loaded->mu);
  auto it = loaded->libraries.find(file);
  if (it == loaded->libraries.end()) {
    auto lib = openHTTPLibrary(file);
    if (!lib) {
      return base::Fail(lib.error());
    }
    // Only a fully set-up table is stored. The map owns it, and because it sits behind a
    // unique_ptr its address stays the same as entries are added.
    it = loaded->libraries.emplace(file, std::move(*lib)).first;
  }
  return static_cast<const HTTPLibrary*>(it->second.get());
}

}  // namespace quorix::problemreport
