// The entry of the Parcelry service: the command line, configuration, the credential
// bootstrap, the logger, every long-lived object, the two routers and their middleware,
// the HTTP server on a background thread, and the graceful stop on SIGINT/SIGTERM.
// Everything built here lives until the process ends and is shared read-only by the
// request threads.
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "admin/credentials.h"
#include "admin/handler.h"
#include "config/loader.h"
#include "docs/handler.h"
#include "handler/handler.h"
#include "http/mux.h"
#include "http/server.h"
#include "log/logger.h"
#include "metrics/http.h"
#include "metrics/recorder.h"
#include "middleware/auth.h"
#include "middleware/cors.h"
#include "middleware/requestid.h"
#include "service/parcelry.h"
#include "service/verify.h"
#include "service/verify_report.h"
#include "storage/local.h"
#include "storage/s3.h"
#include "storage/tree.h"
#include "util/iolimit.h"
#include "util/mutex.h"
#include "util/telemetry.h"
#include "util/thread_annotations.h"
#include "util/timefmt.h"

namespace parcelry {
namespace {

constexpr std::string_view kDefaultConfigPath = "./config.yaml";
constexpr auto kShutdownGrace = std::chrono::seconds(5);

void printUsage(const char* program) {
  std::fprintf(
      stderr,
      "Usage of %s:\n"
      "  -config string\n"
      "    \tpath to configuration file (default \"%s\")\n"
      "  -repair\n"
      "    \twith -verify: remove the objects whose content does not match their digest\n"
      "  -verify\n"
      "    \tcheck every stored object against its recorded SHA-256, print the problems as JSON lines, and exit\n",
      program, kDefaultConfigPath.data());
}

struct CommandLine {
  std::string configPath{kDefaultConfigPath};
  bool verify = false;            // -verify: check the stored objects instead of serving
  bool repair = false;            // -repair: with -verify, remove the damaged objects
  std::optional<int> exitStatus;  // set when the process must end right away
};

// The conventional single-dash option syntax: -config x, -config=x, --config x; -h and
// -help print the usage; parsing stops at the first argument that is not an option
// and at "--". -verify and -repair are switches: alone, or with =true / =false (the
// spellings 1, t, T, TRUE, True and 0, f, F, FALSE, False as well).
CommandLine parseCommandLine(int argc, char** argv) {
  CommandLine out;
  const char* program = argc > 0 ? argv[0] : "parcelry";
  // A usage error: the message, then the usage, and exit status 2.
  auto usageError = [&](const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    printUsage(program);
    out.exitStatus = 2;
    return out;
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string_view name = arg.substr(1);
    if (name[0] == '-') {
      name.remove_prefix(1);
      if (name.empty()) break;  // "--" ends the options
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') return usageError("bad flag syntax: " + std::string(arg));
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      printUsage(program);
      out.exitStatus = 0;
      return out;
    }
    if (name == "verify" || name == "repair") {
      bool on = true;
      if (value) {
        static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
        static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
        if (std::ranges::find(kTrue, *value) != std::end(kTrue)) {
          on = true;
        } else if (std::ranges::find(kFalse, *value) != std::end(kFalse)) {
          on = false;
        } else {
          return usageError("invalid boolean value \"" + std::string(*value) + "\" for -" + std::string(name) +
                            ": parse error");
        }
      }
      (name == "verify" ? out.verify : out.repair) = on;
      continue;
    }
    if (name != "config") return usageError("flag provided but not defined: -" + std::string(name));
    if (!value) {
      if (i + 1 >= argc) return usageError("flag needs an argument: -" + std::string(name));
      value = argv[++i];
    }
    out.configPath = std::string(*value);
  }
  if (out.repair && !out.verify) return usageError("flag -repair needs -verify");
  return out;
}

// -verify: checks every stored object against the digest its upload recorded, prints
// each problem and then a summary as JSON lines on standard output, and ends with 1
// when an object is damaged (repaired or not) or the upload directory cannot be
// listed, else 0. Only the upload directory of storage.backend "local" is checked; any
// other store ends it with 1 at once. After a pass that listed the directory it leaves
// the report the console marks damaged objects from (service/verify_report.h); a
// report that cannot be written is said on standard error and changes no exit status.
// Safe beside a running service on the same directory; it serves nothing, bootstraps
// no credentials and writes no log records.
int runVerify(const config::Config& cfg, bool repair) {
  if (cfg.Storage.Backend != "local") {
    std::fprintf(stderr, "verification failed: -verify checks the upload directory of storage.backend \"local\"; "
                         "an S3 store checks its objects itself\n");
    return 1;
  }
  auto backend = storage::OpenLocalBackend(cfg.Storage.UploadDir);
  service::VerifyReport report;
  report.verifiedAt = FormatRFC3339UTC(std::time(nullptr));
  auto summary = service::VerifyObjects(*backend, service::VerifyOptions{.repair = repair},
                                        [&report](const service::VerifyFinding& finding) {
                                          std::printf("%s\n", service::FindingJSON(finding).c_str());
                                          service::NoteFinding(report, finding);
                                        });
  if (!summary) {
    std::fprintf(stderr, "verification failed: %s\n", summary.error().Message().c_str());
    return 1;
  }
  // The console's marks; the pass itself stands without them (a read-only directory).
  if (auto written = service::WriteVerifyReport(cfg.Storage.UploadDir, report); !written) {
    std::fprintf(stderr, "verification report not written: %s\n", written.error().Message().c_str());
  }
  std::printf("%s\n", service::SummaryJSON(*summary).c_str());
  std::fflush(stdout);
  return service::FoundCorruption(*summary) ? 1 : 0;
}

// The bucket store of storage.backend "s3": its backend, made and checked now. Logs
// "storage backend" (info) with where the archives are; the keys are never logged.
Result<std::unique_ptr<storage::Backend>> openS3Store(const S3Config& c, log::Logger& logger) {
  auto made = storage::NewS3Backend(c, {.maxBufferBytes = static_cast<size_t>(c.maxBufferBytes)});
  if (!made) return Fail(made.error());
  logger.Info("storage backend", {log::String("backend", "s3"), log::String("endpoint", c.endpoint),
                                  log::String("bucket", c.bucket), log::String("prefix", c.prefix)});
  return std::unique_ptr<storage::Backend>(std::move(*made));
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal";
  }
}

// What the main thread waits for: the first stop signal (a queue of one; later signals
// are dropped) or the serving thread's failure (at most one).
struct StopEvents {
  Mutex mu;
  CondVar changed;
  std::optional<int> quit GUARDED_BY(mu);
  std::optional<Error> serverErr GUARDED_BY(mu);
};

// The allocator keeps what a thread freed in that thread's arena, one arena per thread
// up to eight per core, and trimming does not give all of it back: after a burst of
// connections (large request heads, many workers) the process would keep tens of MiB it
// no longer uses. Two arenas (each thread still has its own cache of small blocks) let
// the server's periodic trim return it. MALLOC_ARENA_MAX, when set, decides instead.
void boundAllocatorArenas() {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, 2);
}

