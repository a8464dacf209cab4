// Internal constants and set-up steps of the gateway client: the frame header's application
// type and message classifications, the socket chunk sizes, the sizes of the configuration
// reader and of the property table, and the switch derivation and SIGPIPE handler that
// init_env() and set_int_property_value() run. Constants only, and functions any thread may call.
#ifndef WYQ_GATEWAY_BASE_DEFINE_INTERNAL_H
#define WYQ_GATEWAY_BASE_DEFINE_INTERNAL_H

#include "base_define.h"

namespace com {
namespace tazq {
namespace wyq {
namespace gateway {

// ---------------------------------------------------------------------------------------------
// Protocol constants of the frame header
// ---------------------------------------------------------------------------------------------

// Application type of every header and login request the client sends.
constexpr int APP_TYPE_NEMBRIX = 101;

// Message classifications of the frame header.
constexpr int MESSAGE_CLASSIFICATION_SYSTEM = 1001;    // heartbeat and login
constexpr int MESSAGE_CLASSIFICATION_REALTIME = 2001;  // subscription
constexpr int MESSAGE_CLASSIFICATION_PLAYBACK = 2002;  // playback
constexpr int MESSAGE_CLASSIFICATION_QUERY = 2003;     // market-data query

// Largest chunk handed to one socket send / receive.
constexpr int SEND_BLOCK_SIZE = 65536;
constexpr int RECV_BLOCK_SIZE = 65536;

// Configuration reader and property table sizes.
constexpr int TAZQ_NEMBRIX_BUF_LEN = 2048;            // line buffer of the configuration reader
constexpr int TAZQ_GRPC_PROPERTY_KEY_MAX_LEN = 1024;  // width of a property's name field
constexpr int TAZQ_GRPC_MAX_PERPERTIES_NUM = 128;     // capacity of the property table
constexpr int TAZQ_GRPC_KEY_MAX_LENGTH = 257;         // encode-key buffer size

// Derives the seven switches that have a property from the property table.
void updateBoolValue();
// SIGPIPE handler: only logs, so a write to a closed socket fails instead of ending the process.
void handle_sig_pipe(int signal);
// True between init_env() and fini_env(): only then may a client be made and logged in (after
// fini_env, ACE is finalised and starting a thread crashes).
bool is_env_set_up();

}  // namespace gateway
}  // namespace wyq
}  // namespace tazq
}  // namespace com

#endif  // WYQ_GATEWAY_BASE_DEFINE_INTERNAL_H
