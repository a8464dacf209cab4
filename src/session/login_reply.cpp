// Reading of login replies and the data-server choice of a discovery reply (see login_reply.h).
// Entered by the thread that logs in; keeps no state.
#include "session/login_reply.h"

#include "Login.pb.h"
#include "base_define.h"
#include "log_define.h"
#include "transport/connection_wrapper.h"

namespace com::tazq::wyq::gateway {

namespace {

namespace model = ::com::tazq::wyq::nembrix::model;

// The code and text of a refusal: those of the error record, else those of `secondary` (the
// discovery part's own record, when given). A refusal without any error record (or with empty
// ones) reports `fallback` and its text instead of 0 and nothing.
void RefusalDetail(const model::LoginResponse& response,
                   const model::ServiceDiscoveryResponse* secondary, int fallback, int* code,
                   std::string* text) {
  // A record counts only if it is present and carries a nonzero code or a non-empty message. For
  // example, a present record with code 0 and an empty message is passed over in favour of
  // `secondary` or the fallback.
  auto usable = [](bool present, const model::NembrixErrorContext& context) {
    return present && (context.errorcode() != 0 || !context.message().empty());
  };
  // The response's own error record has priority. The discovery part's record is consulted only
  // when that one is unusable.
  const model::NembrixErrorContext* record = nullptr;
  if (usable(response.has_errorcontext(), response.errorcontext())) {
    record = &response.errorcontext();
  } else if (secondary != nullptr &&
             usable(secondary->has_errorcontext(), secondary->errorcontext())) {
    record = &secondary->errorcontext();
  }
  if (record != nullptr) {
    *code = record->errorcode();
    *text = record->message();
  } else {
    *code = fallback;
    *text = get_error_code_value(fallback);
  }
}

// The reading it builds keeps server_accepted false and the trace id and token empty.
LoginReplyReading Refused(int result, bool report, int code, std::string text) {
  LoginReplyReading reading;
  reading.result = result;
  reading.report = report;
  reading.code = code;
  reading.text = std::move(text);
  return reading;
}

}  // namespace

LoginReplyReading ReadLoginReply(const NembrixMessage& reply, bool on_discovery) {
  const model::MessageBody* body = reply.const_message_body();
  // Any of the three checks failing gives INVALID_LOGIN_RESPONSE_MESSAGE with report false and
  // code 0.
  if (body == nullptr || body->type() != model::LOGIN_RESPONSE || !body->has_loginresponse()) {
    error_print("invalid login response body!");
    return Refused(INVALID_LOGIN_RESPONSE_MESSAGE, false, 0, std::string());
  }
  const model::LoginResponse& response = body->loginresponse();
  if (!on_discovery && response.has_accountinfo()) {
    debug_print("%s Expiry Date: %s", response.accountinfo().username().c_str(),
                response.accountinfo().stopdate().c_str());
  }
  if (!response.issuccess()) {
    // This starts with code 0 and empty text; RefusalDetail then overwrites both, with
    // SERVER_REJECT_LOGIN as the fallback code.
    LoginReplyReading reading = Refused(SERVER_REJECT_LOGIN, true, 0, std::string());
    RefusalDetail(response, nullptr, SERVER_REJECT_LOGIN, &reading.code, &reading.text);
    error_print("server reply: login failed, code=%d,%s", reading.code, reading.text.c_str());
    return reading;
  }

  // The trace id and token are taken before any discovery check, so a discovery failure below
  // still returns them with server_accepted true.
  LoginReplyReading reading;
  reading.server_accepted = true;
  const model::MessageHeader* header = reply.const_message_header();
  // Without a header, the trace id stays empty.
  if (header != nullptr) reading.trace_id = header->traceid();
  reading.token = response.token();
  if (!on_discovery) return reading;

  // A missing discovery part reports INVALID_LOGIN_RESPONSE_MESSAGE both as its code and through
  // its text.
  if (!response.has_servicediscoveryresponse()) {
    error_print("invalid login response!!! servicediscoveryresponse! is NULL!!!");
    reading.result = INVALID_LOGIN_RESPONSE_MESSAGE;
    reading.report = true;
    reading.code = INVALID_LOGIN_RESPONSE_MESSAGE;
    reading.text = get_error_code_value(INVALID_LOGIN_RESPONSE_MESSAGE);
    return reading;
  }
  const model::ServiceDiscoveryResponse& discovery = response.servicediscoveryresponse();
  // A failed discovery passes its own record as `secondary`. A usable error record on the login
  // response still takes precedence over it.
  if (!discovery.issuccess()) {
    reading.result = SERVICE_DISCOVERY_RESPONSE_FAILURE;
    reading.report = true;
    RefusalDetail(response, &discovery, SERVICE_DISCOVERY_RESPONSE_FAILURE, &reading.code,
                  &reading.text);
  }
  // A successful discovery gives result 0 here; its server list is read separately by
  // SelectDataServers.
  return reading;
}

std::vector<std::pair<std::string, int>> SelectDataServers(
    const model::ServiceDiscoveryResponse& discovery, const std::vector<std::string>& preset_ips,
    bool node_auto) {
  std::vector<std::pair<std::string, int>> chosen;
  // Each candidate is checked as it is added. An entry with an empty ip, or a port such as 0 or
  // 70000, is skipped without a log line.
  auto add = [&chosen](const model::ServerInfo& server) {
    if (server.ip().empty() || server.port() < 1 || server.port() > kMaxPort) return;
    chosen.emplace_back(server.ip(), server.port());
  };
  const auto& servers = discovery.servers();
  // With node_auto, the presets are not consulted at all.
  if (node_auto) {
    for (const model::ServerInfo& server : servers) add(server);
    return chosen;
  }
  int matches = 0;
  // The outer loop runs over the presets, so the output follows their order. A repeated preset, or
  // a server listed twice, adds the same pair again.
  for (const std::string& preset : preset_ips) {
    bool matched = false;
    for (const model::ServerInfo& server : servers) {
      if (server.ip() != preset) continue;
      add(server);
      matched = true;
      // The count rises for every ip match, including matches that `add` skipped for their port.
      // So a match on only invalid entries leaves `chosen` empty without taking the fallback
      // below.
      ++matches;
    }
    if (!matched) warning_print("ip: %s access denied", preset.c_str());
  }
  // For example, presets {A} against servers {B, C} match nothing, and the result is B then C,
  // each still checked by `add`.
  if (matches == 0) {
    warning_print("all preset ips are access denied, set to normal ips");
    for (const model::ServerInfo& server : servers) add(server);
  } else {
    debug_print("match %d data server ip", matches);
  }
  return chosen;
}

}  // namespace com::tazq::wyq::gateway
