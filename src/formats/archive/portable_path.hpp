#pragma once
// The portable relative path rule of package payloads: a path that every supported file system
// stores under the same name, that cannot climb out of its folder and that names no device.
// Model packages, their installer and LoRA packages all apply it.
#include <string_view>

#include "core/result.hpp"

namespace qor::formats {

// Success, or the first rule the path breaks, with the whole path quoted:
//   "unsafe absolute or non-portable path \"...\"": empty, a leading "/" or "\", any "\", or ":"
//     as the second character;
//   "unsafe path segment in \"...\"": an empty, "." or ".." segment between "/";
//   "non-portable Windows path segment in \"...\"": a segment over 255 bytes, ending in " " or
//     ".", holding a control character, one of < > : " | ? *, or bytes that are not UTF-8;
//   "reserved Windows path segment in \"...\"": a device name (CON, PRN, AUX, NUL, COM1-COM9,
//     LPT1-LPT9, any letter case) before the segment's first ".".
Status check_portable_payload_path(std::string_view path);

// Whether a path segment names a Windows device: its text before the first "." is CON, PRN, AUX,
// NUL, COM1-COM9 or LPT1-LPT9, ignoring ASCII letter case.
bool is_reserved_windows_device(std::string_view segment);

}  // namespace qor::formats
