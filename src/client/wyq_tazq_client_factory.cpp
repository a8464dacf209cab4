// TazqClientFactory: the singleton factory of one WyqGatewayClient, under a process-wide recursive
// lock of its own (Instance, CreateClient, Uninstance); any application thread.
#include "wyq_tazq_client_factory.h"

#include "client/client_factory_impl.h"

namespace com::tazq::wyq::gateway {

// Unlike ClientFactory, this factory logs nothing when the TLS context cannot be set up.
template <>
struct ClientFactoryTraits<TazqClientFactory> {
  static constexpr const char* kSslFailureLine = nullptr;
};

template class ClientFactoryBase<TazqClientFactory>;
template class ClientLease<TazqClientFactory>;

namespace {
[[maybe_unused]] const bool fork_handlers_registered =
    client_factory_detail::RegisterForkHandlers<TazqClientFactory>(
        ForkLockRank::kTazqClientFactory, ForkLockRank::kTazqClientFactoryLeases);
}  // namespace

}  // namespace com::tazq::wyq::gateway
