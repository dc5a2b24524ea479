// A connection refused at admission (see refusal.h).
#include "net/refusal.h"

#include <limits>

#include "net/connection.h"

namespace velmora::net {

namespace {

class Refusal final : public Connection {
 public:
  using Connection::Connection;
  using Connection::startWriteOnly;

 private:
  void onInput(std::string_view, bool) override { readEnded(); }
  void onCutOff(CutOff, std::int64_t) override {}
};

}  // namespace

void refuse(runtime::Runtime& rt, std::unique_ptr<Transport> transport, std::string remote, std::string bytes,
            runtime::Duration limit) {
  Bounds bounds{2, std::numeric_limits<std::int64_t>::max()};
  auto c = std::make_shared<Refusal>(rt, std::move(transport), bounds, 0, std::move(remote));
  c->queue(Batch{std::move(bytes), {}, false});
  c->closeWhenWritten();
  c->setWriteDeadline(limit);
  c->startWriteOnly();
}

}  // namespace velmora::net
