// Reading of login replies without a session: verdict, reported code and text, trace id and
// token, and the data servers chosen from a discovery reply with and without the node filter.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Login.pb.h"
#include "MessageHeader.pb.h"
#include "base_define.h"
#include "session/login_reply.h"
#include "wire/nembrix_message.h"

namespace {

namespace gw = com::tazq::wyq::gateway;
namespace model = com::tazq::wyq::nembrix::model;

using Servers = std::vector<std::pair<std::string, int>>;

// A reply frame whose body `fill` shapes; `fill` null leaves the frame without body.
gw::NembrixMessage Reply(const std::function<void(model::MessageBody&)>& fill) {
  // Every reply carries the trace id "trace-7", so the test can see when the reading copies it;
  // the body type is set before fill, which may change it.
  gw::NembrixMessage reply(true);
  auto* header = new model::MessageHeader();
  header->set_traceid("trace-7");
  reply.set_message_header(header);
  if (fill) {
    auto* body = new model::MessageBody();
    body->set_type(model::LOGIN_RESPONSE);
    fill(*body);
    reply.set_message_body(body);
  }
  return reply;
}

// Fills an error record with the given code and text.
void Refuse(model::NembrixErrorContext* record, int code, const std::string& text) {
  record->set_errorcode(code);
  record->set_message(text);
}

// Each case gives the expected result, whether a code and text are reported, and whether the
// server accepted; a refusal without its own record reports the result code with its standard
// text, e.g. SERVER_REJECT_LOGIN and its message.
TEST(LoginReplyTest, ReadsVerdictCodeAndText) {
  const std::string reject_text = gw::get_error_code_value(gw::SERVER_REJECT_LOGIN);
  const std::string invalid_text = gw::get_error_code_value(gw::INVALID_LOGIN_RESPONSE_MESSAGE);
  const std::string discovery_text =
      gw::get_error_code_value(gw::SERVICE_DISCOVERY_RESPONSE_FAILURE);
  struct Case {
    const char* name;
    std::function<void(model::MessageBody&)> fill;
    bool on_discovery;
    int result;
    bool report;
    int code;
    std::string text;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"no body", nullptr, false, gw::INVALID_LOGIN_RESPONSE_MESSAGE, false, 0, "", false},
      {"other body type", [](model::MessageBody& b) { b.set_type(model::HEARTBEAT_RESPONSE); },
       false, gw::INVALID_LOGIN_RESPONSE_MESSAGE, false, 0, "", false},
      {"login type without response", [](model::MessageBody&) {}, true,
       gw::INVALID_LOGIN_RESPONSE_MESSAGE, false, 0, "", false},
      {"refused with its record",
       [](model::MessageBody& b) {
         // issuccess stays unset, so the login counts as refused and the record's 7 and "no" are
         // reported.
         Refuse(b.mutable_loginresponse()->mutable_errorcontext(), 7, "no");
       },
       false, gw::SERVER_REJECT_LOGIN, true, 7, "no", false},
      {"refused without record",
       [](model::MessageBody& b) { b.mutable_loginresponse()->set_issuccess(false); }, true,
       gw::SERVER_REJECT_LOGIN, true, gw::SERVER_REJECT_LOGIN, reject_text, false},
      {"data login accepted",
       [](model::MessageBody& b) { b.mutable_loginresponse()->set_issuccess(true); }, false, 0,
       false, 0, "", true},
      {"discovery accepted without its part",
       [](model::MessageBody& b) { b.mutable_loginresponse()->set_issuccess(true); }, true,
       gw::INVALID_LOGIN_RESPONSE_MESSAGE, true, gw::INVALID_LOGIN_RESPONSE_MESSAGE, invalid_text,
       true},
      {"discovery part refused with its own record",
       [](model::MessageBody& b) {
         b.mutable_loginresponse()->set_issuccess(true);
         Refuse(
             b.mutable_loginresponse()->mutable_servicediscoveryresponse()->mutable_errorcontext(),
             9, "no servers");
       },
       true, gw::SERVICE_DISCOVERY_RESPONSE_FAILURE, true, 9, "no servers", true},
      {"discovery part refused without record",
       [](model::MessageBody& b) {
         b.mutable_loginresponse()->set_issuccess(true);
         b.mutable_loginresponse()->mutable_servicediscoveryresponse();
       },
       true, gw::SERVICE_DISCOVERY_RESPONSE_FAILURE, true, gw::SERVICE_DISCOVERY_RESPONSE_FAILURE,
       discovery_text, true},
      {"discovery accepted",
       [](model::MessageBody& b) {
         b.mutable_loginresponse()->set_issuccess(true);
         b.mutable_loginresponse()->mutable_servicediscoveryresponse()->set_issuccess(true);
       },
       true, 0, false, 0, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gw::NembrixMessage reply = Reply(c.fill);
    // The token is put on every reply with a login response; only accepted readings are expected
    // to carry it and the trace id.
    if (reply.message_body() != nullptr && reply.message_body()->has_loginresponse()) {
      reply.message_body()->mutable_loginresponse()->set_token("token-3");
    }
    const gw::LoginReplyReading reading = gw::ReadLoginReply(reply, c.on_discovery);
    EXPECT_EQ(reading.result, c.result);
    EXPECT_EQ(reading.report, c.report);
    EXPECT_EQ(reading.code, c.code);
    EXPECT_EQ(reading.text, c.text);
    EXPECT_EQ(reading.server_accepted, c.accepted);
    EXPECT_EQ(reading.trace_id, c.accepted ? "trace-7" : "");
    EXPECT_EQ(reading.token, c.accepted ? "token-3" : "");
  }
}

TEST(LoginReplyTest, ChoosesDataServersOfADiscoveryReply) {
  model::ServiceDiscoveryResponse discovery;
  // An empty address, port 0 and port 65536 make an entry unusable, leaving three usable entries
  // in reply order.
  for (const auto& [ip, port] : Servers{{"10.0.0.1", 9001},
                                        {"10.0.0.2", 9002},
                                        {"", 9003},
                                        {"10.0.0.4", 0},
                                        {"10.0.0.5", 65536},
                                        {"10.0.0.1", 9011}}) {
    auto* server = discovery.add_servers();
    server->set_ip(ip);
    server->set_port(port);
  }
  const Servers all = {{"10.0.0.1", 9001}, {"10.0.0.2", 9002}, {"10.0.0.1", 9011}};
  struct Case {
    const char* name;
    std::vector<std::string> presets;
    bool node_auto;
    Servers want;
  };
  // node_auto ignores the presets; otherwise entries follow the presets' order, all entries of one
  // address kept in reply order, and when no preset matches, or none is given, every usable entry
  // is taken.
  const std::vector<Case> cases = {
      {"node auto takes every usable entry", {"10.0.0.2"}, true, all},
      {"presets in their order",
       {"10.0.0.2", "10.0.0.1"},
       false,
       {{"10.0.0.2", 9002}, {"10.0.0.1", 9001}, {"10.0.0.1", 9011}}},
      {"no preset matches: every usable entry", {"192.0.2.1"}, false, all},
      {"no presets: every usable entry", {}, false, all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gw::SelectDataServers(discovery, c.presets, c.node_auto), c.want);
  }
}

}  // namespace
