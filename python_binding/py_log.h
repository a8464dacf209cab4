// PyLog: a log sink that discards every line. The binding keeps one; it is never installed as
// the gateway's sink (a sink is installed through the core's set_global_log). Any thread.
#pragma once

#include <string>

#include "log_define.h"

class PyLog : public com::tazq::wyq::gateway::LogInterface {
 public:
  void log(const std::string& line) override { (void)line; }
};
