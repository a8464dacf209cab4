// The report of a module entry whose library call failed with a C++ exception: the generated
// glue turns the exception into a Python exception and logs one error line here. Entered by
// any Python thread inside an entry.
#pragma once

namespace python_binding {

// Logs "<entry> failed: <what>" as an error line. Never throws.
void ReportEntryFailure(const char* entry, const char* what) noexcept;

}  // namespace python_binding
