// The error line of a module entry whose library call threw. Entered by any Python thread
// inside an entry (interpreter lock held).
#include "entry_failure.h"

#include "log_define.h"

namespace gw = com::tazq::wyq::gateway;

namespace python_binding {

void ReportEntryFailure(const char* entry, const char* what) noexcept {
  try {
    gw::error_print("%s failed: %s", entry, what);
  } catch (...) {
    // Nothing more can be reported: the entry still fails with its Python exception.
  }
}

}  // namespace python_binding
