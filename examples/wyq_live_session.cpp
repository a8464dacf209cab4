// wyq_live_session: a complete market-data session to copy from. It logs in through service
// discovery over TLS (the server's certificate verified against the CA in the certificate
// folder), subscribes by security id and by market segment, prints records as they arrive
// under a live status line (records, rate, link state, re-logins), queries reference data once,
// requests a short playback, and ends after --seconds or on Ctrl-C with a summary.
//
// Threads: main() runs the session and redraws the status line; the library calls the
// handler on its handle threads (market data, playback), and on the logging-in or heartbeat
// thread (login events); the log sink runs on any library thread. Everything they share is
// atomic or under a mutex.
//
// Try it against the simulated server: scripts/run-live-session.sh

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <iomanip>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "wyq_gateway.h"

namespace gw = com::tazq::wyq::gateway;
namespace md = com::tazq::wyq::nembrix::model;

namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// Options
// ---------------------------------------------------------------------------------------------

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // the service-discovery server (TLS)
  std::string user;
  std::string password;  // or, with --token, the token
  bool is_token = false;
  std::string cert_folder = ".";
  std::vector<std::string> ids = {"600000.SH", "000001.SZ"};
  int segment_source = 101;  // XSHG
  int segment_type = 2;      // StockType
  double seconds = 0;        // 0: until Ctrl-C
  std::string playback_start = "20240102093000000";
  std::string playback_stop = "20240102093500000";
  int print_per_second = 20;  // record lines printed per second at most (the rest is counted)
  std::string log_file = "wyq_live_session.log";
};

void PrintUsage(const char* program) {
  std::printf(
      "usage: %s --port PORT --user USER (--password P | --token T) [options]\n"
      "  --host HOST            service-discovery server (default 127.0.0.1)\n"
      "  --port PORT            its TLS port\n"
      "  --certs DIR            folder of NembrixClientCert.pem and NembrixClientKeyPkcs8.pem\n"
      "                         (the client's), and cacert.pem (CA of the server) (default .)\n"
      "  --ids A,B,...          security ids to subscribe (default 600000.SH,000001.SZ)\n"
      "  --segment SRC:TYPE     market segment to subscribe (default 101:2, XSHG stocks)\n"
      "  --seconds N            end after N seconds; 0 runs until Ctrl-C (the default)\n"
      "  --playback START,STOP  playback period (default %s,%s)\n"
      "  --print N              print at most N records per second (default 20)\n"
      "  --log FILE             library log file (default wyq_live_session.log)\n"
      "  --help                 this text\n"
      "exit status: 0 after the session, 1 when the client or its login failed, 2 for bad "
      "options\n",
      program, Options().playback_start.c_str(), Options().playback_stop.c_str());
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, separator)) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// A whole decimal integer within [min, max].
bool ParseInt(const std::string& text, long min, long max, int* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < min || value > max) return false;
  *out = static_cast<int>(value);
  return true;
}

// A finite number of seconds, 0 or more.
bool ParseSeconds(const std::string& text, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(value) || value < 0) return false;
  *out = value;
  return true;
}

enum class Parsed { kRun, kHelp, kBad };

