// A program built against an installed copy of the library, from its public headers only: it
// creates a client, logs in directly on one data server, subscribes to one security and exits
// 0 once a record has reached its handler. Runs on the main thread; the handler is called on a
// handle thread.
//
//   wyq_install_consumer <host> <port> <user> <password> <seconds to wait for a record>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "MarketData.pb.h"
#include "wyq_gateway.h"

namespace gw = com::tazq::wyq::gateway;
namespace md = com::tazq::wyq::nembrix::model;

namespace {

// Keeps the security id of the first record received.
class FirstRecord : public gw::MessageHandle {
 public:
  void OnMarketData(const gw::MarketData& data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!received_) {
      received_ = true;
      security_id_ = gw::get_tazq_security_id(data);
      arrived_.notify_all();
    }
  }

  // True once a record came within `seconds`; its security id in `security_id`.
  bool Wait(int seconds, std::string& security_id) {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(seconds), [this] { return received_; });
    security_id = security_id_;
    return received_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  bool received_ = false;
  std::string security_id_;
};

int Run(gw::TazqClientInterface& client, FirstRecord& handler, char** argv) {
  client.RegistHandle(&handler);
  int rc = client.AddServerInfo(argv[1], std::atoi(argv[2]));
  if (rc == 0) rc = client.Login(argv[3], argv[4]);
  if (rc != 0) {
    std::fprintf(stderr, "login failed: %d %s\n", rc, gw::get_error_code_value(rc).c_str());
    return 1;
  }
  md::SubscribeByID part;
  md::SubscribeByIDDetail* detail = part.add_subscribebyiddetails();
  detail->set_tazqsecurityid("600000.SH");
  detail->add_marketdatatypes(md::MD_TICK);
  rc = client.SubscribeByID(md::ADD, &part);
  if (rc != 0) {
    std::fprintf(stderr, "subscription failed: %d %s\n", rc, gw::get_error_code_value(rc).c_str());
    return 1;
  }
  std::string security_id;
  if (!handler.Wait(std::atoi(argv[5]), security_id)) {
    std::fprintf(stderr, "no record within %s s\n", argv[5]);
    return 1;
  }
  std::printf("received a record of %s (library %s)\n", security_id.c_str(), gw::get_dll_version());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <host> <port> <user> <password> <seconds>\n", argv[0]);
    return 2;
  }
  gw::init_env();
  gw::close_cout_log();  // errors are reported by this program's own lines
  FirstRecord handler;
  int status = 1;
  if (gw::TazqClientInterface* client =
          gw::TazqClientFactory::Instance()->CreateClientInterface(false, nullptr)) {
    status = Run(*client, handler, argv);
  }
  gw::TazqClientFactory::Uninstance();  // closes and deletes the client
  gw::fini_env();
  return status;
}
