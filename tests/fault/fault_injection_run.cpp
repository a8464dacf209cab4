// The fault-injection run: a client logged in through TLS discovery and subscribed, while the
// simulated server injects random faults (cut frames, resets, garbage, bad lengths and check
// codes, silences, drips, broken LZ4 batches). It checks, from what the server recorded and
// what the handler and log sink saw, that every outage ends in a re-login that re-sends the
// saved subscriptions in order, that records flow again afterwards, that no callback arrives
// after Close returns, that memory stays flat, and that no secret reaches any log line.
//
//   fault_injection_run [--seconds N (120)] [--seed S] [--kinds cut,reset,...] [--eager]
//                       [--rss-growth-mib M] [--warmup-seconds W]
//
// --eager: faults come as soon as a session is logged in, also while it re-sends the saved
// subscriptions; a session cut short must have re-sent a leading part of them, in order.
//
// Exit status 0 when every check holds, 1 otherwise, 2 for a bad command line. The seed is
// printed first; giving it again repeats the same sequence of faults. Main thread and library
// threads (handler and sink, see run_support.h).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "run_support.h"
#include "support/sim_server.h"

namespace {

using wyq_fault::Clock;
using wyq_fault::CountingHandler;
using wyq_fault::LogWatch;
using wyq_fault::ResidentMiB;
using wyq_test::JsonElements;
using wyq_test::JsonInt;
using wyq_test::JsonMember;
using wyq_test::JsonQuote;
using wyq_test::JsonString;
using wyq_test::ReplyOk;
using wyq_test::SimServer;
namespace gw = wyq_fault::gw;
using namespace std::chrono_literals;

// The credentials: each of them must stay out of every log line.
constexpr const char* kUser = "fault-user";
constexpr const char* kPassword = "Fault-Run-Pw-7341";
constexpr const char* kKey = "fault-run-key-16";  // 16 characters: an AES-128 key
constexpr const char* kToken = "fault-run-token-5521";

// Time-outs of the client, shrunk so that outages are found and mended within seconds.
constexpr int kServerTimeoutSeconds = 3;  // "server_heartbeat_timeout"
constexpr double kSilenceSeconds = 5.0;   // longer than kServerTimeoutSeconds
constexpr double kServerHeartbeatSeconds = 1.0;

// Generous waits: the run decides by events, these only bound them.
constexpr auto kRecoveryWait = 90s;       // for the last re-login and re-subscription
constexpr auto kMarkerWait = 30s;         // for a record pushed after recovery
constexpr double kSimWaitSeconds = 30.0;  // waits inside the simulator

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers keep freed memory in quarantine and shadow it: a looser bound.
constexpr double kDefaultGrowthMiB = 384;
#else
constexpr double kDefaultGrowthMiB = 64;
#endif

struct Options {
  double seconds = 120;
  long long seed = -1;  // -1: the simulator chooses
  double growth_mib = kDefaultGrowthMiB;
  double warmup_seconds = -1;  // -1: a quarter of the run, at least 10 s
  std::string kinds;           // comma-separated fault kinds; empty: every kind
  bool eager = false;          // faults do not wait for the re-subscription
};

bool ParseNumber(const char* text, double& out) {
  char* end = nullptr;
  out = std::strtod(text, &end);
  return end != text && *end == '\0' && out >= 0;
}

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--eager") {
      options.eager = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    if (name == "--kinds") {
      options.kinds = argv[++i];
      continue;
    }
    double value = 0;
    if (!ParseNumber(argv[++i], value)) return false;
    if (name == "--seconds") {
      options.seconds = value;
    } else if (name == "--seed") {
      options.seed = static_cast<long long>(value);
    } else if (name == "--rss-growth-mib") {
      options.growth_mib = value;
    } else if (name == "--warmup-seconds") {
      options.warmup_seconds = value;
    } else {
      return false;
    }
  }
  if (options.warmup_seconds < 0) options.warmup_seconds = std::max(10.0, options.seconds / 4);
  return options.seconds > 0;
}

// Collects failed checks; each is printed at once.
class Verdict {
 public:
  void Check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    std::fflush(stdout);
    if (!ok) ++failures_;
  }
  int failures() const { return failures_; }

 private:
  int failures_ = 0;
};

