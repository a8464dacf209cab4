// What the fault-injection run and the soak program share: the resident set size of the
// process, a log sink that watches every library line for secrets, a handler that counts
// callbacks (and notes those arriving after Close), and the subscriptions both sessions make.
// Main thread and library threads (handle, heartbeat, logging-in threads; the sink on any).
#ifndef WYQ_GATEWAY_TESTS_FAULT_RUN_SUPPORT_H
#define WYQ_GATEWAY_TESTS_FAULT_RUN_SUPPORT_H

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MarketData.pb.h"
#include "wyq_gateway.h"

namespace wyq_fault {

namespace gw = ::com::tazq::wyq::gateway;
namespace md = ::com::tazq::wyq::nembrix::model;
using Clock = std::chrono::steady_clock;

// Resident set size of this process in MiB (0 when /proc cannot be read).
inline double ResidentMiB() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long long size = 0;
  unsigned long long resident = 0;
  const int got = std::fscanf(statm, "%llu %llu", &size, &resident);
  std::fclose(statm);
  if (got != 2) return 0;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

// Receives every library log line. Each line is checked against the secrets known so far;
// lines that came before a secret was learnt (the cipher text of the password is seen only
// once the server has recorded the login) are kept and checked when it is added. Keeps the
// last lines for a report. log() runs on any library thread.
class LogWatch : public gw::LogInterface {
 public:
  // Lines kept for the check of secrets added later, and for the report.
  static constexpr std::size_t kEarlyLines = 200000;
  static constexpr std::size_t kTailLines = 300;

  // `secrets_to_come`: lines are kept until AddSecret (else none are kept but the tail).
  explicit LogWatch(std::vector<std::string> secrets, bool secrets_to_come = false)
      : secrets_(std::move(secrets)), keep_early_(secrets_to_come) {}

  void log(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++lines_;
    if (line.find("ERROR") != std::string::npos || line.find("error") != std::string::npos) {
      ++error_lines_;
    }
    CheckLocked(line);
    if (keep_early_ && early_.size() < kEarlyLines) early_.push_back(line);
    tail_.push_back(line);
    if (tail_.size() > kTailLines) tail_.pop_front();
  }

  // Adds a secret, checks the lines kept so far against it, and stops keeping them.
  void AddSecret(const std::string& secret) {
    if (secret.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    secrets_.push_back(secret);
    for (const std::string& line : early_) {
      if (line.find(secret) != std::string::npos) leaks_.push_back(line);
    }
    early_.clear();
    keep_early_ = false;
  }

  std::vector<std::string> leaks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return leaks_;
  }
  std::uint64_t lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::uint64_t error_lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_lines_;
  }
  std::vector<std::string> tail() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {tail_.begin(), tail_.end()};
  }

 private:
  void CheckLocked(const std::string& line) {
    for (const std::string& secret : secrets_) {
      if (line.find(secret) != std::string::npos) {
        leaks_.push_back(line);
        return;
      }
    }
  }

  mutable std::mutex mutex_;
  std::vector<std::string> secrets_;
  std::vector<std::string> leaks_;
  std::vector<std::string> early_;
  bool keep_early_;
  std::deque<std::string> tail_;
  std::uint64_t lines_ = 0;
  std::uint64_t error_lines_ = 0;
};

// Counts callbacks. After MarkClosed() every callback is a late one and is counted as such.
// An optional slow hook runs inside OnMarketData (the soak's slow handler). Any thread.
class CountingHandler : public gw::MessageHandle {
 public:
  // Runs inside each OnMarketData with the running count of records (1 for the first).
  using Hook = std::function<void(std::uint64_t)>;

  explicit CountingHandler(Hook hook = nullptr) : hook_(std::move(hook)) {}

  void OnMarketData(const md::MarketData& data) override {
    Enter();
    const std::uint64_t n = received_.fetch_add(1) + 1;
    if (data.has_mdstock() && data.mdstock().tazqsecurityid() == marker_id_) marker_.fetch_add(1);
    if (hook_) hook_(n);
    handled_.fetch_add(1);
  }
  void OnPlaybackPayload(const md::PlaybackPayload&) override { Enter(); }
  void OnPlaybackStatus(const md::PlaybackStatus&) override { Enter(); }
  void OnPlaybackResponse(const md::PlaybackResponse&) override { Enter(); }
  void OnPlaybackControlResponse(const md::PlaybackControlResponse&) override { Enter(); }
  void OnServiceMessage(const md::MarketDataStream&) override { Enter(); }
  void OnSubscribeResponse(const md::MDSubscribeResponse&) override { Enter(); }
  void OnQueryResponse(const md::MDQueryResponse&) override { Enter(); }
  void OnGeneralError(const md::NembrixErrorContext&) override {
    Enter();
    general_errors_.fetch_add(1);
  }
  void OnLoginSuccess() override {
    Enter();
    login_successes_.fetch_add(1);
  }
  void OnLoginFailed(int, const std::string&) override {
    Enter();
    login_failures_.fetch_add(1);
  }
  void OnNoConnections() override {
    Enter();
    no_connections_.fetch_add(1);
  }
  void OnReconnect() override {
    Enter();
    reconnects_.fetch_add(1);
  }

