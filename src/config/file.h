// Reading a file piece by piece, for the configuration and secret readers.
//
// A file is read in pieces of a few KiB and handed on as it comes, so a reader that
// bounds what it keeps (a line, a secret) stays bounded whatever the file holds: a
// path that names /dev/zero or a huge log by mistake costs an error, not the memory
// of the machine. The descriptor is closed on every way out.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "config/error.h"

namespace velmora::config {

// Opens `path` and hands each piece read to `take` until the end of the file, or until
// `take` returns an error, which is returned as it came. Failures name the path in the
// system's words: "open PATH: No such file or directory", "read PATH: Is a directory".
Status readPieces(const std::string& path, const std::function<Status(std::string_view)>& take);

}  // namespace velmora::config
