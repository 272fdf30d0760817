#pragma once
// Some user messages quote "(Windows error N)" and keep that wording on Linux; N comes from the
// failed call's errno through this one table, so every such message quotes the same number for
// the same failure.
namespace qor::platform {

// EEXIST and ENOTEMPTY: 183 (the name is taken); ENOENT: 2; ENOTDIR: 3; EACCES and EPERM: 5;
// EBUSY: 32; EINVAL: 87; ENOSPC: 112; any other errno: 31.
unsigned windows_error_code(int err);

}  // namespace qor::platform
