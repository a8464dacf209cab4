// Logging of the gateway client: printf-style debug/warning/error lines, each stamped with the
// local time, the process id and a severity word, written to the registered LogInterface sink,
// to standard output and to the file "pid_<pid>.log". Called from every thread of the library
// and of the application at the same time.
#ifndef WYQ_GATEWAY_LOG_DEFINE_H
#define WYQ_GATEWAY_LOG_DEFINE_H

#include <string>

#if defined(__GNUC__)
#define WYQ_PRINTF_FORMAT(fmt_index, first_arg) \
  __attribute__((format(printf, fmt_index, first_arg)))
#else
#define WYQ_PRINTF_FORMAT(fmt_index, first_arg)
#endif

namespace com {
namespace tazq {
namespace wyq {
namespace gateway {

// A log sink. The application derives from it and overrides log(); the library calls log() with
// every finished line (line break included), from many threads at once, and never deletes it.
class LogInterface {
 public:
  virtual ~LogInterface() {}
  virtual void log(const std::string& line) { (void)line; }
};

// printf-style logging at severity debug, warning and error. A format that cannot be expanded
// drops the line. The log filters nothing: callers test the trace switches first.
void debug_print(const char* format, ...) WYQ_PRINTF_FORMAT(1, 2);
void warning_print(const char* format, ...) WYQ_PRINTF_FORMAT(1, 2);
void error_print(const char* format, ...) WYQ_PRINTF_FORMAT(1, 2);

// Makes `sink` the process-wide log sink (null removes it) and returns at once, without
// waiting for other threads: it may be called while holding a lock the sinks' log() takes, and
// from inside a sink's log(). Lines that were under way on other threads may still reach the
// previous sink after this returns. The library never deletes a sink: the application may
// destroy the previous one once log_sink_in_use() says false for it.
void set_global_log(LogInterface* sink);
// The current sink (null when none).
LogInterface* global_log();
// True while `sink` is the current sink, or some thread is still inside its log() from before it
// was replaced. Once false for a replaced sink it stays false (unless the sink is set again), and
// the sink may be destroyed. Call it from a thread that holds no lock the sink's log() takes.
bool log_sink_in_use(const LogInterface* sink);

// Standard-output target (on at load).
void open_cout_log();
void close_cout_log();
// File target (off at load). Switching it off keeps the file open; on again writes on into it.
void open_file_log();
void close_file_log();

}  // namespace gateway
}  // namespace wyq
}  // namespace tazq
}  // namespace com

#endif  // WYQ_GATEWAY_LOG_DEFINE_H
