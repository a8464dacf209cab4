// A program that leaves while the library's own threads are busy, run as a child process by
// exit_while_busy_test.cpp:
//
//   exit_while_busy data  <return|exit> <data port>
//     logs in directly to the simulated data server, which streams LZ4 batches from the login
//     on; once records reach the handler it leaves while the decompression, dispatch and
//     handle threads still work.
//   exit_while_busy query <return|exit> <query port> [<CA file>]
//     logs in to the simulated query service (TLS trusting the CA file, or plain TCP without
//     it) and starts threads that ask a query type the service never answers; it leaves once a
//     line arrives on standard input (the parent sends it when the service holds the query),
//     with one thread inside Query's receive wait and the others waiting for its session.
//   exit_while_busy uninstance <return|exit> <data port>
//     as "data", with the client of TazqClientFactory; once records reach the handler a
//     detached thread calls TazqClientFactory::Uninstance(), and the program leaves as soon
//     as that thread is on its way in (it then closes the client and ends its threads).
//   exit_while_busy relogin <return|exit> <discovery port> <certificate folder>
//     logs in by service discovery over TLS (the folder holds the client certificate, its key
//     and the CA to trust) and leaves once a line arrives on standard input (the parent sends
//     it when the data link was cut and the re-login waits for the discovery server's reply).
//   exit_while_busy ended <return|exit> <data port>
//     as "data", but the handler ends each handle thread that delivers a record with
//     pthread_exit (as Python does to a thread that asks for the interpreter while it exits);
//     once a thread ended so, main calls ClientFactory::Uninstance() and leaves.
//
// "return" returns from main, "exit" calls std::exit(0) there. Status 0 when the process left
// as asked; 2 when a set-up step failed (with a line on standard error).
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wyq_gateway.h"
#include "wyq_query_client.h"

