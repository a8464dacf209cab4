// Log lines of the gateway client and their three targets: the application's sink, standard
// output and the file "pid_<pid>.log". Every thread of the library and the application writes
// lines concurrently; the sink is replaced and the file closed by application threads.
//
// Safety of the targets:
// - Sink: each installed sink has a holder counting the threads inside its log(). A writer takes
//   the current holder and counts itself in under sink_mutex(), which is held only for that and
//   never while a sink runs; set_global_log() swaps the holder under the same lock and returns
//   at once. A replaced holder is kept until its count drops to 0; log_sink_in_use() tells the
//   application when the replaced sink may be destroyed. Nobody ever waits for a sink call.
// - File: the stream is opened, written and closed under log_file_mutex, so a close never frees
//   a stream that another thread is writing into, and lines never interleave inside the file.
// - Standard output: each line is one write on std::cout, which is one stdio call, flushed.
#include "log_define.h"
#include "base/log_define_internal.h"

#include <ace/Guard_T.h>
#include <ace/OS_NS_unistd.h>
#include <ace/Recursive_Thread_Mutex.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "base/log_signal_report.h"
#include "base/log_timestamp.h"
#include "base/never_destroyed.h"
#include "base/process_fork.h"

namespace com {
namespace tazq {
namespace wyq {
namespace gateway {

namespace {

using RecursiveGuard = ACE_Guard<ACE_Recursive_Thread_Mutex>;

// Built on first use, so a line logged while other units are still being constructed at load
// time finds it ready; never destroyed, so threads still logging while the process exits find
// it too.
ACE_Recursive_Thread_Mutex& log_file_mutex() {
  static NeverDestroyed<ACE_Recursive_Thread_Mutex> mutex;
  return *mutex;
}

std::atomic<bool> allow_cout_log{true};
std::atomic<bool> allow_file_log{false};

// One installed sink and the number of threads inside its log() through this holder.
struct SinkHolder {
  explicit SinkHolder(LogInterface* s) : sink(s) {}
  LogInterface* const sink;
  std::atomic<int> calls{0};
};

// The sink state. Built on first use and never destroyed, so that threads still logging while
// the process exits find it.
struct SinkState {
  std::mutex mutex;  // guards current and retired; held briefly, never during a sink call
  std::unique_ptr<SinkHolder> current;
  std::vector<std::unique_ptr<SinkHolder>> retired;  // replaced, possibly still in a call
};

SinkState& sink_state() {
  static SinkState* state = new SinkState();
  return *state;
}

// The current sink, for global_log() and the quick test of a line with no sink.
std::atomic<LogInterface*> g_sink{nullptr};
// True while this thread is inside a sink's log().
thread_local bool t_in_sink = false;

// Frees the replaced holders no thread is inside any more. Caller holds the state's mutex.
void free_idle_retired_locked(SinkState& state) {
  auto idle = [](const std::unique_ptr<SinkHolder>& holder) {
    return holder->calls.load(std::memory_order_acquire) == 0;
  };
  state.retired.erase(std::remove_if(state.retired.begin(), state.retired.end(), idle),
                      state.retired.end());
}

// The log file; guarded by log_file_mutex(). Never destroyed, like the mutex.
std::unique_ptr<std::ofstream>& log_ofs() {
  static NeverDestroyed<std::unique_ptr<std::ofstream>> ofs;
  return *ofs;
}

// Around fork(): no other thread is half-way through a line's file write or a sink swap while
// the process is copied, and the child (whose only thread is the forking one) finds both locks
// free.
[[maybe_unused]] const bool log_locks_fork_safe = [] {
  register_fork_lock(ForkLockRank::kLogFile,
                     {[] { log_file_mutex().acquire(); }, [] { log_file_mutex().release(); },
                      [] {
                        log_file_mutex().release();  // refused; see ForkLockHandlers
                        new (&log_file_mutex()) ACE_Recursive_Thread_Mutex();
                      }});
  const auto release_sink = [] { sink_state().mutex.unlock(); };
  register_fork_lock(ForkLockRank::kLogSink,
                     {[] { sink_state().mutex.lock(); }, release_sink, release_sink});
  return true;
}();

const char* severity_word(wyq_log_severity severity) {
  switch (severity) {
    case WYQ_LOG_DEBUG:
      return "DEBUG";
    case WYQ_LOG_WARNING:
      return "WARNING";
    case WYQ_LOG_ERROR:
      return "ERROR";
  }
  return "UNKNOWN";
}

std::string log_file_name() {
  char name[128] = {0};
  std::snprintf(name, sizeof name, "pid_%d.log", static_cast<int>(ACE_OS::getpid()));
  return name;
}

// Opens the log file when none is installed. Caller holds log_file_mutex(). `report` receives
// the message to print on standard output once the lock is released (empty when none).
std::ofstream* open_log_file_locked(std::string& report) {
  std::unique_ptr<std::ofstream>& ofs = log_ofs();
  if (ofs) return ofs.get();
  const std::string name = log_file_name();
  ofs = std::make_unique<std::ofstream>(name, std::ios::out | std::ios::trunc);
  char message[256] = {0};
  if (!ofs->good()) {
    // The failed stream stays installed, so later lines write nothing and print nothing more.
    std::snprintf(message, sizeof message, "open log file[%s] failed!!\n", name.c_str());
    report = message;
    return nullptr;
  }
  *ofs << "\n" << std::flush;
  *ofs << "Begin:\n" << std::flush;
  std::snprintf(message, sizeof message, "open log file[%s] successfully!\n", name.c_str());
  report = message;
  return ofs.get();
}

void print_report(const std::string& report) {
  if (!report.empty()) std::cout.write(report.data(), static_cast<std::streamsize>(report.size()));
}

void write_to_sink(const char* line) {
  // A line logged from inside a sink's own log() is not fed back into a sink: that would recurse.
  if (t_in_sink) return;
  if (g_sink.load(std::memory_order_acquire) == nullptr) return;
  SinkHolder* holder = nullptr;
  {
    SinkState& state = sink_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    holder = state.current.get();
    if (holder == nullptr) return;
    holder->calls.fetch_add(1, std::memory_order_acq_rel);
  }
  t_in_sink = true;
  try {
    holder->sink->log(std::string(line));
  } catch (...) {
    // A throwing sink must not unwind into the library's threads.
  }
  t_in_sink = false;
  // The last access to the holder: once the count is 0 a replaced holder may be freed.
  holder->calls.fetch_sub(1, std::memory_order_acq_rel);
}

void write_to_cout(const char* line, std::size_t length) {
  if (!allow_cout_log.load()) return;
  // Flushed at once: on a pipe or a file the C library would keep lines in a buffer, where a
  // reader does not see them yet and an abrupt end of the process loses them.
  std::cout.write(line, static_cast<std::streamsize>(length)).flush();
}

void write_to_file(const char* line, std::size_t length) {
  if (!allow_file_log.load()) return;
  std::string report;
  {
    RecursiveGuard guard(log_file_mutex());
    if (!guard.locked()) return;
    std::ofstream* ofs = open_log_file_locked(report);
    if (ofs != nullptr && ofs->good()) {
      ofs->write(line, static_cast<std::streamsize>(length));
      ofs->flush();
    }
  }
  print_report(report);
}

void vlog(wyq_log_severity severity, const char* format, va_list args) {
  if (format == nullptr) return;
  char* text = nullptr;
  if (::vasprintf(&text, format, args) < 0 || text == nullptr) return;
  std::unique_ptr<char, decltype(&std::free)> owned(text, &std::free);
  wyq_log(severity, owned.get());
}

}  // namespace

void debug_print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlog(WYQ_LOG_DEBUG, format, args);
  va_end(args);
}

void warning_print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlog(WYQ_LOG_WARNING, format, args);
  va_end(args);
}

void error_print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlog(WYQ_LOG_ERROR, format, args);
  va_end(args);
}

void wyq_log(wyq_log_severity severity, const char* text) {
  flush_signal_reports();
  if (text == nullptr) text = "";
  char stamp[LOG_TIMESTAMP_BUF_LEN] = {0};
  current_log_timestamp(stamp, sizeof stamp);
  const int pid = static_cast<int>(ACE_OS::getpid());
  const char* word = severity_word(severity);
  const int length = std::snprintf(nullptr, 0, "%s pid[%d] %s: %s\n", stamp, pid, word, text);
  if (length < 0) return;
  std::string line(static_cast<std::size_t>(length) + 1, '\0');
  std::snprintf(&line[0], line.size(), "%s pid[%d] %s: %s\n", stamp, pid, word, text);
  line.resize(static_cast<std::size_t>(length));
  log_message_to_targets(line.c_str());
}

void log_message_to_targets(const char* line) {
  if (line == nullptr) return;
  const std::size_t length = std::char_traits<char>::length(line);
  write_to_sink(line);
  write_to_cout(line, length);
  write_to_file(line, length);
}

void set_global_log(LogInterface* sink) {
  SinkState& state = sink_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  free_idle_retired_locked(state);
  if (state.current != nullptr && state.current->sink == sink) return;
  std::unique_ptr<SinkHolder> next;
  if (sink != nullptr) {
    try {
      next = std::make_unique<SinkHolder>(sink);
      state.retired.reserve(state.retired.size() + 1);
    } catch (const std::bad_alloc&) {
      return;  // the current sink stays
    }
  }
  if (state.current != nullptr) state.retired.push_back(std::move(state.current));
  state.current = std::move(next);
  g_sink.store(sink, std::memory_order_release);
}

bool log_sink_in_use(const LogInterface* sink) {
  if (sink == nullptr) return false;
  SinkState& state = sink_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  free_idle_retired_locked(state);
  if (state.current != nullptr && state.current->sink == sink) return true;
  return std::any_of(
      state.retired.begin(), state.retired.end(),
      [sink](const std::unique_ptr<SinkHolder>& holder) { return holder->sink == sink; });
}

LogInterface* global_log() {
  return g_sink.load(std::memory_order_acquire);
}

void open_cout_log() {
  allow_cout_log.store(true);
}
void close_cout_log() {
  allow_cout_log.store(false);
}
void open_file_log() {
  allow_file_log.store(true);
}
void close_file_log() {
  allow_file_log.store(false);
}

std::ofstream* get_log_ofs() {
  if (!allow_file_log.load()) return nullptr;
  std::string report;
  std::ofstream* ofs = nullptr;
  {
    RecursiveGuard guard(log_file_mutex());
    if (!guard.locked()) return nullptr;
    ofs = open_log_file_locked(report);
    if (ofs != nullptr && !ofs->good()) ofs = nullptr;
  }
  print_report(report);
  return ofs;
}

void close_log_ofs() {
  RecursiveGuard guard(log_file_mutex());
  std::unique_ptr<std::ofstream>& ofs = log_ofs();
  if (!guard.locked() || !ofs) return;
  ofs->close();
  ofs.reset();
}

}  // namespace gateway
}  // namespace wyq
}  // namespace tazq
}  // namespace com
