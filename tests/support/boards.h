// A leaderboard as a test's game lists it: its id (the label too), sort, keep rule and
// who submits to it.
#pragma once

#include <string>
#include <utility>

#include "store/records.h"

namespace velmora::testsupport {

inline store::Board board(std::string id, std::string sort, std::string keep, std::string submit = "players") {
  store::Board b;
  b.ID = std::move(id);
  b.Label = b.ID;
  b.Sort = std::move(sort);
  b.Keep = std::move(keep);
  b.Submit = std::move(submit);
  return b;
}

}  // namespace velmora::testsupport
