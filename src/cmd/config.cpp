#include "cmd/command.h"

namespace velmora::cmd {

// Service mode reads its configuration file, its secret files and its MySQL store here;
// until the MySQL store exists it refuses to start rather than run half configured.
Status runService(const std::string& path) {
  return Error{"-config " + path + ": service mode is not available in this build yet; use -dev"};
}

}  // namespace velmora::cmd
