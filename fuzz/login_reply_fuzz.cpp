// Fuzz target: the reply to a login, on the data or the discovery connection. The input is one
// byte of flags (bit 0: discovery login, bit 1: node filter off, so the preset addresses below
// apply) and the serialized body of the reply. The reading must be consistent (a failure has
// a code, an accepted data login none) and the chosen data servers usable. libFuzzer's thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "MessageHeader.pb.h"
#include "base_define.h"
#include "fuzz_support.h"
#include "session/login_reply.h"
#include "wire/nembrix_message.h"

namespace gw = com::tazq::wyq::gateway;
namespace model = com::tazq::wyq::nembrix::model;

namespace {

constexpr std::uint8_t kOnDiscovery = 1;
constexpr std::uint8_t kPresetFilter = 2;
const std::vector<std::string> kPresets = {"127.0.0.1", "10.0.0.2"};

void CheckServers(const model::ServiceDiscoveryResponse& discovery, bool node_auto) {
  const auto chosen = gw::SelectDataServers(discovery, kPresets, node_auto);
  bool any_preset = false;
  for (const auto& [ip, port] : chosen) {
    wyq_fuzz::Check(!ip.empty() && port >= 1 && port <= 65535, "unusable data server chosen");
    for (const std::string& preset : kPresets) any_preset = any_preset || ip == preset;
  }
  // With the filter on, a chosen list is either only presets or (none matched) everything.
  if (!node_auto && any_preset) {
    for (const auto& server : chosen) {
      bool is_preset = false;
      for (const std::string& preset : kPresets) is_preset = is_preset || server.first == preset;
      wyq_fuzz::Check(is_preset, "a non-preset server chosen while presets matched");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  wyq_fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool on_discovery = (data[0] & kOnDiscovery) != 0;
  const bool node_auto = (data[0] & kPresetFilter) == 0;
  auto body = std::make_unique<model::MessageBody>();
  if (!body->ParseFromArray(data + 1, static_cast<int>(size - 1))) return 0;

  gw::NembrixMessage reply(true);
  auto* header = new model::MessageHeader();
  header->set_traceid("trace");
  reply.set_message_header(header);
  reply.set_message_body(body.release());

  const gw::LoginReplyReading reading = gw::ReadLoginReply(reply, on_discovery);
  const model::MessageBody& got = *reply.const_message_body();
  const bool is_login_reply = got.type() == model::LOGIN_RESPONSE && got.has_loginresponse();
  wyq_fuzz::Check(is_login_reply || (reading.result == gw::INVALID_LOGIN_RESPONSE_MESSAGE &&
                                     !reading.report && !reading.server_accepted),
                  "a reply that is no login response was not refused");
  if (!is_login_reply) return 0;
  const model::LoginResponse& response = got.loginresponse();
  wyq_fuzz::Check(reading.server_accepted == response.issuccess(), "server verdict misread");
  wyq_fuzz::Check(reading.result == 0 || reading.report, "a refusal the handler is not told");
  wyq_fuzz::Check(reading.result != 0 || reading.code == 0, "success with an error code");
  if (reading.server_accepted) {
    wyq_fuzz::Check(reading.trace_id == "trace" && reading.token == response.token(),
                    "trace id or token not taken from an accepted reply");
  }
  if (on_discovery && reading.result == 0) {
    CheckServers(response.servicediscoveryresponse(), node_auto);
  }
  return 0;
}
