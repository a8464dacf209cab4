// The financial-information queries and the query library's log switches. The sibling query
// library is not part of this build, so its client can never be made: every query reads its
// text, then ends as a query whose client cannot be created. Calling thread only.
#include <cstddef>

#include "base_define.h"
#include "binding_state.h"
#include "json_request.h"
#include "log_define.h"
#include "python_wrapper.h"

namespace gw = com::tazq::wyq::gateway;

namespace python_binding {

// Without the query library there is no switch to set.
void query_library_log_switch(QueryLogSwitch which) {
  (void)which;
}

}  // namespace python_binding

using namespace python_binding;

void* python_request_fin_info_query_sync(const char* json, int unused) {
  (void)unused;
  JsonRequest request(json, "request sync query json:%s\r\n",
                      "load request sync query json failed: %s");
  if (gw::is_trace()) gw::error_print("request sync query client creation  failed");
  return nullptr;
}

int python_request_fin_info_query_async(const char* json, int unused) {
  (void)unused;
  JsonRequest request(json, "request async query json:%s\r\n",
                      "load request async query json failed: %s");
  if (gw::is_trace()) gw::error_print("request async query client creation  failed");
  return gw::INVALID_CLIENT;
}
