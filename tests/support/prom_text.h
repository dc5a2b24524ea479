// Reading the Prometheus text format in tests: every sample by its series.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

namespace velmora::testsupport {

// The samples of an exposition, by series ("name{labels}") and value; every family
// must have its HELP and TYPE lines before its samples.
inline std::map<std::string, double> samples(const std::string& text) {
  std::map<std::string, double> out;
  std::map<std::string, bool> typed;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("# TYPE ", 0) == 0) {
      typed[line.substr(7, line.find(' ', 7) - 7)] = true;
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    const auto blank = line.rfind(' ');
    const std::string series = line.substr(0, blank);
    std::string family = series.substr(0, series.find('{'));
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      const std::string s(suffix);
      if (family.size() > s.size() && family.compare(family.size() - s.size(), s.size(), s) == 0 &&
          !typed.count(family))
        family.resize(family.size() - s.size());
    }
    EXPECT_TRUE(typed.count(family)) << "no TYPE before " << line;
    out[series] = std::stod(line.substr(blank + 1));
  }
  return out;
}

}  // namespace velmora::testsupport
