// Task ids of playback requests: host name, process id, local time and the caller's suffix.
// Entered by the threads that request playback.
#include <unistd.h>

#include "base/base_utilities.h"
#include "log_define.h"

namespace com::tazq::wyq::gateway {

namespace {
// The host name is read into a buffer of 128 characters, so at most 127 are kept.
constexpr std::size_t kTaskIdHostChars = 127;
}  // namespace

std::string get_task_id(const std::string& suffix) {
  std::string task_id = get_host_name(kTaskIdHostChars);
  task_id += '_';
  task_id += std::to_string(::getpid());
  task_id += '_';
  task_id += str_data_time();
  task_id += '_';
  task_id += suffix;
  debug_print("taskid=%s", task_id.c_str());
  return task_id;
}

}  // namespace com::tazq::wyq::gateway