// Reads the command line into `options`. A bad option is reported on stderr in one line.
Parsed ParseOptions(int argc, char** argv, Options* options) {
  auto bad = [](const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return Parsed::kBad;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--help" || name == "-h") return Parsed::kHelp;
    static const char* const kKnown[] = {"--host",    "--port",     "--user",  "--password",
                                         "--token",   "--certs",    "--ids",   "--segment",
                                         "--seconds", "--playback", "--print", "--log"};
    if (std::find(std::begin(kKnown), std::end(kKnown), name) == std::end(kKnown)) {
      return bad(name.rfind("-", 0) == 0 ? "unknown option " + name
                                         : "unexpected argument '" + name + "'");
    }
    if (i + 1 >= argc) return bad(name + " needs a value");
    const std::string value = argv[++i];
    const std::string given = name + " '" + value + "'";
    if (name == "--host") {
      options->host = value;
    } else if (name == "--port") {
      if (!ParseInt(value, 1, 65535, &options->port)) return bad(given + ": not a port (1-65535)");
    } else if (name == "--user") {
      options->user = value;
    } else if (name == "--password" || name == "--token") {
      options->password = value;
      options->is_token = name == "--token";
    } else if (name == "--certs") {
      options->cert_folder = value;
    } else if (name == "--ids") {
      options->ids = Split(value, ',');
      if (options->ids.empty()) return bad(given + ": no security id");
    } else if (name == "--segment") {
      const std::vector<std::string> parts = Split(value, ':');
      if (parts.size() != 2 || !ParseInt(parts[0], 0, 65535, &options->segment_source) ||
          !ParseInt(parts[1], 0, 65535, &options->segment_type)) {
        return bad(given + ": not SOURCE:TYPE (two whole numbers, e.g. 101:2)");
      }
    } else if (name == "--seconds") {
      if (!ParseSeconds(value, &options->seconds)) {
        return bad(given + ": not a number of seconds (0 or more)");
      }
    } else if (name == "--playback") {
      const std::vector<std::string> parts = Split(value, ',');
      if (parts.size() != 2) return bad(given + ": not START,STOP");
      options->playback_start = parts[0];
      options->playback_stop = parts[1];
    } else if (name == "--print") {
      if (!ParseInt(value, 0, 1000000, &options->print_per_second)) {
        return bad(given + ": not a whole number of records (0 or more)");
      }
    } else {  // --log
      options->log_file = value;
    }
  }
  if (options->port == 0 || options->user.empty() || options->password.empty()) {
    return bad("--port, --user and --password (or --token) are required");
  }
  return Parsed::kRun;
}

// ---------------------------------------------------------------------------------------------
// Console: lines from several threads, with one status line kept at the bottom of a terminal
// ---------------------------------------------------------------------------------------------

class Console {
 public:
  Console() : tty_(::isatty(STDOUT_FILENO) != 0) {}

  // Prints a line above the status line.
  void Line(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (tty_) std::fputs("\r\033[K", stdout);
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    if (tty_) std::fputs(status_.c_str(), stdout);
    std::fflush(stdout);
  }

  // Replaces the status line; without a terminal it is printed as an ordinary line.
  void Status(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = text;
    if (tty_) {
      std::fputs("\r\033[K", stdout);
      std::fputs(status_.c_str(), stdout);
    } else {
      std::fputs(status_.c_str(), stdout);
      std::fputc('\n', stdout);
    }
    std::fflush(stdout);
  }

  // Ends the status line before the summary.
  void Finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (tty_) std::fputc('\n', stdout);
    status_.clear();
    std::fflush(stdout);
  }

 private:
  const bool tty_;
  std::mutex mutex_;
  std::string status_;
};

std::string WallClock() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const int ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::snprintf(text, sizeof(text), "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                local.tm_sec, ms);
  return text;
}

// ---------------------------------------------------------------------------------------------
// The handler: counts and prints what arrives, and follows the state of the link
// ---------------------------------------------------------------------------------------------

class SessionHandler : public gw::MessageHandle {
 public:
  enum class Link { kNotYet, kUp, kLost, kDown };

  SessionHandler(Console& console, int print_per_second)
      : console_(console), print_per_second_(print_per_second) {}

  // Pushed records of the subscriptions (handle threads; one security always on one thread).
  void OnMarketData(const md::MarketData& data) override {
    live_records_.fetch_add(1);
    last_data_.store(Clock::now().time_since_epoch().count());
    Count(data);
    if (MayPrint()) console_.Line(Describe(data, "live"));
  }

  // Replayed records of the playback, part by part (the handle thread of its task).
  void OnPlaybackPayload(const md::PlaybackPayload& payload) override {
    const md::MarketDataList& list = payload.marketdatastream().marketdatalist();
    playback_payloads_.fetch_add(1);
    playback_records_.fetch_add(list.marketdatas_size());
    std::ostringstream line;
    line << WallClock() << "  playback " << payload.taskid() << " part "
         << payload.marketdatastream().serial() << ": " << list.marketdatas_size() << " records"
         << (payload.marketdatastream().isfinished() ? " (last part)" : "");
    console_.Line(line.str());
    for (const md::MarketData& data : list.marketdatas()) {
      Count(data);
      if (MayPrint()) console_.Line(Describe(data, "playback"));
    }
  }

