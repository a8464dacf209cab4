// TazqClientFactory: the process-wide factory of a second market-data client, independent of
// ClientFactory (the two never share a client). Instance, CreateClient and Uninstance take the
// class's own lock and may be called from any thread; the property and key functions act on
// process-wide settings and take none. init_env() must have run first.
#ifndef WYQ_GATEWAY_TAZQ_CLIENT_FACTORY_H
#define WYQ_GATEWAY_TAZQ_CLIENT_FACTORY_H

#include "client_factory_base.h"

namespace com {
namespace tazq {
namespace wyq {
namespace gateway {

// A singleton with the operations of ClientFactoryBase, on state of its own (its factory
// object, its client, its lock). A client it fails to set up TLS for is dropped without a log
// line.
class TazqClientFactory : public ClientFactoryBase<TazqClientFactory> {
 private:
  friend class ClientFactoryBase<TazqClientFactory>;
  TazqClientFactory() = default;
};

}  // namespace gateway
}  // namespace wyq
}  // namespace tazq
}  // namespace com

#endif  // WYQ_GATEWAY_TAZQ_CLIENT_FACTORY_H
