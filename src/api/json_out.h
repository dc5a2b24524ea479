// The API's JSON writer.
//
// An answer is built as a Boost.JSON value (objects keep the order their keys were put
// in) and written as compact JSON followed by a newline. In strings the characters <, >
// and & are written \u003c, \u003e and \u0026, so that an answer pasted into a web page
// cannot open a tag; a byte that is not part of valid UTF-8 is written \ufffd, so that
// the answer is valid JSON whatever a stored text holds. Both happen in one pass over
// the serialized text: outside strings JSON has neither those characters nor bytes
// above 0x7F, so every one the pass meets is inside a string.
//
// Nothing here touches a socket: the fuzz build links this file alone.
#pragma once

#include <string>

#include <boost/json/value.hpp>

#include "store/records.h"

namespace velmora::api {

// The value as the API writes it, newline included.
std::string writeJSON(const boost::json::value& v);

// A time as its stamp, or null for the zero time.
boost::json::value stampOrNull(store::Time t);
// A time as its stamp.
boost::json::value stamp(store::Time t);

}  // namespace velmora::api