// What the simulator recorded about the data connections.
struct ServerRecord {
  std::vector<long long> logged_in;                    // data connections, in login order
  std::set<long long> disconnected;                    // connections that ended
  std::map<long long, std::vector<std::string>> subs;  // subscription bodies per connection
};

ServerRecord ReadServerRecord(SimServer& sim) {
  ServerRecord record;
  const std::string logins =
      sim.Control(R"({"cmd":"events","event":"logged_in","server":"data0"})");
  for (const std::string& e : JsonElements(JsonMember(logins, "events"))) {
    record.logged_in.push_back(JsonInt(e, "conn"));
  }
  const std::string ends = sim.Control(R"({"cmd":"events","event":"disconnect"})");
  for (const std::string& e : JsonElements(JsonMember(ends, "events"))) {
    record.disconnected.insert(JsonInt(e, "conn"));
  }
  for (const std::string& f : sim.Received(R"("type":"MD_SUBSCRIBE_REQUEST","raw":false)")) {
    record.subs[JsonInt(f, "conn")].push_back(JsonMember(f, "body"));
  }
  return record;
}

// Data connections the simulator still holds open.
int OpenDataConnections(SimServer& sim) {
  int open = 0;
  const std::string status = sim.Control(R"({"cmd":"status"})");
  for (const std::string& c : JsonElements(JsonMember(status, "connections"))) {
    open += JsonString(c, "kind") == "data" && JsonMember(c, "open") == "true";
  }
  return open;
}

// True once the newest logged-in connection is open and has every subscription.
bool Recovered(SimServer& sim) {
  const ServerRecord record = ReadServerRecord(sim);
  if (record.logged_in.empty()) return false;
  const long long last = record.logged_in.back();
  const auto subs = record.subs.find(last);
  return record.disconnected.count(last) == 0 && subs != record.subs.end() &&
         subs->second.size() >= static_cast<std::size_t>(wyq_fault::kSessionSubscriptions);
}

// Faults after which the link cannot go on: resets, silences longer than the client's server
// time-out, and cuts followed by a close or reset. (The library reads past bad check codes and
// drops broken LZ4 batches on a live link; garbage and bad lengths end it only when what
// follows cannot be read as frames.)
int BreakingFaults(const std::string& status) {
  int n = 0;
  for (const std::string& fault : JsonElements(JsonMember(status, "faults"))) {
    const std::string kind = JsonString(fault, "kind");
    n += kind == "reset" || kind == "silence" ||
         (kind == "cut" && JsonString(fault, "then") != "none");
  }
  return n;
}

