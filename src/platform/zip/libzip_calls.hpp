#pragma once
// libzip's functions, loaded the first time an archive is opened (private to the zip layer). The
// short-lived programs mostly open none (the runtime manager is started afresh for every runtime
// operation), and loading libzip with the libraries it needs costs each start milliseconds.
#include <zip.h>

#include "core/result.hpp"

namespace qor::platform::zipio {

struct LibZip {
  decltype(&::zip_discard) discard;
  decltype(&::zip_error_code_zip) error_code_zip;
  decltype(&::zip_error_fini) error_fini;
  decltype(&::zip_error_init) error_init;
  decltype(&::zip_error_set) error_set;
  decltype(&::zip_error_strerror) error_strerror;
  decltype(&::zip_error_to_data) error_to_data;
  decltype(&::zip_file_get_external_attributes) file_get_external_attributes;
  decltype(&::zip_get_error) get_error;
  decltype(&::zip_get_name) get_name;
  decltype(&::zip_get_num_entries) get_num_entries;
  decltype(&::zip_open_from_source) open_from_source;
  decltype(&::zip_source_free) source_free;
  decltype(&::zip_source_function_create) source_function_create;
  decltype(&::zip_source_seek_compute_offset) source_seek_compute_offset;
  decltype(&::zip_stat_index) stat_index;
  decltype(&::zip_stat_init) stat_init;
};

// The library, loaded once for the process; an `io` error when it cannot be loaded.
Result<const LibZip*> load_libzip();

// The library of an archive already open (load_libzip has succeeded).
const LibZip& libzip();

}  // namespace qor::platform::zipio