// Without an admin user name or password in the configuration: makes both up, writes
// them into the file at `configPath`, loads the file again into `cfg` and prints the
// new credentials. False, with the cause on standard error, when any of it failed.
bool bootstrapCredentials(const std::string& configPath, Result<config::Config>& cfg) {
  if (!cfg->Auth.AdminUsername.empty() && !cfg->Auth.AdminPassword.empty()) return true;
  auto generated = admin::GenerateCredentials(configPath);
  if (!generated) {
    std::fprintf(stderr, "failed to generate admin credentials: %s\n", generated.error().Message().c_str());
    return false;
  }
  cfg = config::Load(configPath);
  if (!cfg) {
    std::fprintf(stderr, "failed to reload configuration: %s\n", cfg.error().Message().c_str());
    return false;
  }
  std::printf("Admin credentials generated\nUsername: %s\nPassword: %s\nSaved to config.yaml\n",
              generated->username.c_str(), generated->password.c_str());
  std::fflush(stdout);
  return true;
}

// From here SIGINT and SIGTERM are delivered into `quit` by one thread. They are
// blocked before any other thread starts (the service's rescan thread, the server's
// threads), and every thread inherits the mask, so no other thread takes them. Returns
// the set that thread waits for.
sigset_t blockStopSignals() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  return stopSignals;
}