  void OnPlaybackStatus(const md::PlaybackStatus& status) override {
    const std::string name = md::EPlaybackTaskStatus_Name(status.taskstatus());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      playback_statuses_.push_back(name.empty() ? std::to_string(status.taskstatus()) : name);
    }
    console_.Line(WallClock() + "  playback " + status.taskid() + " status " + name + " (" +
                  std::to_string(status.replaypercent()) + "%)");
  }

  void OnGeneralError(const md::NembrixErrorContext& error) override {
    console_.Line(WallClock() + "  server error " + std::to_string(error.errorcode()) + ": " +
                  error.message());
  }

  // Login events: OnLoginSuccess on the thread that logs in (main here, or the library's
  // heartbeat thread when it logs in again by itself after the link was lost); OnReconnect and
  // OnNoConnections on the heartbeat thread, when such a re-login succeeded or failed.
  void OnLoginSuccess() override { link_.store(Link::kUp); }
  void OnLoginFailed(int code, const std::string& text) override {
    console_.Line(WallClock() + "  login failed: " + std::to_string(code) + " " + text);
  }
  void OnReconnect() override {
    const int n = relogins_.fetch_add(1) + 1;
    link_.store(Link::kUp);
    console_.Line(WallClock() + "  link restored: logged in again and re-subscribed (re-login " +
                  std::to_string(n) + ")");
  }
  void OnNoConnections() override {
    link_.store(Link::kDown);
    console_.Line(WallClock() +
                  "  re-login failed: no data server reachable; the library keeps trying");
  }

  // The library starts a re-login (it calls no handler for that moment; see LibraryLog).
  void OnReloginStarted() {
    Link was = Link::kUp;
    if (!link_.compare_exchange_strong(was, Link::kLost)) return;  // already lost: a retry
    link_losses_.fetch_add(1);
    console_.Line(WallClock() + "  link lost: the library logs in again and re-subscribes by " +
                  "itself ...");
  }

  void set_reference_records(long count) { reference_records_.store(count); }

  // Every record received: live, replayed and reference data.
  long records() const {
    return live_records_.load() + playback_records_.load() + reference_records_.load();
  }
  long live_records() const { return live_records_.load(); }
  long playback_records() const { return playback_records_.load(); }
  long reference_records() const { return reference_records_.load(); }
  long playback_payloads() const { return playback_payloads_.load(); }
  int relogins() const { return relogins_.load(); }
  int link_losses() const { return link_losses_.load(); }
  bool link_up() const { return link_.load() == Link::kUp; }
  const char* link_text() const {
    switch (link_.load()) {
      case Link::kUp:
        return "link up";
      case Link::kLost:
        return "link LOST, logging in again";
      case Link::kDown:
        return "link DOWN, re-login failed, retrying";
      case Link::kNotYet:
        break;
    }
    return "not logged in";
  }
  // Seconds since the last live record (negative before the first).
  double seconds_since_data() const {
    const Clock::rep last = last_data_.load();
    if (last == 0) return -1;
    return std::chrono::duration<double>(Clock::now().time_since_epoch() - Clock::duration(last))
        .count();
  }
  std::map<std::string, long> by_security() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return by_security_;
  }
  std::vector<std::string> playback_statuses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return playback_statuses_;
  }

 private:
  void Count(const md::MarketData& data) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++by_security_[gw::get_tazq_security_id(data)];
  }

  // At most print_per_second_ record lines per second, shared by all handle threads.
  bool MayPrint() {
    if (print_per_second_ <= 0) return false;
    const long second =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
    long seen = print_second_.load();
    if (seen != second && print_second_.compare_exchange_strong(seen, second)) {
      printed_this_second_.store(0);
    }
    return printed_this_second_.fetch_add(1) < print_per_second_;
  }

  static std::string Describe(const md::MarketData& data, const char* origin) {
    std::ostringstream line;
    line << WallClock() << "  " << std::left << std::setw(10) << gw::get_tazq_security_id(data)
         << " " << std::setw(14) << md::EMarketDataType_Name(data.marketdatatype());
    if (data.has_mdstock()) {
      // Prices are fixed-point integers; their scale is the service's.
      const md::MDStock& stock = data.mdstock();
      line << " last " << stock.lastpx() << "  volume " << stock.totalvolumetrade() << "  time "
           << stock.mdtime();
    }
    line << "  [" << origin << "]";
    return line.str();
  }

  Console& console_;
  const int print_per_second_;
  std::atomic<long> live_records_{0};
  std::atomic<long> playback_records_{0};
  std::atomic<long> playback_payloads_{0};
  std::atomic<long> reference_records_{0};
  std::atomic<int> relogins_{0};
  std::atomic<int> link_losses_{0};
  std::atomic<Link> link_{Link::kNotYet};
  std::atomic<Clock::rep> last_data_{0};
  std::atomic<long> print_second_{0};
  std::atomic<long> printed_this_second_{0};
  mutable std::mutex mutex_;
  std::map<std::string, long> by_security_;
  std::vector<std::string> playback_statuses_;
};

