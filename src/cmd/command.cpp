#include "cmd/command.h"

#include <csignal>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "api/api.h"
#include "cmd/hub_api.h"
#include "cmd/hub_metrics.h"
#include "cmd/measured_store.h"
#include "config/text.h"
#include "cmd/listen.h"
#include "hub/hub.h"
#include "metrics/metrics.h"
#include "proxyproto/proxyproto.h"
#include "store/memstore/memstore.h"
#include "store/store.h"

namespace velmora::cmd {

log::Logger newLogger(bool debug) {
  return log::Logger(std::make_shared<log::FdSink>(2), debug ? log::Level::Debug : log::Level::Info);
}

namespace {

// "127.0.0.1:6502" or "[::]:6502".
std::string endpointText(const tcp::endpoint& ep) {
  std::ostringstream os;
  os << ep;
  return os.str();
}

std::string joinBlanks(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

// The pieces of a list given as one option, separated by commas or blanks.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  std::string piece;
  for (char c : text + ",") {
    if (c == ',' || c == ' ' || c == '\t') {
      if (!piece.empty()) out.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  return out;
}

}  // namespace

Status serve(const log::Logger& logger, std::shared_ptr<store::Store> st, const std::string& addr,
             const std::string& api, const std::string& apiSecret, portSettings ports) {
  // The stop signals, taken before any port opens and before the hub starts a thread.
  // A signal that comes before the stop watcher runs waits in the set.
  asio::io_context sigio(1);
  asio::signal_set signals(sigio, SIGINT, SIGTERM);

  // The operators' figures: the hub's events, its sessions at each scrape, and every
  // store call, the hub's and the API's, measured on its way to the store.
  auto figures = std::make_shared<metrics::Metrics>();
  auto hubFigures = std::make_shared<HubMetrics>(figures);
  st = measuredStore(std::move(st), figures);

  runtime::Config cfg;
  cfg.Store = st;
  cfg.Logger = logger;
  cfg.Figures = hubFigures;
  cfg.MaxConns = static_cast<int>(ports.MaxConns);
  cfg.StoreInline = ports.storeInline;
  cfg.StoreThreads = ports.storeThreads;
  cfg.ProxyFrom = ports.proxyFrom;
  cfg.TurnCheck = ports.turnCheck;
  if (!ports.gameMap.empty()) {
    cfg.Serving = std::make_shared<runtime::Serving>(ports.gameMap, ports.hubName);
    if (auto err = cfg.Serving->load()) return Error{"game_map: " + *err};
    logger.info("serving the games of the map", {{"map", ports.gameMap}, {"hub", ports.hubName}});
  }
  std::unique_ptr<hub::Hub> h = hub::Hub::New(std::move(cfg));
  hubFigures->watch(*h);

  // The local API, once started, stops first on every way out: what it runs uses the
  // hub, so it must be over before the hub closes. (Declared after the hub, it also
  // goes before it.)
  std::unique_ptr<api::Server> apiServer;
  auto stopAll = [&] {
    if (apiServer) apiServer->Shutdown(ports.apiGrace);
    h->Close();
  };
  // Every failure from here closes the hub (and with it every port opened so far) and
  // waits for its tasks before the store can go.
  auto fail = [&](const Error& e) -> Status {
    stopAll();
    return e;
  };

  auto players = listen(h->runtime().io(), addr);
  if (!players) return fail(players.error());
  const std::string playersAddr = endpointText(players->local_endpoint());

  // The other ports open and log here, in their fixed order: the game servers' and the
  // browsers' ports are served by the hub, each as a task of its own; the local API by its
  // own server, stopped before the hub closes.

  if (!ports.servers.addr.empty()) {
    auto acc = listen(h->runtime().io(), ports.servers.addr);
    if (!acc) return fail(acc.error());
    const std::string at = endpointText(acc->local_endpoint());
    h->ServeServers(std::move(*acc), ports.servers.tls, "game servers' port");
    logger.info("game servers' port listening", {{"addr", at}, {"certificate", ports.servers.fingerprint}});
  }
  if (!ports.servers.plain.empty()) {
    auto acc = listen(h->runtime().io(), ports.servers.plain);
    if (!acc) return fail(acc.error());
    const std::string at = endpointText(acc->local_endpoint());
    h->ServeServers(std::move(*acc), nullptr, "game servers' plain port");
    logger.warn("game servers' plain port listening, without TLS: for development only", {{"addr", at}});
  }
  if (!ports.web.addr.empty()) {
    auto acc = listen(h->runtime().io(), ports.web.addr);
    if (!acc) return fail(acc.error());
    const std::string at = endpointText(acc->local_endpoint());
    h->ServeWeb(std::move(*acc), ports.web.origins);
    logger.info("browsers' port listening", {{"addr", at}, {"origins", joinBlanks(ports.web.origins)}});
  }
  if (!api.empty()) {
    auto ln = listen(h->runtime().io(), api);
    if (!ln) return fail(ln.error());
    api::Config ac;
    ac.Store = st;
    ac.Hub = std::make_shared<HubApi>(*h);
    ac.Secret = apiSecret;
    ac.Logger = logger;
    ac.Version = std::string(kVersion);
    ac.Metrics = figures;
    // A store that waits is called on the hub's store threads, never on a network
    // thread; the in-memory one in place.
    if (!ports.storeInline) {
      ac.Blocking = [&rt = h->runtime()](std::function<void()> job) { rt.onStoreThreads(std::move(job)); };
    }
    apiServer = std::make_unique<api::Server>(api::New(std::move(ac)), api::Limits{}, logger);
    apiServer->start(std::move(*ln));
    logger.info("local API listening", {{"addr", endpointText(apiServer->address())}});
  }
  st.reset();  // the hub and the API hold it from here

  logger.info("velmora listening", {{"addr", playersAddr}, {"mode", ports.mode}, {"version", kVersion}});

  // The stop watcher: the first signal shuts down, the API first; any later one has no
  // further effect (the set keeps them from killing the process).
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;  // cancelled: serving ended on an error
    logger.info("shutting down");
    stopAll();
  });
  std::thread watcher([&sigio] { sigio.run(); });

