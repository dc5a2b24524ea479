// Network addresses as the operator writes them, and the rule for addresses that must
// stay on this machine.
//
// An address is "host:port", "[v6]:port" or ":port" (every address). The local API and
// the browsers' port must never be reachable from outside: `checkLoopback` admits only
// "localhost" and literal addresses in 127.0.0.0/8 or ::1 (written plainly or as
// IPv4-mapped IPv6). A host name other than "localhost" is refused, since what it
// resolves to can change; so is an address with a zone ("[::1%lo]").
//
// Pure text work (no sockets, no name lookups), so the configuration reader that uses
// it can be fuzzed on its own.
#pragma once

#include <string>
#include <string_view>

#include "config/error.h"

namespace velmora::config {

struct HostPort {
  std::string host, port;
};

// Splits "host:port", "[v6]:port" or ":port"; the error names the address.
Result<HostPort> splitHostPort(std::string_view address);

// Refuses every address that does not stay on this machine with "must be a loopback
// address, such as 127.0.0.1:6580"; an address that does not split is refused with the
// error of `splitHostPort`. The callers wrap the error with the name of their option or
// key.
Status checkLoopback(std::string_view address);

}  // namespace velmora::config
