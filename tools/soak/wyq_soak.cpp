// wyq_soak: a long session against the simulated servers, to watch memory and the record
// backlog over time. It logs in through TLS discovery like the live-session example, makes the
// same kind of subscriptions, and has the server stream ticks at three times the example's
// rate (60 records/s) while the handler stalls every so often; the link is dropped now and then
// so that re-logins happen. Each minute it prints the resident set size, the records pushed,
// received and handled (pushed - handled is the backlog: the library exposes no queue depth),
// and the re-logins.
//
//   wyq_soak [--seconds 3600] [--rate 60] [--slow-every 500] [--slow-ms 200]
//            [--drop-every 600] [--report-every 60]
//
// Not a test: it prints figures and ends with status 0 unless the session cannot start.
// Threads: main (reports), a pusher (drives the server), the library's threads (handler).

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "run_support.h"
#include "support/sim_server.h"

namespace {

using wyq_fault::Clock;
using wyq_fault::CountingHandler;
using wyq_fault::LogWatch;
using wyq_fault::ResidentMiB;
using wyq_test::JsonInt;
using wyq_test::ReplyOk;
using wyq_test::SimServer;
namespace gw = wyq_fault::gw;
using namespace std::chrono_literals;

constexpr const char* kUser = "soak-user";
constexpr const char* kPassword = "Soak-Pw-2207";
// The server pushes one batch per tick of this period.
constexpr auto kPushPeriod = 200ms;

struct Options {
  double seconds = 3600;
  double rate = 60;          // records per second: 3 x the live-session example's 20
  double slow_every = 500;   // every Nth record the handler stalls ...
  double slow_ms = 200;      // ... for this long
  double drop_every = 600;   // seconds between link drops; 0: none
  double report_every = 60;  // seconds between report lines
};

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    char* end = nullptr;
    const double value = std::strtod(argv[i + 1], &end);
    if (end == argv[i + 1] || *end != '\0' || value < 0) return false;
    if (name == "--seconds") {
      o.seconds = value;
    } else if (name == "--rate") {
      o.rate = value;
    } else if (name == "--slow-every") {
      o.slow_every = value;
    } else if (name == "--slow-ms") {
      o.slow_ms = value;
    } else if (name == "--drop-every") {
      o.drop_every = value;
    } else if (name == "--report-every") {
      o.report_every = value;
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && o.seconds > 0 && o.rate > 0 && o.report_every > 0;
}

std::string WallClock() {
  const std::time_t now = std::time(nullptr);
  char text[32];
  std::strftime(text, sizeof text, "%H:%M:%S", std::gmtime(&now));
  return text;
}

// Drives the server: a batch every kPushPeriod (rate x period records, ticks of the streamed
// securities in turn) and a link drop every drop_every seconds. Counts the records pushed.
class Pusher {
 public:
  Pusher(SimServer& sim, const Options& options) : sim_(sim), options_(options) {}
  ~Pusher() { Stop(); }

  void Start() {
    thread_ = std::thread([this] { Loop(); });
  }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  long long pushed() const { return pushed_.load(); }
  long long drops() const { return drops_.load(); }

 private:
  void Loop() {
    const auto start = Clock::now();
    auto next = start;
    auto next_drop = start + std::chrono::duration<double>(options_.drop_every);
    double owed = 0;  // records due but not yet pushed (the rate needs not divide evenly)
    int price = 1000;
    const double per_tick = options_.rate * std::chrono::duration<double>(kPushPeriod).count();
    const int ids = static_cast<int>(wyq_fault::StreamedIds().size());
    while (!stop_.load()) {
      next += kPushPeriod;
      owed += per_tick;
      const int batches = static_cast<int>(owed) / ids;  // one tick per security per batch
      if (batches > 0) {
        owed -= batches * ids;
        const std::string reply =
            sim_.Control(R"({"cmd":"push","repeat":)" + std::to_string(batches) +
                         R"(,"records":[)" + wyq_fault::TickRecords(++price) + "]}");
        if (ReplyOk(reply)) pushed_.fetch_add(static_cast<long long>(batches) * ids);
      }
      if (options_.drop_every > 0 && Clock::now() >= next_drop) {
        next_drop += std::chrono::duration<double>(options_.drop_every);
        if (ReplyOk(sim_.Control(R"({"cmd":"drop","how":"reset"})"))) drops_.fetch_add(1);
      }
      std::this_thread::sleep_until(next);
    }
  }