// The file service over the configured store. A bucket is checked before anything is
// served: a missing bucket, refused keys or an endpoint that does not answer end the
// start with the cause on standard error (null is returned).
std::unique_ptr<service::ParcelryService> openService(const config::Config& cfg, log::Logger& logger) {
  std::unique_ptr<storage::Backend> store;
  if (cfg.Storage.Backend == "s3") {
    auto made = openS3Store(cfg.Storage.S3, logger);
    if (!made) {
      std::fprintf(stderr, "failed to initialize storage backend: %s\n", made.error().Message().c_str());
      return nullptr;
    }
    store = std::move(*made);
  } else {
    store = storage::NewLocalStore(cfg.Storage.UploadDir);
  }
  return service::NewParcelryService(
      cfg.Storage.UploadDir, logger, std::move(store),
      service::CapacityLimits{.maxSizeBytes = cfg.Storage.MaxSizeBytes,
                              .maxUnusedDays = cfg.Storage.MaxUnusedDays,
                              .minFreeBytes = cfg.Storage.MinFreeBytes,
                              .rescanInterval = std::chrono::seconds(cfg.Storage.RescanIntervalSec)},
      cfg.Download.Resumable);
}

// What the gauges of the telemetry read when sampled: the server's load once it exists
// (`serverView`), the stored totals, and the disk of the upload directory.
std::function<metrics::Gauges()> gaugeReader(service::ParcelryService& svc,
                                             const std::atomic<http::Server*>& serverView, std::string uploadDir) {
  return [&svc, &serverView, uploadDir = std::move(uploadDir)] {
    metrics::Gauges gauges;
    if (const http::Server* server = serverView.load()) {
      const auto load = server->CurrentLoad();
      gauges.openConnections = static_cast<int64_t>(load.openConnections);
      gauges.busyWorkers = static_cast<int64_t>(load.busyWorkers);
    }
    const auto stored = svc.StoredTotals();
    gauges.storedObjects = stored.objects;
    gauges.storedBytes = stored.bytes;
    const auto disk = storage::getDiskInfo(uploadDir);
    gauges.diskFreeBytes = static_cast<int64_t>(disk.FreeBytes);
    gauges.diskTotalBytes = static_cast<int64_t>(disk.TotalBytes);
    return gauges;
  };
}

// The two routers; the handler the server runs refers to both, so they live as long as
// the server does.
struct Routes {
  http::ServeMux root;    // health, favicon, docs, the admin console, metrics; "/" to apiMux
  http::ServeMux apiMux;  // the public file API, behind request ids and the API key check
};