// ---------------------------------------------------------------------------------------------
// The library's log lines go to a file; errors are also shown on the console
// ---------------------------------------------------------------------------------------------

class LibraryLog : public gw::LogInterface {
 public:
  LibraryLog(const std::string& path, Console& console, SessionHandler& handler)
      : file_(path), console_(console), handler_(handler) {}
  bool ok() const { return file_.is_open(); }

  // Called by the library from many threads, with each finished line.
  void log(const std::string& line) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      file_ << line;
      file_.flush();
    }
    // The library calls no handler when the link is lost, only when the re-login that follows
    // has ended; the line that starts each re-login try marks the loss.
    if (line.find(kReloginTry) != std::string::npos) {
      handler_.OnReloginStarted();
      std::lock_guard<std::mutex> lock(mutex_);
      AttributeRecentErrorsToTheLoss();
    }
    if (line.find(" ERROR: ") != std::string::npos) {
      CountError();
      std::string text = line;
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      console_.Line("  library: " + text.substr(text.find(" ERROR: ") + 1));
    }
  }
  long errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }
  // Errors logged while the link was lost, or just before the loss was seen.
  long errors_at_link_losses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_at_losses_;
  }

 private:
  static constexpr char kReloginTry[] = "===  try to relogin [";
  // The errors that report a broken link come a moment before its re-login starts.
  static constexpr std::chrono::seconds kLossWindow{3};

  void CountError() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++errors_;
    if (handler_.link_up()) {
      const Clock::time_point now = Clock::now();
      while (!recent_errors_.empty() && recent_errors_.front() < now - kLossWindow) {
        recent_errors_.pop_front();
      }
      recent_errors_.push_back(now);
    } else {
      ++errors_at_losses_;
    }
  }
  // Caller holds mutex_.
  void AttributeRecentErrorsToTheLoss() {
    const Clock::time_point since = Clock::now() - kLossWindow;
    for (const Clock::time_point at : recent_errors_) {
      if (at >= since) ++errors_at_losses_;
    }
    recent_errors_.clear();
  }

  mutable std::mutex mutex_;  // guards file_ and the error counts
  std::ofstream file_;
  Console& console_;
  SessionHandler& handler_;
  long errors_ = 0;
  long errors_at_losses_ = 0;
  std::deque<Clock::time_point> recent_errors_;  // of the last kLossWindow, while the link is up
};

// ---------------------------------------------------------------------------------------------
// The session steps
// ---------------------------------------------------------------------------------------------

std::string ErrorText(int code) {
  return std::to_string(code) + " (" + gw::get_error_code_value(code) + ")";
}

int SubscribeById(gw::ClientInterface& client, const Options& options) {
  md::SubscribeByID part;
  for (const std::string& id : options.ids) {
    md::SubscribeByIDDetail* detail = part.add_subscribebyiddetails();
    detail->set_tazqsecurityid(id);
    detail->add_marketdatatypes(md::MD_TICK);
  }
  return client.SubscribeByID(md::ADD, &part);  // the library sends a copy of the part
}

int SubscribeBySegment(gw::ClientInterface& client, const Options& options) {
  md::SubscribeBySourceType part;
  md::SubscribeBySourceTypeDetail* detail = part.add_subscribebysourcetypedetail();
  md::SecuritySourceType* segment = detail->mutable_securitysourcetypes();
  segment->set_securityidsource(
      static_cast<com::tazq::wyq::model::ESecurityIDSource>(options.segment_source));
  segment->set_securitytype(
      static_cast<com::tazq::wyq::model::ESecurityType>(options.segment_type));
  detail->add_marketdatatypes(md::MD_TICK);
  return client.SubscribeBySourceType(md::ADD, &part);
}

