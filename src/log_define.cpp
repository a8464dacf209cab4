// Log lines of the gateway client and their three targets: the application's sink, standard
// output and the file "pid_<pid>.log". Every thread of the library and the application writes
// lines concurrently; the sink is replaced and the file closed by application threads.
//
// Safety of the targets:
// - Sink: a writer registers itself in one of two in-flight counters (chosen by an epoch) before
//   it reads the sink pointer. set_global_log() swaps the pointer, advances the epoch and waits
//   until the counter of the previous epoch drains, so once it returns no thread still calls the
//   previous sink and the application may destroy it. Writers never wait for each other.
// - File: the stream is opened, written and closed under log_file_mutex, so a close never frees
//   a stream that another thread is writing into, and lines never interleave inside the file.
// - Standard output: each line is one write on std::cout, which is one stdio call.
#include "log_define.h"

#include <ace/Guard_T.h>
#include <ace/OS_NS_unistd.h>
#include <ace/Recursive_Thread_Mutex.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "log_signal_report.h"
#include "log_timestamp.h"

namespace com {
namespace tazq {
namespace wyq {
namespace gateway {

namespace {

using RecursiveGuard = ACE_Guard<ACE_Recursive_Thread_Mutex>;

// Both mutexes are built on first use, so a line logged while other units are still being
// constructed at load time finds them ready.
ACE_Recursive_Thread_Mutex& log_mtex() {
  static ACE_Recursive_Thread_Mutex mutex;
  return mutex;
}

ACE_Recursive_Thread_Mutex& log_file_mutex() {
  static ACE_Recursive_Thread_Mutex mutex;
  return mutex;
}

std::atomic<bool> allow_cout_log{true};
std::atomic<bool> allow_file_log{false};

// Sink and the bookkeeping of the threads inside it.
std::atomic<LogInterface*> g_sink{nullptr};
std::atomic<unsigned> g_sink_epoch{0};
std::atomic<int> g_sink_users[2] = {{0}, {0}};
// The in-flight counter this thread is registered in while it is inside a sink's log(), or -1.
thread_local int t_sink_slot = -1;

// A replacement asked for from inside a sink while another replacement held log_mtex.
std::atomic<LogInterface*> g_pending_sink{nullptr};
std::atomic<bool> g_has_pending_sink{false};
// Bound on the replacements one set_global_log call applies for others.
constexpr int kMaxReplacementRounds = 16;

// The log file; guarded by log_file_mutex().
std::unique_ptr<std::ofstream> g_ofs;

// How long set_global_log() waits for a busy sink before it says so on standard error (it keeps
// waiting: returning early would let the caller destroy a sink that is still in use).
constexpr std::chrono::seconds kSinkDrainReport{10};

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
  if (g_ofs) return g_ofs.get();
  const std::string name = log_file_name();
  g_ofs = std::make_unique<std::ofstream>(name, std::ios::out | std::ios::trunc);
  char message[256] = {0};
  if (!g_ofs->good()) {
    // The failed stream stays installed, so later lines write nothing and print nothing more.
    std::snprintf(message, sizeof message, "open log file[%s] failed!!\n", name.c_str());
    report = message;
    return nullptr;
  }
  *g_ofs << "\n" << std::flush;
  *g_ofs << "Begin:\n" << std::flush;
  std::snprintf(message, sizeof message, "open log file[%s] successfully!\n", name.c_str());
  report = message;
  return g_ofs.get();
}

void print_report(const std::string& report) {
  if (!report.empty()) std::cout.write(report.data(), static_cast<std::streamsize>(report.size()));
}

void write_to_sink(const char* line) {
  // A line logged from inside a sink's own log() is not fed back into a sink: that would recurse.
  if (t_sink_slot >= 0) return;
  if (g_sink.load() == nullptr) return;
  // Register in the counter of the current epoch; retry when a replacement advanced the epoch
  // in between (it happens only while set_global_log runs, so the loop ends at once after it).
  unsigned epoch = g_sink_epoch.load();
  int slot = static_cast<int>(epoch & 1U);
  for (;;) {
    g_sink_users[slot].fetch_add(1);
    const unsigned now = g_sink_epoch.load();
    if (now == epoch) break;
    g_sink_users[slot].fetch_sub(1);
    epoch = now;
    slot = static_cast<int>(epoch & 1U);
  }
  LogInterface* sink = g_sink.load();
  if (sink != nullptr) {
    t_sink_slot = slot;
    try {
      sink->log(std::string(line));
    } catch (...) {
      // A throwing sink must not unwind into the library's threads.
    }
    t_sink_slot = -1;
  }
  g_sink_users[slot].fetch_sub(1);
}

void write_to_cout(const char* line, std::size_t length) {
  if (!allow_cout_log.load()) return;
  std::cout.write(line, static_cast<std::streamsize>(length));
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

// Waits until no thread registered in `slot` is inside a sink, but for the caller itself.
void wait_for_sink_users(int slot) {
  const int own = (t_sink_slot == slot) ? 1 : 0;
  const auto start = std::chrono::steady_clock::now();
  bool reported = false;
  while (g_sink_users[slot].load() > own) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    if (!reported && std::chrono::steady_clock::now() - start > kSinkDrainReport) {
      std::fputs("log sink replacement is waiting for a sink call that does not return\n", stderr);
      reported = true;
    }
  }
}

// Swaps in `sink` and waits until no thread is inside the previous one. Caller holds log_mtex().
void replace_sink_locked(LogInterface* sink) {
  LogInterface* previous = g_sink.exchange(sink);
  if (previous == nullptr || previous == sink) return;
  // Lines that registered before this point may still hold `previous`; later ones see `sink`.
  const unsigned old_epoch = g_sink_epoch.fetch_add(1);
  wait_for_sink_users(static_cast<int>(old_epoch & 1U));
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
  // A call from inside a sink's log() must not block on log_mtex: its holder may be waiting for
  // this very sink call to return. Such a call leaves its sink as pending when the lock is busy,
  // and whoever holds the lock applies the pending sink after releasing it.
  const bool inside_sink = t_sink_slot >= 0;
  if (inside_sink) {
    g_pending_sink.store(sink);
    g_has_pending_sink.store(true);
  }
  LogInterface* next = sink;
  bool have_request = !inside_sink;
  for (int round = 0; round < kMaxReplacementRounds; ++round) {
    const int locked = inside_sink ? log_mtex().tryacquire() : log_mtex().acquire();
    if (locked != 0) return;  // busy (inside a sink): the holder applies the pending sink
    if (!have_request && g_has_pending_sink.exchange(false)) {
      next = g_pending_sink.load();
      have_request = true;
    }
    if (have_request) replace_sink_locked(next);
    log_mtex().release();
    // A sink call that found the lock busy meanwhile left its request pending.
    if (!g_has_pending_sink.exchange(false)) return;
    next = g_pending_sink.load();
    have_request = true;
  }
}

LogInterface* global_log() {
  return g_sink.load();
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
  if (!guard.locked() || !g_ofs) return;
  g_ofs->close();
  g_ofs.reset();
}

}  // namespace gateway
}  // namespace wyq
}  // namespace tazq
}  // namespace com
