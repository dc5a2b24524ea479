// Secret files: the database connection string and the local API's secret.
//
// A secret lives in a file of its own, named by the configuration, so the
// configuration can be shared and the secret kept to the service's user (the service
// unit's notes give the owner and mode). The file holds the secret alone; blanks, tabs
// and line ends around it are dropped, so "echo secret > file" works. A secret shorter
// than its least length, or one still holding the example's placeholder CHANGE_ME, is
// refused.
//
// A secret never appears in an error: every message names the file, never its content,
// and nothing here logs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "config/error.h"

namespace velmora::config {

// The largest secret file: a secret is a line, and a path that names something else
// by mistake (a device, a log) must not be read without end.
inline constexpr std::size_t kMaxSecretFile = 64 * 1024;

// Least lengths, in bytes, of the two secrets.
inline constexpr std::size_t kLeastDSN = 1;
inline constexpr std::size_t kLeastAPISecret = 16;

// Reads the secret in the file at `path`: at least `least` bytes once trimmed, without
// the placeholder CHANGE_ME. A file that cannot be read fails as the system says
// ("open PATH: ...").
Result<std::string> readSecret(const std::string& path, std::size_t least);

// The same checks on the file's content; `path` names the file in errors.
Result<std::string> parseSecret(std::string_view content, std::string_view path, std::size_t least);

}  // namespace velmora::config
