// Reading of a login reply frame: whether the server accepted the login, the code and text of a
// refusal, and for a discovery login the data servers its reply names. Pure functions over
// messages, apart from log lines; the session calls them on the thread that logs in.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ServiceDiscovery.pb.h"
#include "wire/nembrix_message.h"

namespace com::tazq::wyq::gateway {

// What one login reply says.
struct LoginReplyReading {
  // 0 when the login (and, on discovery, the discovery part) is accepted; else
  // INVALID_LOGIN_RESPONSE_MESSAGE, SERVER_REJECT_LOGIN or SERVICE_DISCOVERY_RESPONSE_FAILURE.
  int result = 0;
  // True when the failure goes to the handler's OnLoginFailed, with these code and text (a
  // reply that is no login response at all is not reported there).
  bool report = false;
  int code = 0;
  std::string text;
  // True when the server's own verdict is success: the header's trace id and the reply's token
  // are then taken, even when a discovery reply turns out unusable afterwards.
  bool server_accepted = false;
  std::string trace_id;
  std::string token;
};

// Reads `reply`, the answer to a login on the discovery (true) or data (false) connection.
LoginReplyReading ReadLoginReply(const NembrixMessage& reply, bool on_discovery);

// The data servers of a discovery reply that a token login tries, in order. Entries without an
// ip or with a port outside 1..65535 are skipped. With `node_auto`, all of them; else those
// whose ip is one of `preset_ips` (in the presets' order), or all of them when none matches.
std::vector<std::pair<std::string, int>> SelectDataServers(
    const ::com::tazq::wyq::nembrix::model::ServiceDiscoveryResponse& discovery,
    const std::vector<std::string>& preset_ips, bool node_auto);

}  // namespace com::tazq::wyq::gateway
