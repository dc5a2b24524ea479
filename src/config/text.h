// Small text helpers of the configuration readers: trimming, splitting at blanks, and
// quoting a text so that a message shows it on one line and unambiguously.
//
// "Blanks" are the ASCII white space characters: space, tab, line feed, carriage
// return, vertical tab and form feed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::config {

inline constexpr std::string_view kBlanks = " \t\r\n\v\f";

// `s` without blanks at either end.
std::string_view trim(std::string_view s);

// The pieces of `s` between runs of blanks; none for a text of blanks only.
std::vector<std::string> fields(std::string_view s);

// `s` in double quotes with Go-style escapes: \" and \\, \a \b \f \n \r \t \v, \xNN
// for other ASCII controls and for bytes that are not well-formed UTF-8, \uNNNN or
// \UNNNNNNNN for code points that would not show as themselves (C1 controls, blanks
// other than the space, invisible formatting, private use, non-characters). Every
// other character is kept, so the result is valid UTF-8 without control characters.
std::string quote(std::string_view s);

}  // namespace velmora::config
