// What the fuzz targets share: a check that stops the run with a message when a property of the
// code under test does not hold, and the set-up that keeps the library's log quiet. The targets
// run on libFuzzer's one thread.
#pragma once

#include <cstdio>
#include <cstdlib>

#include <google/protobuf/stubs/logging.h>

#include "log_define.h"

namespace wyq_fuzz {

// Ends the run (libFuzzer then keeps the input as a crash) when `holds` is false.
inline void Check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

// The library writes a line for every refused frame, protobuf one for every string that is not
// UTF-8: thousands a second would drown the fuzzer's own output.
inline void QuietLog() {
  com::tazq::wyq::gateway::close_cout_log();
  google::protobuf::SetLogHandler(nullptr);
}

}  // namespace wyq_fuzz
