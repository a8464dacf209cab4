// TazqClientFactory: the process-wide factory of a second market-data client, independent of
// ClientFactory (the two never share a client). Instance, CreateClient and Uninstance take the
// class's own lock and may be called from any thread; the property and key functions act on
// process-wide settings and take none. init_env() must have run first.
#ifndef WYQ_GATEWAY_TAZQ_CLIENT_FACTORY_H
#define WYQ_GATEWAY_TAZQ_CLIENT_FACTORY_H

#include "client_interface.h"

namespace com {
namespace tazq {
namespace wyq {
namespace gateway {

class WyqGatewayClient;

// A singleton. It makes at most one client at a time and keeps it until Uninstance().
class TazqClientFactory {
 public:
  virtual ~TazqClientFactory();

  // The factory, created on first use.
  static TazqClientFactory* Instance();
  // Deletes the factory, then the client (which closes it first). Either may be absent.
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

 private:
  TazqClientFactory() = default;
  TazqClientFactory(const TazqClientFactory&) = delete;
  TazqClientFactory& operator=(const TazqClientFactory&) = delete;
  // Hook run once after the factory is created; it has nothing to do.
  void InitConfig() {}

  static TazqClientFactory* factory_;
  static WyqGatewayClient* client_;
};

}  // namespace gateway
}  // namespace wyq
}  // namespace tazq
}  // namespace com

#endif  // WYQ_GATEWAY_TAZQ_CLIENT_FACTORY_H
