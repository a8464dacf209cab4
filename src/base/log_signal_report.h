// Log lines about signals: a signal handler only records the signal (async-signal-safe), and the
// line is written by the next thread that logs. Handlers and any logging thread enter it.
#ifndef WYQ_GATEWAY_LOG_SIGNAL_REPORT_H
#define WYQ_GATEWAY_LOG_SIGNAL_REPORT_H

namespace com {
namespace tazq {
namespace wyq {
namespace gateway {

// Records one SIGPIPE with the errno seen by the handler. Async-signal-safe.
void defer_sig_pipe_report(int error_number) noexcept;
// Writes the lines of the signals recorded so far ("handle SIG_PIPE...error(%d,%s)", debug level).
// Called by every log line before it writes itself; safe to call from any thread.
void flush_signal_reports();

}  // namespace gateway
}  // namespace wyq
}  // namespace tazq
}  // namespace com

#endif  // WYQ_GATEWAY_LOG_SIGNAL_REPORT_H
