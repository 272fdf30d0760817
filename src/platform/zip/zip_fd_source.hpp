#pragma once
// A libzip source over a plain descriptor (private to the zip layer): reads use pread, so no
// path is ever reopened and the descriptor's own file offset is left alone.
#include <zip.h>

#include <cstdint>

#include "platform/zip/zip_end_records.hpp"
#include "platform/zip/zip_reader.hpp"

namespace qor::platform::zipio {

// A source of the bytes [0, size) of fd; fd is not closed. While *checked holds bytes, reads are
// served from those copies alone (the end of the file elsewhere); once it is empty, from fd. The
// vector must outlive the source.
zip_source_t* pread_source(int fd, std::uint64_t size, const std::vector<CheckedBytes>* checked,
                           zip_error_t* error);

// A libzip failure as an Error: read, seek and memory failures are `io`, everything else
// `invalid`.
Error to_zip_error(zip_error_t* error);

}  // namespace qor::platform::zipio