// Reference data of the subscribed securities, once, with the synchronous query.
long QueryReferenceData(gw::ClientInterface& client, const Options& options, Console& console) {
  md::MDQueryRequest request;
  request.set_querytype(gw::QUERY_TYPE_BASE_INFORMATION);
  for (const std::string& id : options.ids) request.add_tazqsecurityids(id);

  std::vector<md::MDQueryResponse*>* parts = nullptr;
  const int result = client.RequestMDQuery(&request, parts);
  long records = 0;
  if (parts != nullptr) {
    // Whatever the result, the parts received are ours to read and to release.
    for (const md::MDQueryResponse* part : *parts) {
      for (const md::MarketData& data : part->marketdatastream().marketdatalist().marketdatas()) {
        ++records;
        std::string line = "  reference  " + gw::get_tazq_security_id(data);
        if (data.has_mdconstant()) {
          const md::MDBasicInfo& info = data.mdconstant();
          line += "  " + info.symbol() + "  listed " + info.listdate() + "  " + info.currency();
        }
        console.Line(line);
      }
    }
    client.ReleaseQueryResult(parts);
  }
  if (result == 0) {
    console.Line(WallClock() + "  reference data: " + std::to_string(records) + " records");
  } else {
    console.Line(WallClock() + "  reference data query: " + ErrorText(result) +
                 (records > 0 ? ", incomplete: " + std::to_string(records) + " records" : ""));
  }
  return records;
}

std::atomic<bool> g_stop{false};

extern "C" void OnStopSignal(int) {
  g_stop.store(true);
}

