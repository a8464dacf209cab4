// ClientFactoryBase: the operations of the process-wide client factories (ClientFactory,
// TazqClientFactory), written once. Each factory class has its own state: its factory object,
// its client and its lock. Instance, CreateClient and Uninstance take the class's own lock and
// may be called from any thread; the property and key functions act on process-wide settings
// and take none. init_env() must have run first.
#ifndef WYQ_GATEWAY_CLIENT_FACTORY_BASE_H
#define WYQ_GATEWAY_CLIENT_FACTORY_BASE_H

#include "client_interface.h"

namespace com {
namespace tazq {
namespace wyq {
namespace gateway {

class WyqGatewayClient;

// A singleton per `Factory` (the derived class, which befriends this template so that only
// Instance() creates it). It makes at most one client at a time and keeps it until
// Uninstance(). The library provides the instances for ClientFactory and TazqClientFactory.
template <class Factory>
class ClientFactoryBase {
 public:
  virtual ~ClientFactoryBase();
  ClientFactoryBase(const ClientFactoryBase&) = delete;
  ClientFactoryBase& operator=(const ClientFactoryBase&) = delete;

  // The factory, created on first use.
  static Factory* Instance();
  // Deletes the factory, then the client (which closes it first). Either may be absent.
  // Called from inside one of the client's handler callbacks, it returns at once and the client
  // is deleted on a thread of its own as soon as the callback's thread is out of the library;
  // called anywhere else, it returns once such deletions are complete too.
  static void Uninstance();

  // The factory's client: made on the first call (with TLS towards the discovery servers when
  // `use_ssl` is true, loading the client certificate and key from `cert_folder`); later calls
  // return the same client and ignore both arguments. Null when the TLS files cannot be loaded
  // (a later call tries again). The client stays the factory's: delete it only through
  // Uninstance().
  WyqGatewayClient* CreateClient(bool use_ssl, const char* cert_folder);
  // The same client as CreateClient, seen through its interface (for code that includes only
  // the public headers).
  TazqClientInterface* CreateClientInterface(bool use_ssl, const char* cert_folder);

  // A property's value, or -2501 for an unknown name.
  int GetIntPropertyValue(const char* name);
  // Sets a property (re-deriving the switches): 0, or -2501 for an unknown name.
  int SetIntPropertyValue(const char* name, int value);
  // Replaces the key that enciphers login passwords: 1 when `key` has 16, 24 or 32
  // characters, else 0 and nothing changes.
  int SetEncodeKey(const unsigned char* key);

 protected:
  ClientFactoryBase() = default;

 private:
  // Hook run once after the factory is created; it has nothing to do.
  void InitConfig() {}

  static Factory* factory_;
  static WyqGatewayClient* client_;
};

}  // namespace gateway
}  // namespace wyq
}  // namespace tazq
}  // namespace com

#endif  // WYQ_GATEWAY_CLIENT_FACTORY_BASE_H
