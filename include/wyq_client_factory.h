// ClientFactory: the process-wide factory of the market-data client. Instance, CreateClient and
// Uninstance take the class's own lock and may be called from any thread; the property and key
// functions act on process-wide settings and take none. init_env() must have run first.
#ifndef WYQ_GATEWAY_CLIENT_FACTORY_H
#define WYQ_GATEWAY_CLIENT_FACTORY_H

#include "client_factory_base.h"

namespace com {
namespace tazq {
namespace wyq {
namespace gateway {

// A singleton with the operations of ClientFactoryBase (Instance, CreateClient,
// CreateClientInterface, Uninstance, GetIntPropertyValue, SetIntPropertyValue, SetEncodeKey).
// It makes at most one client at a time and keeps it until Uninstance(). A client it fails to
// set up TLS for logs "local SSL certification failed" at debug level.
class ClientFactory : public ClientFactoryBase<ClientFactory> {
 private:
  friend class ClientFactoryBase<ClientFactory>;
  ClientFactory() = default;
};

}  // namespace gateway
}  // namespace wyq
}  // namespace tazq
}  // namespace com

#endif  // WYQ_GATEWAY_CLIENT_FACTORY_H