// Registers every route in `routes` and returns the handler the server runs: CORS around
// the root router, and every answer reported with the pattern that served it.
http::Handler buildRoutes(Routes& routes, const config::Config& cfg, handler::Handler& h, admin::Handler& adminH,
                          metrics::Recorder& recorder, log::Logger& logger) {
  http::ServeMux& root = routes.root;
  root.Handle("/health", [&h](http::ResponseWriter& w, http::Request& r) { h.HandleHealth(w, r); });
  root.Handle("/favicon.ico", [](http::ResponseWriter& w, http::Request&) { w.writeHeader(204); });
  docs::RegisterRoutes(root, docs::DocumentedFeatures{.readOnlyKeys = !cfg.Auth.ReadOnlyAPIKeys.empty(),
                                                      .resumable = cfg.Download.Resumable});
  adminH.RegisterRoutes(root);
  // Only when enabled: otherwise the path is unknown, as any other.
  if (cfg.Metrics.Enabled) root.Handle("/metrics", metrics::NewScrapeHandler(recorder, cfg.Metrics.Token));

  http::ServeMux& apiMux = routes.apiMux;
  apiMux.Handle("/upload", [&h](http::ResponseWriter& w, http::Request& r) { h.HandleUpload(w, r); });
  auto download = [&h](http::ResponseWriter& w, http::Request& r) { h.HandleDownload(w, r); };
  apiMux.Handle("/download/", download);
  apiMux.Handle("/download", download);
  http::Handler apiHandler = middleware::RequestIDMiddleware(
      middleware::AuthMiddleware(cfg.Auth.APIKey, logger, cfg.Auth.ReadOnlyAPIKeys)(apiMux.AsHandler()));
  root.Handle("/", apiHandler);

  middleware::CORSConfig corsConfig;
  corsConfig.allowedOrigins = cfg.CORS.AllowedOrigins;
  http::Handler corsHandler = middleware::CORSMiddleware(std::move(corsConfig))(root.AsHandler());
  // Every answer is reported with the pattern that served it: the public API's own
  // routes behind the catch-all, "other" for paths nothing serves.
  return metrics::Instrument(corsHandler, [&root, &apiMux](const http::Request& r) {
    const std::string_view route = root.Route(r.path);
    return route == "/" ? apiMux.Route(r.path) : route;
  });
}

// The server's settings from the configuration, serving `served`; what the server
// reports beyond requests goes to `logger`.
http::Server::Options serverOptions(const config::Config& cfg, http::Handler served, log::Logger& logger) {
  http::Server::Options options;
  options.handler = std::move(served);
  options.readHeaderTimeout = std::chrono::seconds(cfg.Server.ReadHeaderTimeoutSec);
  options.bodyStallTimeout = std::chrono::seconds(cfg.Server.BodyStallTimeoutSec);
  options.maxConnections = static_cast<size_t>(cfg.Server.MaxConnections);
  options.maxWorkers = static_cast<size_t>(cfg.Server.MaxWorkers);
  options.warnLog = [&logger](std::string_view msg, std::string_view detail) {
    logger.Warn(msg, {log::String("error", std::string(detail))});
  };
  // What the server reports beyond requests (accept errors, a handler that threw) is a
  // record like every other line on standard error.
  options.errorLog = [&logger](std::string_view text) {
    logger.Error("http server error", {log::String("error", std::string(text))});
  };
  // The health report, the console and the metrics answer while every worker is busy.
  options.reservePaths = {"/health", "/metrics", "/admin", "/admin/"};
  return options;
}

// Starts the thread that turns the blocked stop signals into `events.quit`; it waits
// for signals until the process ends.
void startSignalThread(StopEvents& events, sigset_t stopSignals) {
  std::thread([&events, stopSignals] {
    for (;;) {
      int sig = 0;
      if (sigwait(&stopSignals, &sig) != 0) continue;
      MutexLock lock(events.mu);
      if (!events.quit) events.quit = sig;
      events.changed.SignalAll();
    }
  }).detach();
}

// Starts the thread that listens on `addr` and serves until Shutdown; a failure to
// listen or to serve lands in `events.serverErr`.
std::thread startServing(http::Server& server, const std::string& addr, StopEvents& events, log::Logger& logger) {
  return std::thread([&server, addr, &events, &logger] {
    logger.Info("server starting",
                {log::String("addr", addr), log::String("admin_panel", "http://localhost" + addr + "/admin/"),
                 log::String("api_docs", "http://localhost" + addr + "/docs/")});
    Error err = Error::New("");
    if (auto listened = server.Listen(addr); !listened) {
      err = listened.error();
    } else {
      err = server.Serve();
      if (Is(err, http::ErrServerClosed)) return;
    }
    MutexLock lock(events.mu);
    if (!events.serverErr) events.serverErr = err;
    events.changed.SignalAll();
  });
}

