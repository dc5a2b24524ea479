// The API's shared secret and the check of a request's Authorization header.
//
// The header must be exactly "Bearer " and the secret. The comparison must not tell an
// attacker how much of a guess was right, nor how long the secret is: both texts are
// hashed with SHA-256 and the two 32-byte digests are compared with CRYPTO_memcmp, whose
// time does not depend on where they differ. The expected digest is computed once; the
// secret itself is not kept. An empty secret accepts nothing.
//
// Nothing here touches a socket.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace velmora::api {

class Secret {
 public:
  explicit Secret(std::string_view secret);

  // True when the Authorization header's value grants access.
  bool allows(std::string_view authorization) const;

 private:
  std::array<std::uint8_t, 32> want_{};
  bool empty_ = true;
};

}  // namespace velmora::api
