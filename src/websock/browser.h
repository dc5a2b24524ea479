// What the browsers' port reads from an upgrade request besides the upgrade itself:
// whether the page that opened the socket may connect, and the browser's own address
// when a reverse proxy on this host forwarded the request. Pure code over the neutral
// view of a request (upgrade.h), so the fuzz build links it alone.
//
// Origins: an empty list lets every request in, with or without an Origin header;
// otherwise the request's Origin must equal one of the listed origins, compared without
// regard to case. A request without an Origin header does not match a list.
//
// Forwarded address: the last X-Forwarded-For field of the request, the text after its
// last comma (all of it without a comma), trimmed of blanks; if that is an IP address it
// is the client's, otherwise there is none. The browsers' port listens on loopback only,
// so whoever sends that field is a proxy on this host, and the last entry is the one the
// nearest proxy appended (those before it come from the browser and prove nothing).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "websock/upgrade.h"

namespace velmora::websock {

// The value of the first field called `name` (in any case), trimmed; none without one.
std::optional<std::string_view> fieldValue(std::span<const Field> fields, std::string_view name);

bool originAllowed(std::optional<std::string_view> origin, std::span<const std::string> allowed);

// The client's address as the nearest proxy reported it, in the usual text of an IP
// address (IPv6 without brackets); none when the request carries no usable one.
std::optional<std::string> forwardedFor(std::span<const Field> fields);

}  // namespace velmora::websock
