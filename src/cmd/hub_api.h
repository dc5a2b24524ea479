// The running hub as the local API sees it: api::Hub over hub::Hub.
//
// The API and the hub do not know each other (the hub sits below the API's caller, and
// the API reaches the hub only through its own small interface), so the composition
// root adapts one to the other here. Every operation passes straight through to the
// hub's entry point of the same name; only the shapes of the answers change.
#pragma once

#include "api/hub.h"

namespace velmora::hub {
class Hub;
}

namespace velmora::cmd {

class HubApi final : public api::Hub {
 public:
  // `h` outlives the adaptor: the API is shut down before the hub closes.
  explicit HubApi(hub::Hub& h) : hub_(h) {}

  boost::asio::awaitable<store::Status> GameChanged(store::Context ctx, std::string game) override;
  store::Expected<api::IssuedTicket> IssueTicket(std::int64_t player, std::string game) override;
  int KickPlayer(std::int64_t player) override;
  void KickToken(std::string token) override;
  std::vector<std::string> Online(std::string game) override;
  std::map<std::string, int> OnlineCounts() override;
  boost::asio::awaitable<store::Status> PlayerDeleted(store::Context ctx, std::int64_t player) override;
  boost::asio::awaitable<store::Expected<int>> PlayerSanctioned(store::Context ctx, std::int64_t player) override;
  bool ServerConnected(std::string game) override;
  void ServerKeyChanged(std::string game) override;

 private:
  hub::Hub& hub_;
};

}  // namespace velmora::cmd
