// A connection refused at admission: it says why in one piece and closes.
//
// The refusal goes out through the connection's own transport and writer, so it is
// written the way everything else is on that port (a WebSocket refusal is a frame), and
// counts as a task like any connection. A peer that takes none of it within `limit` is
// cut off with it. `done`, when given, runs once the refusal has ended either way.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "net/transport.h"
#include "runtime/runtime.h"

namespace velmora::net {

void refuse(runtime::Runtime& rt, std::unique_ptr<Transport> transport, std::string remote, std::string bytes,
            runtime::Duration limit, std::function<void()> done = {});

}  // namespace velmora::net
