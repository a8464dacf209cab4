// wyq_live_session: a complete market-data session to copy from. It logs in through service
// discovery over TLS (the server's certificate verified against the CA in the certificate
// folder), subscribes by security id and by market segment, prints records as they arrive
// under a live status line (records, rate, re-logins), queries reference data once, requests
// a short playback, and ends after --seconds or on Ctrl-C with a summary.
//
// Threads: main() runs the session and redraws the status line; the library calls the
// handler on its handle threads (market data, playback), and on the logging-in or heartbeat
// thread (login events). Everything the handler shares is atomic or under a mutex.
//
// Try it against the simulated server: scripts/run-live-session.sh

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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
  std::fprintf(stderr,
               "usage: %s --port PORT --user USER (--password P | --token T) [options]\n"
               "  --host HOST            service-discovery server (default 127.0.0.1)\n"
               "  --port PORT            its TLS port\n"
               "  --certs DIR            folder of cacert.pem, NembrixClientCert.pem and\n"
               "                         NembrixClientKeyPkcs8.pem (default .)\n"
               "  --ids A,B,...          security ids to subscribe (default 600000.SH,000001.SZ)\n"
               "  --segment SRC:TYPE     market segment to subscribe (default 101:2, XSHG stocks)\n"
               "  --seconds N            end after N seconds (default: run until Ctrl-C)\n"
               "  --playback START,STOP  playback period (default %s,%s)\n"
               "  --print N              print at most N records per second (default 20)\n"
               "  --log FILE             library log file (default wyq_live_session.log)\n",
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

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--help" || name == "-h") return false;
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s needs a value\n", name.c_str());
      return false;
    }
    const std::string value = argv[++i];
    if (name == "--host") {
      options->host = value;
    } else if (name == "--port") {
      options->port = std::atoi(value.c_str());
    } else if (name == "--user") {
      options->user = value;
    } else if (name == "--password") {
      options->password = value;
      options->is_token = false;
    } else if (name == "--token") {
      options->password = value;
      options->is_token = true;
    } else if (name == "--certs") {
      options->cert_folder = value;
    } else if (name == "--ids") {
      options->ids = Split(value, ',');
    } else if (name == "--segment") {
      const std::vector<std::string> parts = Split(value, ':');
      if (parts.size() != 2) return false;
      options->segment_source = std::atoi(parts[0].c_str());
      options->segment_type = std::atoi(parts[1].c_str());
    } else if (name == "--seconds") {
      options->seconds = std::atof(value.c_str());
    } else if (name == "--playback") {
      const std::vector<std::string> parts = Split(value, ',');
      if (parts.size() != 2) return false;
      options->playback_start = parts[0];
      options->playback_stop = parts[1];
    } else if (name == "--print") {
      options->print_per_second = std::atoi(value.c_str());
    } else if (name == "--log") {
      options->log_file = value;
    } else {
      std::fprintf(stderr, "unknown option %s\n", name.c_str());
      return false;
    }
  }
  if (options->port <= 0 || options->user.empty() || options->password.empty()) {
    std::fprintf(stderr, "--port, --user and --password (or --token) are required\n");
    return false;
  }
  return true;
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
// The library's log lines go to a file; errors are also shown on the console
// ---------------------------------------------------------------------------------------------

class LibraryLog : public gw::LogInterface {
 public:
  LibraryLog(const std::string& path, Console& console) : file_(path), console_(console) {}
  bool ok() const { return file_.is_open(); }

  // Called by the library from many threads, with each finished line.
  void log(const std::string& line) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      file_ << line;
      file_.flush();
    }
    if (line.find(" ERROR: ") != std::string::npos) {
      errors_.fetch_add(1);
      std::string text = line;
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      console_.Line("  library: " + text.substr(text.find(" ERROR: ") + 1));
    }
  }
  long errors() const { return errors_.load(); }

 private:
  std::mutex mutex_;
  std::ofstream file_;
  Console& console_;
  std::atomic<long> errors_{0};
};

// ---------------------------------------------------------------------------------------------
// The handler: counts and prints what arrives
// ---------------------------------------------------------------------------------------------