  auto served = h->Serve(std::move(*players));
  if (served && served != runtime::ErrClosed) {
    // The accept loop failed: stop the watcher (or let it finish a shutdown it began),
    // then stop everything ourselves.
    asio::post(sigio, [&signals] { signals.cancel(); });
    watcher.join();
    stopAll();
    return Error{"accept tcp " + playersAddr + ": " + served.message()};
  }
  // Closed by the watcher: Close has returned once the watcher ends.
  watcher.join();
  return {};
}

Result<std::shared_ptr<memstore::MemStore>> newDevStore(const std::vector<store::Game>& games) {
  std::shared_ptr<memstore::MemStore> st = memstore::New(memstore::Options{.Dev = true});
  store::Context ctx;
  for (const auto& g : games) {
    auto added = st->AddGame(ctx, g);
    if (!added) return Error{"-game " + g.ID + ": " + added.error().message()};
  }
  return st;
}

Status runDev(const devOptions& opts, std::optional<log::Logger> logger) {
  log::Logger lg = logger ? *logger : newLogger(opts.verbose);

  auto st = newDevStore(opts.games);
  if (!st) return st.error();

  std::string api = opts.api;
  if (api == "off") {
    api.clear();
  } else if (auto s = checkLoopback(api); !s) {
    return wrap("-api", s.error());
  }

  serverPort servers = opts.servers;
  if (servers.addr == "off") servers.addr.clear();
  if (!servers.plain.empty()) {
    if (auto s = checkLoopback(servers.plain); !s) return wrap("-plainservers", s.error());
  }
  webPort web = opts.web;
  if (web.addr == "off") {
    web.addr.clear();
  } else if (auto s = checkLoopback(web.addr); !s) {
    return wrap("-web", s.error());
  }
  if (!servers.addr.empty()) {
    auto tls = serverTLS(servers.cert, servers.key, true);
    if (!tls) return wrap("-cert, -key", tls.error());
    servers.tls = tls->tls;
    servers.fingerprint = tls->fingerprint;
  }
  if (opts.apiSecret.size() < 16) {
    return Error{std::string(kDevSecretEnv) + ": want at least 16 characters"};
  }

  portSettings ports;
  ports.MaxConns = opts.maxconns;
  ports.mode = "dev";
  ports.storeInline = true;
  ports.servers = std::move(servers);
  ports.web = std::move(web);
  for (const auto& from : opts.proxyFrom) {
    if (!proxyproto::parseNetwork(from))
      return Error{"-proxyfrom: " + config::quote(from) + " is not an address or a network such as 10.0.0.0/8"};
  }
  ports.proxyFrom = opts.proxyFrom;
  return serve(lg, std::move(*st), opts.addr, api, opts.apiSecret, std::move(ports));
}

int run(const std::vector<std::string>& args, const std::function<void(std::string_view)>& out,
        const std::function<void(std::string_view)>& err) {
  FlagSet fs("velmora");
  std::string config, addr, api, servers, cert, key, plain, webAddr, webOrigins, proxyFrom;
  bool dev = false, verbose = false, version = false;
  std::int64_t maxconns = 0;
  gameFlags games;
  fs.String("config", &config, "", "run the service with this config file (see deploy/velmora.conf.example)");
  fs.Bool("dev", &dev, false, "development mode: in-memory store, any game id, the token is the handle");
  fs.String("addr", &addr, ":6502", "-dev: address to listen on for Commodores");
  fs.String("api", &api, "127.0.0.1:6580", "-dev: address of the local API (\"off\" for none)");
  fs.Bool("v", &verbose, false, "-dev: log each connection");
  fs.Int("maxconns", &maxconns, 1000, "-dev: most connections at once", 1, std::numeric_limits<int>::max());
  fs.Bool("version", &version, false, "print the version and exit");
  fs.String("servers", &servers, "127.0.0.1:6503", "-dev: address of the game servers' port, TLS (\"off\" for none)");
  fs.String("cert", &cert, "", "-dev: the servers' port's certificate, PEM (default: a self-signed one)");
  fs.String("key", &key, "", "-dev: its private key, PEM");
  fs.String("plainservers", &plain, "",
            "-dev: also serve game servers without TLS on this loopback address, for SDK transports without TLS "
            "(default: none)");
  fs.String("web", &webAddr, "off",
            "-dev: address of the browsers' WebSocket port, on loopback, such as 127.0.0.1:6504 (default off)");
  fs.String("weborigins", &webOrigins, "",
            "-dev: the pages that may connect to -web, separated by commas (default: any)");
  fs.String("proxyfrom", &proxyFrom, "",
            "-dev: TCP proxies whose connections open with a PROXY header naming the client, addresses or "
            "networks separated by commas (default: none)");
  fs.Var("game", &games,
         "-dev: register a game as ID:MIN:MAX[:KIND[:MODE]], or ID:MIN:MAX:WORLD[:INSTANCE[:PRESENCE]] "
         "(repeatable); others get 2:8, live, relay");

  auto parsed = fs.Parse(args);
  if (parsed.kind == ParseOutcome::Help) {
    err(fs.Usage());
    return 0;
  }
  if (parsed.kind == ParseOutcome::Refused) {
    err(parsed.problem + "\n" + fs.Usage());
    return 2;
  }
  if (version) {
    out("velmora " + std::string(kVersion) + "\n");
    return 0;
  }

  Status result;
  if (dev && !config.empty()) {
    result = Error{"give -dev or -config, not both"};
  } else if (dev) {
    devOptions o;
    o.addr = addr;
    o.api = api;
    o.maxconns = maxconns;
    o.verbose = verbose;
    o.games = games.games();
    o.servers.addr = servers;
    o.servers.cert = cert;
    o.servers.key = key;
    o.servers.plain = plain;
    o.web.addr = webAddr;
    o.web.origins = splitList(webOrigins);
    o.proxyFrom = splitList(proxyFrom);
    if (const char* secret = std::getenv(kDevSecretEnv); secret != nullptr && *secret != '\0') {
      o.apiSecret = secret;
    }
    result = runDev(o);
  } else if (!config.empty()) {
    result = runService(config);
  } else {
    result = Error{"give -config FILE for the service, or -dev for development"};
  }
  if (!result) {
    err("velmora: " + result.error().text + "\n");
    return 1;
  }
  return 0;
}

}  // namespace velmora::cmd