// Serves on `addr` until the first stop signal, then stops gracefully within
// kShutdownGrace, and ends the process: status 0 after a graceful stop, 1 when the
// server failed to start or to stop in time.
[[noreturn]] void serveUntilStopped(http::Server& server, const std::string& addr, sigset_t stopSignals,
                                    service::ParcelryService& svc, log::Logger& logger) {
  StopEvents events;
  startSignalThread(events, stopSignals);
  std::thread serving = startServing(server, addr, events, logger);

  MutexLock lock(events.mu);
  while (!events.quit && !events.serverErr) events.changed.Wait(events.mu);
  if (events.serverErr) {
    logger.Error("server failed to start", {log::Err(*events.serverErr)});
    std::_Exit(1);
  }
  const int sig = *events.quit;
  lock.Unlock();

  logger.Info("received shutdown signal", {log::String("signal", signalName(sig))});
  if (auto stopped = server.Shutdown(std::chrono::steady_clock::now() + kShutdownGrace); !stopped) {
    logger.Error("server shutdown failed", {log::Err(stopped.error())});
    // The uploads still running are abandoned: their temporary files would outlive us.
    (void)svc.RemoveInFlightTemporaries();
    std::_Exit(1);
  }
  serving.join();
  logger.Info("server stopped gracefully");
  logger.Sync();
  // The signal thread waits for signals until the end; leave without unwinding it.
  std::fflush(stdout);
  std::_Exit(0);
}

int run(int argc, char** argv) {
  boundAllocatorArenas();
  CommandLine cmd = parseCommandLine(argc, argv);
  if (cmd.exitStatus) return *cmd.exitStatus;

  auto cfg = config::Load(cmd.configPath);
  if (!cfg) {
    std::fprintf(stderr, "failed to load configuration: %s\n", cfg.error().Message().c_str());
    return 1;
  }
  if (cmd.verify) return runVerify(*cfg, cmd.repair);
  if (!bootstrapCredentials(cmd.configPath, cfg)) return 1;

  auto builtLogger = log::buildLogger(cfg->Log.Level);
  if (!builtLogger) {
    std::fprintf(stderr, "failed to initialize logger: %s\n", builtLogger.error().Message().c_str());
    return 1;
  }
  log::Logger& logger = **builtLogger;
  const sigset_t stopSignals = blockStopSignals();

  auto svc = openService(*cfg, logger);
  if (!svc) return 1;
  // Telemetry: the console's per-minute statistics always, the Prometheus families when
  // metrics are enabled. The gauges read the server once it exists.
  std::atomic<http::Server*> serverView{nullptr};
  metrics::Recorder recorder(cfg->Metrics.Enabled, PARCELRY_VERSION,
                             gaugeReader(*svc, serverView, cfg->Storage.UploadDir));
  telemetry::Install(&recorder);

  auto ioLimiter = NewIOLimiter(0);
  auto h = handler::NewHandler(*svc, logger, ioLimiter.get(), cfg->Download.Resumable);
  // Before serving: no upload of this process can be running yet, and those of other
  // processes sharing the directory keep their temporary files locked.
  h->RemoveStaleTemporaries();
  auto adminH = admin::NewHandler(cfg->Auth.AdminUsername, cfg->Auth.AdminPassword, cfg->Auth.APIKey,
                                  cfg->Server.ServerID, *svc, logger, cfg->Auth.LoginFailuresPerMinute, &recorder);

  Routes routes;
  http::Handler served = buildRoutes(routes, *cfg, *h, *adminH, recorder, logger);
  const std::string addr = ":" + std::to_string(cfg->Server.Port);
  http::Server server(serverOptions(*cfg, std::move(served), logger));
  serverView.store(&server);
  serveUntilStopped(server, addr, stopSignals, *svc, logger);
}

}  // namespace
}  // namespace parcelry

int main(int argc, char** argv) { return parcelry::run(argc, argv); }