namespace {

namespace gw = com::tazq::wyq::gateway;
namespace q = com::tazq::wyq::query;

constexpr int kSetUpFailed = 2;
constexpr int kRecordsBeforeLeaving = 2000;
constexpr int kQueryThreads = 4;
constexpr int kSilentQueryType = 20;

// Counts records and tells main once enough have arrived.
class Counter : public gw::MessageHandle {
 public:
  void OnMarketData(const gw::MarketData& data) override {
    if (data.ByteSizeLong() == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (++count_ == kRecordsBeforeLeaving) arrived_.notify_all();
  }
  bool WaitForRecords(std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, timeout, [this] { return count_ >= kRecordsBeforeLeaving; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  int count_ = 0;
};

// Ends the thread of each record it is given, and tells main once one thread ended so.
class Ending : public gw::MessageHandle {
 public:
  void OnMarketData(const gw::MarketData& data) override {
    if (data.ByteSizeLong() == 0) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++ended_;
    }
    ended_signal_.notify_all();
    pthread_exit(nullptr);
  }
  bool WaitForAnEnd(std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return ended_signal_.wait_for(lock, timeout, [this] { return ended_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_signal_;
  int ended_ = 0;
};

int Fail(const char* what) {
  std::cerr << "exit_while_busy: " << what << std::endl;
  return kSetUpFailed;
}

// The handle threads call the handler until the process is gone, so it is never destroyed.
Counter* const g_counter = new Counter();

int StartReceiving(gw::TazqClientInterface* client, int port) {
  if (client == nullptr) return Fail("no client");
  client->RegistHandle(g_counter);
  if (client->AddServerInfo("127.0.0.1", port) != 0) return Fail("server not added");
  if (client->Login("alice", "pw") != 0) return Fail("login failed");
  if (!g_counter->WaitForRecords(std::chrono::seconds(30))) return Fail("no records");
  return 0;
}

int StartReceiving(int port) {
  gw::init_env();
  gw::close_cout_log();
  return StartReceiving(gw::ClientFactory::Instance()->CreateClientInterface(false, ""), port);
}

// Set by the detached thread just before it calls Uninstance.
std::atomic<bool> g_uninstancing{false};

int StartUninstancing(int port) {
  gw::init_env();
  gw::close_cout_log();
  const int result =
      StartReceiving(gw::TazqClientFactory::Instance()->CreateClientInterface(false, ""), port);
  if (result != 0) return result;
  std::thread([] {
    g_uninstancing.store(true);
    gw::TazqClientFactory::Uninstance();
  }).detach();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!g_uninstancing.load()) {
    if (std::chrono::steady_clock::now() >= deadline) return Fail("Uninstance not started");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}

int StartEndingInCallbacks(int port) {
  gw::init_env();
  gw::close_cout_log();
  static Ending* const ending = new Ending();
  gw::TazqClientInterface* client = gw::ClientFactory::Instance()->CreateClientInterface(false, "");
  if (client == nullptr) return Fail("no client");
  client->RegistHandle(ending);
  if (client->AddServerInfo("127.0.0.1", port) != 0) return Fail("server not added");
  if (client->Login("alice", "pw") != 0) return Fail("login failed");
  if (!ending->WaitForAnEnd(std::chrono::seconds(30))) return Fail("no thread ended");
  gw::ClientFactory::Uninstance();
  return 0;
}

int StartReloggingIn(int port, const std::string& cert_folder) {
  gw::init_env();
  gw::close_cout_log();
  gw::TazqClientInterface* client =
      gw::ClientFactory::Instance()->CreateClientInterface(true, cert_folder.c_str());
  if (client == nullptr) return Fail("no TLS client");
  client->RegistHandle(g_counter);
  if (client->LoginByServiceDiscovery("127.0.0.1", port, "alice", "pw", false) != 0) {
    return Fail("discovery login failed");
  }
  std::string line;
  if (!std::getline(std::cin, line)) return Fail("no line to leave on");
  return 0;
}

void AskForever(q::QueryClient* client) {
  for (;;) {
    std::vector<q::NembrixQueryResponse*>* responses = nullptr;
    auto* params = new std::map<std::string, std::string>();
    client->Query(responses, kSilentQueryType, params, nullptr, nullptr, "exit_while_busy");
    client->ReleaseQueryResult(responses);
    delete params;
  }
}

int StartQuerying(int port, const char* ca_file) {
  q::close_query_cout_log();
  const bool tls = ca_file != nullptr;
  q::QueryClient* client = q::QueryClientFactory::Instance()->CreateClient(tls, tls ? ca_file : "");
  if (client == nullptr) return Fail("no query client");
  q::QueryLimits limits = client->limits();
  limits.connect_timeout = std::chrono::seconds(5);
  limits.frame_timeout = std::chrono::seconds(60);
  limits.query_timeout = std::chrono::seconds(60);
  client->set_limits(limits);
  if (!client->Login("alice", "pw", "127.0.0.1:" + std::to_string(port))) {
    return Fail("query login failed");
  }
  for (int i = 0; i < kQueryThreads; ++i) std::thread(AskForever, client).detach();
  std::string line;
  if (!std::getline(std::cin, line)) return Fail("no line to leave on");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    return Fail(
        "usage: data|query|uninstance|ended|relogin return|exit <port> [<CA file or folder>]");
  }
  const std::string what = argv[1];
  const bool by_exit = std::string(argv[2]) == "exit";
  const int port = std::atoi(argv[3]);
  int result = kSetUpFailed;
  if (what == "data") {
    result = StartReceiving(port);
  } else if (what == "uninstance") {
    result = StartUninstancing(port);
  } else if (what == "ended") {
    result = StartEndingInCallbacks(port);
  } else if (what == "relogin" && argc > 4) {
    result = StartReloggingIn(port, argv[4]);
  } else if (what == "query") {
    result = StartQuerying(port, argc > 4 ? argv[4] : nullptr);
  } else {
    return Fail("unknown case");
  }
  std::cout << "leaving" << std::endl;
  if (by_exit) std::exit(result);
  return result;
}