// One line of what the session holds now. Rates count live records only.
std::string StatusLine(const SessionHandler& handler, double elapsed, double live_rate_now) {
  std::ostringstream line;
  line << std::fixed << std::setprecision(1) << "[" << std::setw(6) << elapsed << " s] records "
       << handler.records() << " (live " << handler.live_records() << ", playback "
       << handler.playback_records() << ", reference " << handler.reference_records() << ") | live "
       << live_rate_now << "/s now, " << (elapsed > 0 ? handler.live_records() / elapsed : 0.0)
       << "/s avg | " << handler.link_text() << " | re-logins " << handler.relogins();
  const double quiet = handler.seconds_since_data();
  if (quiet >= 2) line << " | no data for " << static_cast<int>(quiet) << " s";
  return line.str();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  switch (ParseOptions(argc, argv, &options)) {
    case Parsed::kHelp:
      PrintUsage(argv[0]);
      return 0;
    case Parsed::kBad:
      std::fprintf(stderr, "run %s --help for the options\n", argv[0]);
      return 2;
    case Parsed::kRun:
      break;
  }

  // 1. Process-wide set-up: environment, log sink, settings. Before any client exists.
  gw::init_env();
  Console console;
  SessionHandler handler(console, options.print_per_second);
  LibraryLog library_log(options.log_file, console, handler);
  if (!library_log.ok()) {
    std::fprintf(stderr, "cannot write %s\n", options.log_file.c_str());
    gw::fini_env();
    return 2;
  }
  gw::close_cout_log();  // library lines go to our sink (and its file) only
  gw::set_global_log(&library_log);
  gw::set_tls_verify_peer(true);  // the default, stated: the server must prove who it is
  gw::set_int_property_value("login_discovery_try_count", 3);

  // 2. The client, with TLS towards the discovery server and our handler.
  gw::TazqClientInterface* client =
      gw::ClientFactory::Instance()->CreateClientInterface(true, options.cert_folder.c_str());
  if (client == nullptr) {
    std::fprintf(stderr,
                 "cannot load the client certificate NembrixClientCert.pem and its key "
                 "NembrixClientKeyPkcs8.pem from %s (library error above)\n",
                 options.cert_folder.c_str());
    gw::set_global_log(nullptr);
    gw::fini_env();
    return 1;
  }
  client->RegistHandle(&handler);  // before the first login: the handle threads keep it

  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);

  // 3. Log in through service discovery.
  console.Line(WallClock() + "  logging in to " + options.host + ":" +
               std::to_string(options.port) + " as " + options.user +
               " (TLS, server verified) ...");
  const int login = client->LoginByServiceDiscovery(options.host, options.port, options.user,
                                                    options.password, options.is_token);
  int exit_code = 0;
  const Clock::time_point start = Clock::now();
  if (login != 0) {
    console.Line("login failed: " + ErrorText(login) + " (details in " + options.log_file + ")");
    exit_code = 1;
  } else {
    console.Line(WallClock() + "  logged in");

    // 4. Subscriptions: kept by the client and sent again after every automatic re-login.
    int result = SubscribeById(*client, options);
    console.Line(WallClock() + "  subscribe by id (" + std::to_string(options.ids.size()) +
                 " securities): " + (result == 0 ? "accepted" : ErrorText(result)));
    result = SubscribeBySegment(*client, options);
    console.Line(WallClock() + "  subscribe by segment " + std::to_string(options.segment_source) +
                 ":" + std::to_string(options.segment_type) + ": " +
                 (result == 0 ? "accepted" : ErrorText(result)));

    // 5. Reference data, once.
    handler.set_reference_records(QueryReferenceData(*client, options, console));

    // 6. A short playback; its payloads and status reports arrive through the handler.
    result = client->RequestPlayback(options.ids, options.playback_start, options.playback_stop,
                                     md::REPLAY_MD_TICK, md::DEFAULT_EXRIGHTS_TYPE, true);
    console.Line(WallClock() + "  playback " + options.playback_start + " .. " +
                 options.playback_stop + ": " + (result == 0 ? "accepted" : ErrorText(result)));

    // 7. Live: redraw the status line until the time is up or Ctrl-C.
    long last_records = handler.live_records();
    Clock::time_point last = Clock::now();
    double rate_now = 0;
    while (!g_stop.load()) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      if (options.seconds > 0 && elapsed >= options.seconds) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      const Clock::time_point now = Clock::now();
      const double gap = std::chrono::duration<double>(now - last).count();
      if (gap >= 1.0) {
        const long records = handler.live_records();
        rate_now = (records - last_records) / gap;
        last_records = records;
        last = now;
        console.Status(
            StatusLine(handler, std::chrono::duration<double>(now - start).count(), rate_now));
      }
    }
    console.Finish();
  }
  const double duration = std::chrono::duration<double>(Clock::now() - start).count();

  // 8. Shut down: Uninstance closes and deletes the client; fini_env comes last.
  gw::ClientFactory::Uninstance();
  gw::set_global_log(nullptr);
  gw::fini_env();

  // 9. Summary.
  std::printf("\n==== session summary ====\n");
  std::printf("duration        %.1f s%s\n", duration, g_stop.load() ? " (stopped by signal)" : "");
  std::printf("records         %ld (live %ld, playback %ld, reference %ld)\n", handler.records(),
              handler.live_records(), handler.playback_records(), handler.reference_records());
  std::printf("live rate       %.1f records/s on average\n",
              duration > 0 ? handler.live_records() / duration : 0.0);
  std::printf(
      "link            lost %d time%s, restored by re-login %d time%s%s%s\n", handler.link_losses(),
      handler.link_losses() == 1 ? "" : "s", handler.relogins(), handler.relogins() == 1 ? "" : "s",
      handler.link_up() ? "" : "; at the end: ", handler.link_up() ? "" : handler.link_text());
  std::printf("playback        %ld payloads", handler.playback_payloads());
  const std::vector<std::string> statuses = handler.playback_statuses();
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    std::printf("%s%s", i == 0 ? ", status " : " -> ", statuses[i].c_str());
  }
  std::printf("\nby security    ");
  for (const auto& [id, count] : handler.by_security()) {
    std::printf(" %s %ld", id.empty() ? "(none)" : id.c_str(), count);
  }
  const long errors = library_log.errors();
  const long at_losses = library_log.errors_at_link_losses();
  std::printf("\nlibrary errors  %ld", errors);
  const char* losses = handler.link_losses() == 1 ? "the link loss" : "the link losses";
  if (at_losses > 0 && at_losses == errors) {
    std::printf(", all at %s", losses);
  } else if (at_losses > 0) {
    std::printf(", %ld at %s", at_losses, losses);
  }
  std::printf(" (log: %s)\n", options.log_file.c_str());
  return exit_code;
}
