// The one operation with a body in the client interfaces: the release of a synchronous query's
// result. Runs on the application's thread that owns the result.
#include "client_interface.h"

namespace com::tazq::wyq::gateway {

namespace {

// Deletes every non-null element and the vector, and nulls the caller's pointer. The size is
// taken once, before anything is deleted.
void release_query_result(std::vector<wyq_model::MDQueryResponse*>*& result) {
  if (result == nullptr) return;
  const std::size_t size = result->size();
  for (std::size_t i = 0; i < size; ++i) {
    delete (*result)[i];
    (*result)[i] = nullptr;
  }
  result->clear();
  delete result;
  result = nullptr;
}

}  // namespace

void ClientInterface::ReleaseQueryResult(std::vector<wyq_model::MDQueryResponse*>*& result) {
  release_query_result(result);
}

void TazqClientInterface::ReleaseQueryResult(std::vector<wyq_model::MDQueryResponse*>*& result) {
  release_query_result(result);
}

}  // namespace com::tazq::wyq::gateway