class SessionHandler : public gw::MessageHandle {
 public:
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
  void OnLoginSuccess() override { link_up_.store(true); }
  void OnLoginFailed(int code, const std::string& text) override {
    console_.Line(WallClock() + "  login failed: " + std::to_string(code) + " " + text);
  }
  void OnReconnect() override {
    const int n = relogins_.fetch_add(1) + 1;
    link_up_.store(true);
    console_.Line(WallClock() + "  link restored: logged in again and re-subscribed (re-login " +
                  std::to_string(n) + ")");
  }
  void OnNoConnections() override {
    link_up_.store(false);
    console_.Line(WallClock() + "  re-login failed: no data server reachable, retrying ...");
  }

  long records() const { return live_records_.load() + playback_records_.load(); }
  long live_records() const { return live_records_.load(); }
  long playback_records() const { return playback_records_.load(); }
  long playback_payloads() const { return playback_payloads_.load(); }
  int relogins() const { return relogins_.load(); }
  bool link_up() const { return link_up_.load(); }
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
  std::atomic<int> relogins_{0};
  std::atomic<bool> link_up_{false};
  std::atomic<Clock::rep> last_data_{0};
  std::atomic<long> print_second_{0};
  std::atomic<long> printed_this_second_{0};
  mutable std::mutex mutex_;
  std::map<std::string, long> by_security_;
  std::vector<std::string> playback_statuses_;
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

std::string StatusLine(const SessionHandler& handler, double elapsed, double rate_now) {
  std::ostringstream line;
  line << std::fixed << std::setprecision(1) << "[" << std::setw(6) << elapsed << " s] records "
       << handler.records() << " (live " << handler.live_records() << ", playback "
       << handler.playback_records() << ") | " << rate_now << "/s now, "
       << (elapsed > 0 ? handler.records() / elapsed : 0.0) << "/s avg | re-logins "
       << handler.relogins() << " | link " << (handler.link_up() ? "up" : "DOWN");
  const double quiet = handler.seconds_since_data();
  if (quiet >= 2) line << " | no data for " << static_cast<int>(quiet) << " s";
  return line.str();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    PrintUsage(argv[0]);
    return 2;
  }

  // 1. Process-wide set-up: environment, log sink, settings. Before any client exists.
  gw::init_env();
  Console console;
  LibraryLog library_log(options.log_file, console);
  if (!library_log.ok()) {
    std::fprintf(stderr, "cannot write %s\n", options.log_file.c_str());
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
    std::fprintf(stderr, "cannot load the client certificate and key from %s\n",
                 options.cert_folder.c_str());
    gw::set_global_log(nullptr);
    gw::fini_env();
    return 1;
  }
  SessionHandler handler(console, options.print_per_second);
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
  long reference_records = 0;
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
    reference_records = QueryReferenceData(*client, options, console);

    // 6. A short playback; its payloads and status reports arrive through the handler.
    result = client->RequestPlayback(options.ids, options.playback_start, options.playback_stop,
                                     md::REPLAY_MD_TICK, md::DEFAULT_EXRIGHTS_TYPE, true);
    console.Line(WallClock() + "  playback " + options.playback_start + " .. " +
                 options.playback_stop + ": " + (result == 0 ? "accepted" : ErrorText(result)));

    // 7. Live: redraw the status line until the time is up or Ctrl-C.
    long last_records = handler.records();
    Clock::time_point last = Clock::now();
    double rate_now = 0;
    while (!g_stop.load()) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      if (options.seconds > 0 && elapsed >= options.seconds) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      const Clock::time_point now = Clock::now();
      const double gap = std::chrono::duration<double>(now - last).count();
      if (gap >= 1.0) {
        const long records = handler.records();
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
  std::printf("records         %ld (live %ld, playback %ld, reference %ld)\n",
              handler.records() + reference_records, handler.live_records(),
              handler.playback_records(), reference_records);
  std::printf("average rate    %.1f records/s\n",
              duration > 0 ? handler.records() / duration : 0.0);
  std::printf("re-logins       %d\n", handler.relogins());
  std::printf("playback        %ld payloads", handler.playback_payloads());
  const std::vector<std::string> statuses = handler.playback_statuses();
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    std::printf("%s%s", i == 0 ? ", status " : " -> ", statuses[i].c_str());
  }
  std::printf("\nby security    ");
  for (const auto& [id, count] : handler.by_security()) {
    std::printf(" %s %ld", id.empty() ? "(none)" : id.c_str(), count);
  }
  std::printf("\nlibrary errors  %ld (log: %s)\n", library_log.errors(), options.log_file.c_str());
  return exit_code;
}
