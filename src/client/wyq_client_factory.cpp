// ClientFactory: the singleton factory of one WyqGatewayClient, under a process-wide recursive lock
// of its own (Instance, CreateClient, Uninstance); any application thread.
#include "wyq_client_factory.h"

#include "client/client_factory_impl.h"

namespace com::tazq::wyq::gateway {

template <>
struct ClientFactoryTraits<ClientFactory> {
  static constexpr const char* kSslFailureLine = "local SSL certification failed";
};

template class ClientFactoryBase<ClientFactory>;
template class ClientLease<ClientFactory>;
template WyqGatewayClient* CreateClientOfKind<ClientFactory>(bool, const char*);

namespace {
[[maybe_unused]] const bool fork_handlers_registered =
    client_factory_detail::RegisterForkHandlers<ClientFactory>(ForkLockRank::kClientFactory,
                                                               ForkLockRank::kClientFactoryLeases);
}  // namespace

}  // namespace com::tazq::wyq::gateway
