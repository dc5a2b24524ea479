/*
 * Throws an Error as a std::runtime_error holding its text, at the given source location.
 */
#include "config/error.h"

#include <boost/throw_exception.hpp>
#include <stdexcept>

namespace velmora::config {

void throw_exception_from_error(const Error& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.text), loc);
}

}  // namespace velmora::config
