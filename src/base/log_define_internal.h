// Internal parts of the gateway client's log: the severity of a line, the line builder that the
// printf-style functions end in, the writer to the targets, and the log-file stream that
// fini_env() closes. Called from every thread of the library at the same time.
#ifndef WYQ_GATEWAY_LOG_DEFINE_INTERNAL_H
#define WYQ_GATEWAY_LOG_DEFINE_INTERNAL_H

#include <iosfwd>

#include "log_define.h"

namespace com {
namespace tazq {
namespace wyq {
namespace gateway {

// Severity of a line. Values other than these are written as "UNKNOWN".
enum wyq_log_severity : int {
  WYQ_LOG_DEBUG = 0,
  WYQ_LOG_WARNING = 1,
  WYQ_LOG_ERROR = 2,
};

// Builds "<time> pid[<pid>] <SEVERITY>: <text>\n" and writes it to the targets.
void wyq_log(wyq_log_severity severity, const char* text);
// Writes a finished line to the sink, standard output and the log file, as switched on.
void log_message_to_targets(const char* line);

// The log-file stream, opening (and truncating) "pid_<pid>.log" in the working directory on first
// use; null when the file target is off or the file cannot be opened. The pointer is valid only
// until close_log_ofs(); the library's own writes go through a lock, not through this pointer.
std::ofstream* get_log_ofs();
// Closes and releases the log file; the next line written with the file target on opens it anew.
void close_log_ofs();

}  // namespace gateway
}  // namespace wyq
}  // namespace tazq
}  // namespace com

#endif  // WYQ_GATEWAY_LOG_DEFINE_INTERNAL_H
