/*
 * Finds libzip's functions at run time and hands them out as a table of pointers. load opens the
 * library and looks up each function, and loaded keeps the outcome, good or bad, for the rest of
 * the process. load_libzip reports a failure as an error where libzip aborts, so load_libzip has
 * to succeed before libzip is used.
 */
#include "platform/zip/libzip_calls.hpp"
#include "platform/zip/zip_reader.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace qor::platform::zipio {
namespace {

// The pointers in calls may be used only while failure is empty; otherwise some or all of them are
// null.
struct Loaded {
  LibZip calls{};
  std::string failure;
};

// F is deduced from the slot, so the cast always matches the slot's declared type. Only the first
// missing name is recorded.
template <class F>
bool find(void* library, const char* name, F& slot, std::string& failure) {
  slot = reinterpret_cast<F>(::dlsym(library, name));
  if (slot == nullptr && failure.empty()) failure = std::string("libzip has no ") + name;
  return slot != nullptr;
}

Loaded load() {
  Loaded loaded;
  // The library stays loaded for the life of the process.
  void* library = ::dlopen(QOR_LIBZIP_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    loaded.failure = std::string("cannot load ") + QOR_LIBZIP_SONAME + ": " + (why ? why : "unknown failure");
    return loaded;
  }
  LibZip& z = loaded.calls;
  std::string& f = loaded.failure;
  find(library, "zip_discard", z.discard, f);
  find(library, "zip_error_code_zip", z.error_code_zip, f);
  find(library, "zip_error_fini", z.error_fini, f);
  find(library, "zip_error_init", z.error_init, f);
  find(library, "zip_error_set", z.error_set, f);
  find(library, "zip_error_strerror", z.error_strerror, f);
  find(library, "zip_error_to_data", z.error_to_data, f);
  find(library, "zip_file_get_external_attributes", z.file_get_external_attributes, f);
  find(library, "zip_get_error", z.get_error, f);
  find(library, "zip_get_name", z.get_name, f);
  find(library, "zip_get_num_entries", z.get_num_entries, f);
  find(library, "zip_open_from_source", z.open_from_source, f);
  find(library, "zip_source_free", z.source_free, f);
  find(library, "zip_source_function_create", z.source_function_create, f);
  find(library, "zip_source_seek_compute_offset", z.source_seek_compute_offset, f);
  find(library, "zip_stat_index", z.stat_index, f);
  find(library, "zip_stat_init", z.stat_init, f);
  return loaded;
}

const Loaded& loaded() {
  // A local static is initialised once even when threads race to it. A failed load is kept too and
  // not tried again.
  static const Loaded once = load();
  return once;
}

}  // namespace

Result<const LibZip*> load_libzip() {
  const Loaded& l = loaded();
  if (!l.failure.empty()) return fail(Error(ZipErrorKind::io, l.failure));
  return &l.calls;
}

const LibZip& libzip() {
  const Loaded& l = loaded();
  // An archive is only ever open after a successful load.
  if (!l.failure.empty()) std::abort();
  return l.calls;
}

}  // namespace qor::platform::zipio
