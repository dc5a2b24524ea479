// A connection refused at admission (see refusal.h).
#include "net/refusal.h"

#include <limits>

#include "net/connection.h"

namespace velmora::net {

namespace {

class Refusal final : public Connection {
 public:
  Refusal(runtime::Runtime& rt, std::unique_ptr<Transport> transport, std::string remote, std::function<void()> done)
      : Connection(rt, std::move(transport), Bounds{2, std::numeric_limits<std::int64_t>::max()}, 0,
                   std::move(remote)),
        done_(std::move(done)) {}
  using Connection::startWriteOnly;

 private:
  // Input is not wanted: the first read ends the reader, leaving only the refusal's write.
  void onInput(std::string_view, bool) override { readEnded(); }
  void onCutOff(CutOff, std::int64_t) override {}
  // done runs at teardown, whether the refusal was written or cut off by the deadline.
  void onTeardown() override {
    if (done_) done_();
  }

  std::function<void()> done_;
};

}  // namespace

void refuse(runtime::Runtime& rt, std::unique_ptr<Transport> transport, std::string remote, std::string bytes,
            runtime::Duration limit, std::function<void()> done) {
  auto c = std::make_shared<Refusal>(rt, std::move(transport), std::move(remote), std::move(done));
  // The bytes are queued and the close requested before writing starts, so the writer finds the
  // whole refusal and ends the connection once it is out.
  c->queue(bytes);
  c->closeWhenWritten();
  c->setWriteDeadline(limit);
  c->startWriteOnly();
}

}  // namespace velmora::net
