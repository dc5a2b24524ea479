// velmora-load --selftest: the generator's checks of its own parsing and statistics.
#pragma once

namespace velmora::load {

// Runs every check, prints the failures; returns the exit status (0: all passed).
int selftest();

}  // namespace velmora::load
