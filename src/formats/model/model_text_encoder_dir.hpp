#pragma once
// "payload/text-encoder-dir.txt": one line naming the payload folder that holds a model's text
// encoder, relative to the payload and without "payload/" or a trailing slash.
#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace qor::formats::model_bundle {

inline constexpr std::string_view kTextEncoderDirPath = "payload/text-encoder-dir.txt";
inline constexpr std::size_t kMaxTextEncoderDirBytes = 4096;

// Checks the file's bytes against the package's file paths: at most 4,096 bytes of UTF-8 that,
// trimmed of white space, is one portable relative folder below which some listed path lies.
Status read_text_encoder_dir(std::string_view bytes, const std::set<std::string>& manifest_paths);

}  // namespace qor::formats::model_bundle
