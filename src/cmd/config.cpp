// Service mode: the configuration file, the secret files, the MySQL store, then `serve`.
//
// Everything that can be checked before the hub starts is checked first, in a fixed
// order, and the first failure ends start-up with its cause wrapped in the name of what
// caused it ("dsn_file: ...", "tls_cert, tls_key: ..."). The secrets go from their files
// to the store and the API and nowhere else: they are never logged, and every error
// names the file, never its content.
//
// A database that does not answer yet (the machine is booting, the server restarts) is
// tried again with growing pauses (1, 2, 4, 8, 15, 15 ... s) for two minutes before
// start-up gives up; each retry is logged with its error, which never holds the
// password (the store's errors never echo the connection string). The store's threads
// are as many as its pool has connections, so a call never waits for a thread while a
// connection is free. The store is closed only after `serve` has returned, when nothing
// that uses it runs any more.
#include <thread>

#include "cmd/command.h"
#include "cmd/listen.h"
#include "config/config.h"
#include "config/secret.h"
#include "store/mysqlstore/mysqlstore.h"

namespace velmora::cmd {

Result<std::shared_ptr<mysqlstore::MySQLStore>> openMySQL(const log::Logger& logger, const std::string& dsn,
                                                          const retrySchedule& retry) {
  using Clock = std::chrono::steady_clock;
  const auto giveUp = Clock::now() + retry.giveUp;
  auto delay = retry.first;
  for (;;) {
    const auto ctx = store::Context{}.withTimeout(retry.attempt);
    auto opened = mysqlstore::Open(ctx, dsn);
    if (opened) return std::shared_ptr<mysqlstore::MySQLStore>(std::move(*opened));
    const std::string why = opened.error().message();
    if (Clock::now() + delay > giveUp) return Error{"database: " + why};
    logger.warn("database not ready; retrying", {{"err", why}, {"in", delay}});
    std::this_thread::sleep_for(delay);
    delay = std::min(delay * 2, retry.most);
  }
}

Status runService(const std::string& path, serviceOptions opts) {
  auto cfg = config::readConfig(path);
  if (!cfg) return cfg.error();
  const log::Logger logger = opts.logger ? *opts.logger : newLogger(cfg->debug());

  auto dsn = config::readSecret(cfg->dsnFile, config::kLeastDSN);
  if (!dsn) return wrap("dsn_file", dsn.error());
  auto secret = config::readSecret(cfg->apiSecretFile, config::kLeastAPISecret);
  if (!secret) return wrap("api_secret_file", secret.error());

  auto opened = openMySQL(logger, *dsn, opts.retry);
  if (!opened) return opened.error();
  // Closed on every way out, after serve has returned.
  struct Closer {
    std::shared_ptr<mysqlstore::MySQLStore> st;
    ~Closer() { (void)st->Close(); }
  } db{std::move(*opened)};

  portSettings ports;
  ports.MaxConns = cfg->maxConns;
  ports.mode = "service";
  ports.storeThreads = static_cast<int>(mysqlstore::PoolLimits{}.MaxOpen);
  // Service mode never opens a plain game servers' port, and never makes its own
  // certificate: without tls_cert and tls_key the game servers' port stays off.
  if (!cfg->serverListen.empty()) {
    if (cfg->tlsCert.empty()) {
      logger.warn("the game servers' port is off: the config has no tls_cert and tls_key");
    } else {
      auto tls = serverTLS(cfg->tlsCert, cfg->tlsKey, false);
      if (!tls) return wrap("tls_cert, tls_key", tls.error());
      ports.servers.addr = cfg->serverListen;
      ports.servers.cert = cfg->tlsCert;
      ports.servers.key = cfg->tlsKey;
      ports.servers.tls = tls->tls;
      ports.servers.fingerprint = tls->fingerprint;
    }
  }
  ports.web.addr = cfg->webListen;
  ports.web.origins = cfg->webOrigins;
  ports.proxyFrom = cfg->proxyFrom;
  ports.gameMap = cfg->gameMap;
  ports.hubName = cfg->hubName;
  ports.turnCheck = std::chrono::milliseconds(cfg->turnCheckMs);

  return serve(logger, db.st, cfg->listen, cfg->api, *secret, std::move(ports));
}

}  // namespace velmora::cmd
