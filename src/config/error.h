// Errors of the start-up: a value holding the text the operator reads after "velmora:".
//
// Reading the command line, the configuration file and the secret files fails with an
// Error whose text names what caused it (an option, a key, a file and its line). A
// caller that adds context puts its own name in front (`wrap`), so the operator sees
// the whole chain in one line: "velmora.conf: api: must be a loopback address, ...".
#pragma once

#include <boost/system/result.hpp>
#include <string>
#include <string_view>

namespace velmora::config {

struct Error {
  std::string text;
};

[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <typename T>
using Result = boost::system::result<T, Error>;
using Status = boost::system::result<void, Error>;

// Wraps an error with the name of what caused it: "-api: " + the cause.
inline Error wrap(std::string_view prefix, const Error& cause) { return Error{std::string(prefix) + ": " + cause.text}; }

}  // namespace velmora::config