template <class Predicate>
bool WaitUntil(Predicate done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

void SetProperties() {
  const std::pair<const char*, int> properties[] = {
      {"connect_wait_time", 2},
      {"send_wait_timeout", 2},
      {"recv_wait_timeout", 2},
      {"recv_n_timeout", 1},
      {"discovery_server_wait_timeout", 2},
      {"heartbeat_sleep_time", 1},
      {"server_heartbeat_timeout", kServerTimeoutSeconds},
      {"subscribe_response_message_wait_time", 2},
      {"login_try_count", 3},
      {"login_discovery_try_count", 3},
      {"thread_pool_init_size", 2},
  };
  for (const auto& p : properties) {
    if (gw::set_int_property_value(p.first, p.second) != 0) {
      std::fprintf(stderr, "property %s refused\n", p.first);
    }
  }
}

// Samples the resident set size once a second while the faults run.
struct RssTrack {
  double at_warmup = 0;
  double peak_after_warmup = 0;
  double last = 0;
  bool warm = false;
  void Sample(double elapsed, double warmup) {
    last = ResidentMiB();
    if (!warm && elapsed >= warmup) {
      warm = true;
      at_warmup = last;
    }
    if (warm) peak_after_warmup = std::max(peak_after_warmup, last);
  }
};

void PrintTail(const LogWatch& log) {
  std::printf("---- last library log lines ----\n");
  for (const std::string& line : log.tail()) std::fputs(line.c_str(), stdout);
}

int Run(const Options& options) {
  Verdict verdict;
  const double run_seconds = options.seconds;
  const std::string scenario = std::string(R"({"discovery":{"token":)") + JsonQuote(kToken) + "}}";
  SimServer sim({"--key", kKey, "--user", std::string(kUser) + ":" + kPassword,
                 "--heartbeat-interval", std::to_string(kServerHeartbeatSeconds), "--scenario",
                 scenario, "--max-seconds", std::to_string(static_cast<int>(run_seconds) + 600)});
  if (!sim.ok()) {
    std::printf("FAIL the simulated server did not start: %s\n", sim.error().c_str());
    return 1;
  }

  gw::init_env();
  LogWatch log({kPassword, kKey, kToken}, /*secrets_to_come=*/true);
  gw::close_cout_log();
  gw::set_global_log(&log);
  gw::set_tls_verify_peer(true);
  SetProperties();
  verdict.Check(gw::set_key(reinterpret_cast<const unsigned char*>(kKey)) == 1,
                "the password key is taken");

  CountingHandler handler;
  gw::TazqClientInterface* client =
      gw::ClientFactory::Instance()->CreateClientInterface(true, sim.cert_dir().c_str());
  if (client == nullptr) {
    std::printf("FAIL no client (certificates in %s)\n", sim.cert_dir().c_str());
    gw::set_global_log(nullptr);
    gw::fini_env();
    return 1;
  }
  client->RegistHandle(&handler);
  const int login =
      client->LoginByServiceDiscovery("127.0.0.1", sim.discovery_port(), kUser, kPassword, false);
  verdict.Check(login == 0, "login through discovery: " + std::to_string(login));
  const int subscribed = login == 0 ? wyq_fault::SubscribeSession(*client) : -1;
  verdict.Check(subscribed == 0, "subscriptions accepted: " + std::to_string(subscribed));

  // The password's cipher text, as the server received it, is a secret too.
  const auto logins = sim.Received(R"("type":"LOGIN_REQUEST","server":"discovery","raw":false)");
  if (!logins.empty()) {
    const std::string body = JsonMember(logins.front(), "body");
    log.AddSecret(JsonString(JsonMember(JsonMember(body, "loginRequest"), "uwp"), "password"));
  }

  // Eager faults: slow subscription replies keep each re-subscription open long enough to be
  // hit.
  if (options.eager) sim.Control(R"({"cmd":"set","scenario":{"subscribe":{"delay":0.3}}})");

  // The faults: as many as fit into the run; each waits for a recovered session (eager: for a
  // logged-in one).
  std::string faults =
      R"({"cmd":"faults","count":100000,"seconds":)" + std::to_string(run_seconds) +
      (options.eager ? R"(,"gap":[0.05,1.0])" : R"(,"gap":[0.5,2.0])") + R"(,"silence_seconds":)" +
      std::to_string(kSilenceSeconds) + R"(,"subscriptions":)" +
      std::to_string(options.eager ? 0 : wyq_fault::kSessionSubscriptions) +
      R"(,"push_every":0.1,"records":[)" + wyq_fault::TickRecords(1052) + "]";
  if (options.seed >= 0) faults += R"(,"seed":)" + std::to_string(options.seed);
  if (!options.kinds.empty()) {
    std::string kinds;
    std::size_t from = 0;
    while (from <= options.kinds.size()) {
      const std::size_t comma = std::min(options.kinds.find(',', from), options.kinds.size());
      kinds += (kinds.empty() ? "" : ",") + JsonQuote(options.kinds.substr(from, comma - from));
      from = comma + 1;
    }
    faults += R"(,"kinds":[)" + kinds + "]";
  }
  faults += "}";
  const std::string started = subscribed == 0 ? sim.Control(faults) : "";
  verdict.Check(ReplyOk(started), "fault run started: " + started);
  std::printf("seed %lld\n", JsonInt(started, "seed", -1));
  std::fflush(stdout);

  // Sample memory while the faults run; the run ends by its own time limit.
  RssTrack rss;
  const auto begun = Clock::now();
  std::string status;
  const auto run_deadline = begun + std::chrono::duration<double>(run_seconds) + 120s;
  while (ReplyOk(started)) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - begun).count();
    rss.Sample(elapsed, options.warmup_seconds);
    status = sim.Control(R"({"cmd":"faults_status"})");
    if (JsonString(status, "state") != "running" || Clock::now() >= run_deadline) break;
    std::this_thread::sleep_for(1s);
  }
  std::printf("fault run: %s, %lld faults %s, %lld records pushed\n",
              JsonString(status, "state").c_str(), JsonInt(status, "injected"),
              JsonMember(status, "counts").c_str(), JsonInt(status, "pushed_records"));
  verdict.Check(
      JsonString(status, "state") == "time_limit" || JsonString(status, "state") == "done",
      "the fault run ended by its bounds: " + JsonString(status, "state"));

  // Recovery: the last outage also ends in a re-login with every subscription re-sent, and
  // records reach the handler again.
  const bool recovered = WaitUntil([&] { return Recovered(sim); }, kRecoveryWait);
  verdict.Check(recovered, "the session recovered after the last fault");
  // A marker each second until one arrives: the last fault may have left the open link inside
  // a frame (a cut with nothing after it, garbage, a wrong total length), and then what comes
  // next completes that frame and is lost until the client drops the stream by itself (a
  // length out of range, or the server's silence) and logs in again.
  int markers_sent = 0;
  auto next_marker = Clock::now();
  const bool marker_arrived = WaitUntil(
      [&] {
        if (handler.markers() > 0) return true;
        if (Clock::now() >= next_marker) {
          sim.Control(R"({"cmd":"push","records":[{"marketDataType":"MD_TICK","mdStock":)"
                      R"({"TAZQSecurityID":"999999.SH","LastPx":1}}]})");
          ++markers_sent;
          next_marker = Clock::now() + 1s;
        }
        return false;
      },
      kMarkerWait);
  std::printf("markers pushed until one arrived: %d\n", markers_sent);
  verdict.Check(marker_arrived, "a record pushed after recovery reached the handler");

  // What the server recorded: every logged-in connection but the last ended, and each got
  // the same subscription requests, in the same order, as the first.
  const ServerRecord record = ReadServerRecord(sim);
  const std::size_t sessions = record.logged_in.size();
  std::printf(
      "data sessions %zu, outages %zu, client re-logins %llu (OnReconnect), "
      "login successes %llu, failures %llu, no-connection events %llu\n",
      sessions, sessions > 0 ? sessions - 1 : 0,
      static_cast<unsigned long long>(handler.reconnects()),
      static_cast<unsigned long long>(handler.login_successes()),
      static_cast<unsigned long long>(handler.login_failures()),
      static_cast<unsigned long long>(handler.no_connections()));
  const int breaking = BreakingFaults(status);
  verdict.Check(sessions >= static_cast<std::size_t>(breaking) + 1,
                "each of the " + std::to_string(breaking) +
                    " faults that end a link (resets, silences, cuts that close) was an outage");
  const std::vector<std::string> want = sessions > 0 ? record.subs.count(record.logged_in[0]) != 0
                                                           ? record.subs.at(record.logged_in[0])
                                                           : std::vector<std::string>{}
                                                     : std::vector<std::string>{};
  verdict.Check(want.size() == static_cast<std::size_t>(wyq_fault::kSessionSubscriptions),
                "the first session carried the " +
                    std::to_string(wyq_fault::kSessionSubscriptions) + " subscriptions");
  int resubscribed = 0;
  int interrupted = 0;
  for (std::size_t i = 0; i < sessions; ++i) {
    const long long conn = record.logged_in[i];
    const bool last = i + 1 == sessions;
    if (!last && record.disconnected.count(conn) == 0) {
      verdict.Check(false, "session on connection " + std::to_string(conn) +
                               " is still open while a later one logged in");
    }
    const auto got = record.subs.find(conn);
    std::vector<std::string> subs =
        got != record.subs.end() ? got->second : std::vector<std::string>{};
    // A saved request whose reply did not come in time is sent again at once, unchanged: a
    // repeat of the same frame, not a change of order.
    subs.erase(std::unique(subs.begin(), subs.end()), subs.end());
    // An eager fault may end a session while it re-subscribes: a leading part, in order.
    const bool cut_short = options.eager && !last && subs.size() < want.size() &&
                           std::equal(subs.begin(), subs.end(), want.begin());
    if (subs == want) {
      resubscribed += i > 0;
    } else if (cut_short) {
      ++interrupted;
    } else {
      verdict.Check(false, "connection " + std::to_string(conn) + " got " +
                               std::to_string(subs.size()) +
                               " subscription requests, not the saved ones in order");
    }
  }
  if (options.eager) {
    std::printf("sessions ended while re-subscribing: %d\n", interrupted);
  }
  verdict.Check(sessions == 0 || resubscribed + interrupted + 1 == static_cast<int>(sessions),
                "every re-login re-sent the saved subscriptions in order (" +
                    std::to_string(resubscribed) + " re-logins)");
  // Eager faults also end logins whose re-subscription the client had not finished: the
  // server saw those sessions, the handler rightly no OnReconnect.
  verdict.Check(options.eager ? sessions < 2 || handler.reconnects() >= 1
                              : handler.reconnects() + 1 >= sessions,
                "the handler heard OnReconnect for every completed re-login");

  // Close under fire: records in flight and the link just reset, so that Close meets the
  // handle threads busy and the heartbeat thread logging in again (how far it got depends on
  // the delay, taken from the seed). Nothing may reach the handler once Close returned: watched
  // until the client is deleted, which joins every library thread. No connection may stay.
  const long long pushed_before_close =
      JsonInt(sim.Control(R"({"cmd":"faults_status"})"), "pushed_records");
  sim.Control(R"({"cmd":"push","repeat":250,"records":[)" + wyq_fault::TickRecords(1053) + "]}");
  sim.Control(R"({"cmd":"drop","how":"reset"})");
  const auto close_delay = std::chrono::milliseconds(JsonInt(started, "seed", 0) % 2000);
  std::this_thread::sleep_for(close_delay);
  client->Close();
  handler.MarkClosed();
  gw::ClientFactory::Uninstance();
  verdict.Check(handler.late_callbacks() == 0,
                "no callback after Close returned, " + std::to_string(close_delay.count()) +
                    " ms after a reset (" + std::to_string(handler.late_callbacks()) + " late)");
  verdict.Check(WaitUntil([&] { return OpenDataConnections(sim) == 0; }, 10s),
                "no data connection left open once the client is deleted");
  std::printf("records: %lld pushed, %llu received by the handler\n", pushed_before_close,
              static_cast<unsigned long long>(handler.received()));

  // Memory.
  std::printf("rss: %.1f MiB at warm-up (%.0f s), %.1f MiB peak after, %.1f MiB last\n",
              rss.at_warmup, options.warmup_seconds, rss.peak_after_warmup, rss.last);
  verdict.Check(!rss.warm || rss.peak_after_warmup - rss.at_warmup <= options.growth_mib,
                "memory stayed within " + std::to_string(static_cast<int>(options.growth_mib)) +
                    " MiB of its warm-up size");

  // Secrets.
  gw::set_global_log(nullptr);
  WaitUntil([&] { return !gw::log_sink_in_use(&log); }, 10s);
  const std::vector<std::string> leaks = log.leaks();
  for (std::size_t i = 0; i < leaks.size() && i < 5; ++i) {
    std::printf("secret in log line: %s", leaks[i].c_str());
  }
  verdict.Check(leaks.empty(), "no secret in any of " + std::to_string(log.lines()) +
                                   " log lines (" + std::to_string(log.error_lines()) +
                                   " of them errors)");
  if (verdict.failures() > 0) {
    PrintTail(log);
    std::printf("---- simulator faults ----\n%s\n", status.c_str());
  }
  gw::open_cout_log();
  gw::fini_env();
  std::printf("%s: %d failed checks (seed %lld)\n", verdict.failures() == 0 ? "PASS" : "FAIL",
              verdict.failures(), JsonInt(started, "seed", -1));
  return verdict.failures() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(
        stderr,
        "usage: %s [--seconds N] [--seed S] [--kinds K,...] [--eager] [--rss-growth-mib M] "
        "[--warmup-seconds W]\n",
        argv[0]);
    return 2;
  }
  return Run(options);
}
