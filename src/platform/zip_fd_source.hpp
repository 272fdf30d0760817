#pragma once
// libzip sources over plain descriptors (private to the zip layer): reads use pread and writes
// pwrite, so no path is ever reopened and the descriptor's own file offset is left alone.
#include <zip.h>

#include <cstdint>

#include "platform/zip_reader.hpp"

namespace qor::platform::zipio {

// A source of the bytes [0, size) of fd. When owned, fd is closed when libzip frees the source.
zip_source_t* pread_source(int fd, std::uint64_t size, bool owned, zip_error_t* error);

// A source that libzip writes a whole archive into, from offset 0 of fd (truncated when writing
// begins). fd is not closed. *removed is set when libzip asks to remove the archive, which it
// does instead of writing an archive without entries.
zip_source_t* pwrite_target(int fd, bool* removed, zip_error_t* error);

// A libzip failure as a ZipError: read, seek and memory failures are `io`, everything else
// `invalid`.
ZipError to_zip_error(zip_error_t* error);

}  // namespace qor::platform::zipio
