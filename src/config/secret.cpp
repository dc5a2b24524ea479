/*
 * Reads a secret file whole through readPieces, up to kMaxSecretFile bytes, then checks its
 * trimmed content for length and the placeholder; every error names the path, never the content.
 */
#include "config/secret.h"

#include "config/file.h"
#include "config/text.h"

namespace velmora::config {

Result<std::string> parseSecret(std::string_view content, std::string_view path, std::size_t least) {
  const std::string_view secret = trim(content);
  // The length is counted in bytes after trimming, so "  abc\n" with least 4 fails.
  if (secret.size() < least) {
    return Error{std::string(path) + ": want at least " + std::to_string(least) + " characters"};
  }
  if (secret.find("CHANGE_ME") != std::string_view::npos) {
    return Error{std::string(path) + ": still has the placeholder CHANGE_ME"};
  }
  // (std::string would convert to an Error too: say which side it is.)
  return Result<std::string>(boost::system::in_place_value, secret);
}

Result<std::string> readSecret(const std::string& path, std::size_t least) {
  std::string content;
  auto read = readPieces(path, [&](std::string_view piece) -> Status {
    // The check comes before appending, so at most kMaxSecretFile bytes are ever held; a file of
    // exactly that size passes.
    if (content.size() + piece.size() > kMaxSecretFile) {
      return Error{path + ": longer than " + std::to_string(kMaxSecretFile) + " bytes"};
    }
    content.append(piece);
    return {};
  });
  if (!read) return read.error();
  return parseSecret(content, path, least);
}

}  // namespace velmora::config
