// ClientLease: the client of a factory class held for the length of one call, so that the
// factory's Uninstance never deletes it under the call. Any application thread (also a handler
// callback); the bodies are in client_factory_impl.h, instantiated for each factory class.
#pragma once

namespace com::tazq::wyq::gateway {

class WyqGatewayClient;

// While a lease is held, Uninstance closes the client (which ends the lease's reply waits early)
// but deletes it only once every lease of it has ended. A lease asked for while an Uninstance
// is under way holds no client: the caller fails the call instead of using one that is going.
template <class Factory>
class ClientLease {
 public:
  // The factory's client, made as Factory::Instance()->CreateClient(use_ssl, cert_folder)
  // makes it when there is none; null when it cannot be made or an Uninstance is under way.
  ClientLease(bool use_ssl, const char* cert_folder);
  ~ClientLease();
  ClientLease(const ClientLease&) = delete;
  ClientLease& operator=(const ClientLease&) = delete;

  WyqGatewayClient* get() const { return client_; }

 private:
  WyqGatewayClient* client_ = nullptr;
};

// The factory's client made with `use_ssl` (TLS towards the discovery servers): the existing
// client when it was made so, or a new one (made as CreateClient makes it) when there is none.
// An existing client made otherwise is replaced: closed and deleted as Uninstance does, then
// the new one is made, as one step against the lease takers, whose leases hold no client until
// the new one is there; so no client of the other kind can come in between. Null when the new
// client cannot be made. The result may still be of the other kind when a direct CreateClient
// call made it meanwhile: callers that need the kind check use_ssl() of the result. Not from
// inside a callback of a client that holds a lease on the calling thread. Any application thread.
template <class Factory>
WyqGatewayClient* CreateClientOfKind(bool use_ssl, const char* cert_folder);

}  // namespace com::tazq::wyq::gateway
