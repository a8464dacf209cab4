// The one log line of a failed allocation: "out of memory! <unit>[<line>]", where the unit is
// the source file's path below src/ without its extension ("session/net_wrapper"). Any thread.
#pragma once

#include <string_view>

namespace com::tazq::wyq::gateway {

// Logs the failed allocation at the caller's source position (filled in by the compiler).
void log_out_of_memory(const char* file = __builtin_FILE(), int line = __builtin_LINE());

// The unit log_out_of_memory names for `file`: the part after the last "src/" (else the file
// name), without its extension. A view into `file`; allocates nothing.
std::string_view out_of_memory_unit(std::string_view file);

}  // namespace com::tazq::wyq::gateway
