// The constant-time check of the bearer secret.
#include "api/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <string>

namespace velmora::api {

namespace {

std::array<std::uint8_t, 32> digest(std::string_view a, std::string_view b) {
  std::string text;
  text.reserve(a.size() + b.size());
  text.append(a).append(b);
  std::array<std::uint8_t, 32> out{};
  unsigned int n = 0;
  if (EVP_Digest(text.data(), text.size(), out.data(), &n, EVP_sha256(), nullptr) != 1 || n != out.size()) {
    // Without SHA-256 no secret can be checked; nothing may pass.
    std::abort();
  }
  OPENSSL_cleanse(text.data(), text.size());
  return out;
}

}  // namespace

Secret::Secret(std::string_view secret) : want_(digest("Bearer ", secret)), empty_(secret.empty()) {}

bool Secret::allows(std::string_view authorization) const {
  const auto got = digest(authorization, {});
  const bool same = CRYPTO_memcmp(got.data(), want_.data(), want_.size()) == 0;
  return same && !empty_;
}

}  // namespace velmora::api
