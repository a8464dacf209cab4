// The one header an application includes to use the market-data client: environment set-up,
// properties and switches, the log sink and log functions, the password key, the TLS
// verification setting, the handler base class, the client interfaces and their factories.
//
// Typical use (see examples/wyq_live_session.cpp):
//   init_env();                                     // once, before any client
//   set_int_property_value("login_try_count", 3);  // optional settings
//   auto* client = ClientFactory::Instance()->CreateClientInterface(true, "certs");
//   client->RegistHandle(&my_handler);              // before the first login
//   client->LoginByServiceDiscovery(host, port, user, password, false);
//   client->SubscribeByID(ADD, &by_id);
//   ...
//   ClientFactory::Uninstance();                    // closes and deletes the client
//   fini_env();                                     // last
#ifndef WYQ_GATEWAY_H
#define WYQ_GATEWAY_H

#include <string>

#include "base_define.h"
#include "client_interface.h"
#include "log_define.h"
#include "message_handle.h"
#include "wyq_client_factory.h"
#include "wyq_tazq_client_factory.h"

namespace com {
namespace tazq {
namespace wyq {
namespace gateway {

// TLS towards the service-discovery servers (clients created with use_ssl true). The client
// certificate "NembrixClientCert.pem" and key "NembrixClientKeyPkcs8.pem" are loaded from the
// folder given to CreateClient; the trusted CAs from "cacert.pem" of that folder (when present)
// and the system trust store.
//
// Peer verification of every TLS connection made from now on; on by default. On: the server
// must present a certificate that chains to a trusted CA and names the host or IP address
// connected to, else the login fails with a clear error line. Off: any server is accepted and
// every such connection logs a warning. Process-wide.
void set_tls_verify_peer(bool verify);
bool is_tls_verify_peer();
// The pass phrase of an encrypted private key file, used by the next client created with TLS.
// Process-wide; never logged.
void set_tls_key_passphrase(const std::string& passphrase);

}  // namespace gateway
}  // namespace wyq
}  // namespace tazq
}  // namespace com

#endif  // WYQ_GATEWAY_H