  // Call right after Close returns: every callback from now on is late.
  void MarkClosed() { closed_.store(true); }
  // Records of this security id are counted apart (marker records).
  void set_marker_id(const std::string& id) { marker_id_ = id; }

  std::uint64_t received() const { return received_.load(); }
  std::uint64_t handled() const { return handled_.load(); }
  std::uint64_t markers() const { return marker_.load(); }
  std::uint64_t late_callbacks() const { return late_.load(); }
  std::uint64_t login_successes() const { return login_successes_.load(); }
  std::uint64_t login_failures() const { return login_failures_.load(); }
  std::uint64_t reconnects() const { return reconnects_.load(); }
  std::uint64_t no_connections() const { return no_connections_.load(); }
  std::uint64_t general_errors() const { return general_errors_.load(); }

 private:
  void Enter() {
    if (closed_.load()) late_.fetch_add(1);
  }

  const Hook hook_;
  std::string marker_id_ = "999999.SH";  // set before the first login only
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> handled_{0};
  std::atomic<std::uint64_t> marker_{0};
  std::atomic<std::uint64_t> late_{0};
  std::atomic<std::uint64_t> login_successes_{0};
  std::atomic<std::uint64_t> login_failures_{0};
  std::atomic<std::uint64_t> reconnects_{0};
  std::atomic<std::uint64_t> no_connections_{0};
  std::atomic<std::uint64_t> general_errors_{0};
};

// The securities both sessions stream.
inline const std::vector<std::string>& StreamedIds() {
  static const std::vector<std::string> ids = {"600000.SH", "600036.SH", "601318.SH", "000001.SZ"};
  return ids;
}

// Subscribes four times, in an order the server must see again after every re-login: two
// ids, a market segment, a third id, then a cancel of the second id. 0 or the first failure.
inline int SubscribeSession(gw::ClientInterface& client) {
  md::SubscribeByID first;
  for (const char* id : {"600000.SH", "000001.SZ"}) {
    md::SubscribeByIDDetail* detail = first.add_subscribebyiddetails();
    detail->set_tazqsecurityid(id);
    detail->add_marketdatatypes(md::MD_TICK);
  }
  md::SubscribeBySourceType segment;
  md::SubscribeBySourceTypeDetail* detail = segment.add_subscribebysourcetypedetail();
  detail->mutable_securitysourcetypes()->set_securityidsource(
      static_cast<com::tazq::wyq::model::ESecurityIDSource>(101));  // XSHG
  detail->mutable_securitysourcetypes()->set_securitytype(
      static_cast<com::tazq::wyq::model::ESecurityType>(2));  // stocks
  detail->add_marketdatatypes(md::MD_TICK);
  md::SubscribeByID third;
  md::SubscribeByIDDetail* one = third.add_subscribebyiddetails();
  one->set_tazqsecurityid("601318.SH");
  one->add_marketdatatypes(md::MD_TICK);
  md::SubscribeByID cancel;
  md::SubscribeByIDDetail* gone = cancel.add_subscribebyiddetails();
  gone->set_tazqsecurityid("000001.SZ");
  gone->add_marketdatatypes(md::MD_TICK);

  if (int rc = client.SubscribeByID(md::ADD, &first); rc != 0) return rc;
  if (int rc = client.SubscribeBySourceType(md::ADD, &segment); rc != 0) return rc;
  if (int rc = client.SubscribeByID(md::ADD, &third); rc != 0) return rc;
  return client.SubscribeByID(md::CANCEL, &cancel);
}
// Subscription requests SubscribeSession sends.
constexpr int kSessionSubscriptions = 4;

// JSON records of one tick per streamed security, for the simulator's push commands.
inline std::string TickRecords(int price) {
  std::string out;
  for (const std::string& id : StreamedIds()) {
    if (!out.empty()) out += ",";
    out += R"({"marketDataType":"MD_TICK","mdStock":{"TAZQSecurityID":")" + id +
           R"(","MDDate":20240102,"LastPx":)" + std::to_string(price) + "}}";
  }
  return out;
}

}  // namespace wyq_fault

#endif  // WYQ_GATEWAY_TESTS_FAULT_RUN_SUPPORT_H