  SimServer& sim_;
  const Options options_;
  std::atomic<bool> stop_{false};
  std::atomic<long long> pushed_{0};
  std::atomic<long long> drops_{0};
  std::thread thread_;
};

void Report(double elapsed, const Pusher& pusher, const CountingHandler& handler,
            const LogWatch& log, long long slow_calls) {
  const long long handled = static_cast<long long>(handler.handled());
  std::printf(
      "%s  %6.0f s  rss %7.1f MiB  pushed %9lld  received %9llu  handled %9lld  "
      "backlog %6lld  slow %5lld  drops %3lld  re-logins %3llu  log %llu lines (%llu errors)\n",
      WallClock().c_str(), elapsed, ResidentMiB(), pusher.pushed(),
      static_cast<unsigned long long>(handler.received()), handled, pusher.pushed() - handled,
      slow_calls, pusher.drops(), static_cast<unsigned long long>(handler.reconnects()),
      static_cast<unsigned long long>(log.lines()),
      static_cast<unsigned long long>(log.error_lines()));
  std::fflush(stdout);
}

int Run(const Options& options) {
  SimServer sim({"--user", std::string(kUser) + ":" + kPassword, "--heartbeat-interval", "1",
                 "--max-seconds", std::to_string(static_cast<long long>(options.seconds) + 600)});
  if (!sim.ok()) {
    std::fprintf(stderr, "the simulated server did not start: %s\n", sim.error().c_str());
    return 1;
  }
  gw::init_env();
  LogWatch log({kPassword});
  gw::close_cout_log();
  gw::set_global_log(&log);
  gw::set_tls_verify_peer(true);

  std::atomic<long long> slow_calls{0};
  const auto slow_every = static_cast<std::uint64_t>(options.slow_every);
  const auto slow_for = std::chrono::duration<double, std::milli>(options.slow_ms);
  CountingHandler handler([&](std::uint64_t n) {
    if (slow_every > 0 && n % slow_every == 0) {
      slow_calls.fetch_add(1);
      std::this_thread::sleep_for(slow_for);
    }
  });
  gw::TazqClientInterface* client =
      gw::ClientFactory::Instance()->CreateClientInterface(true, sim.cert_dir().c_str());
  int status = 1;
  if (client == nullptr) {
    std::fprintf(stderr, "no client: certificates of %s not loaded\n", sim.cert_dir().c_str());
  } else {
    client->RegistHandle(&handler);
    const int login =
        client->LoginByServiceDiscovery("127.0.0.1", sim.discovery_port(), kUser, kPassword, false);
    const int subscribed = login == 0 ? wyq_fault::SubscribeSession(*client) : -1;
    if (login != 0 || subscribed != 0) {
      std::fprintf(stderr, "login %d, subscriptions %d\n", login, subscribed);
    } else {
      std::printf(
          "soak: %.0f s at %.0f records/s, handler stalls %.0f ms every %.0f records, "
          "link dropped every %.0f s\n",
          options.seconds, options.rate, options.slow_ms, options.slow_every, options.drop_every);
      Pusher pusher(sim, options);
      const auto start = Clock::now();
      pusher.Start();
      auto next_report = start + std::chrono::duration<double>(options.report_every);
      const auto end = start + std::chrono::duration<double>(options.seconds);
      Report(0, pusher, handler, log, slow_calls.load());
      while (Clock::now() < end) {
        std::this_thread::sleep_until(std::min(next_report, end));
        next_report += std::chrono::duration<double>(options.report_every);
        Report(std::chrono::duration<double>(Clock::now() - start).count(), pusher, handler, log,
               slow_calls.load());
      }
      pusher.Stop();
      // The backlog drains once pushing stops (bounded wait), then the final line.
      const auto drain_end = Clock::now() + 30s;
      while (static_cast<long long>(handler.handled()) < pusher.pushed() &&
             Clock::now() < drain_end) {
        std::this_thread::sleep_for(100ms);
      }
      std::printf("end:\n");
      Report(std::chrono::duration<double>(Clock::now() - start).count(), pusher, handler, log,
             slow_calls.load());
      std::printf("secrets in the log: %zu lines\n", log.leaks().size());
      status = 0;
    }
  }
  gw::ClientFactory::Uninstance();
  gw::set_global_log(nullptr);
  while (gw::log_sink_in_use(&log)) std::this_thread::sleep_for(1ms);
  gw::open_cout_log();
  gw::fini_env();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: %s [--seconds N] [--rate R] [--slow-every N] [--slow-ms MS] "
                 "[--drop-every S] [--report-every S]\n",
                 argv[0]);
    return 2;
  }
  return Run(options);
}
