// The query library's log: formats a line once and writes it to standard output and the log
// file, as switched on; a line that cannot be made is dropped. Any thread; one mutex keeps
// lines whole and guards the file, another one holds the local-time conversion of the stamps.
// Both are taken around fork() (query_fork.h), so a child finds them, and the C library's
// time-zone lock, free.
#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "base/never_destroyed.h"
#include "query_fork.h"
#include "query_log.h"

namespace com::tazq::wyq::query {

namespace {

std::atomic<bool> g_cout_on{true};
std::atomic<bool> g_file_on{false};
std::mutex g_write_mutex;       // guards LogFile() and the writes of whole lines
std::mutex g_local_time_mutex;  // held around each local-time conversion, and nothing else

// Taken by the forking thread before fork() and released after it, in the parent and in the
// child alike.
[[maybe_unused]] const bool g_log_locks_fork_safe = [] {
  const auto release_line = [] { g_write_mutex.unlock(); };
  register_query_fork_lock(QueryForkLockRank::kLogLine,
                           {[] { g_write_mutex.lock(); }, release_line, release_line});
  const auto release_time = [] { g_local_time_mutex.unlock(); };
  register_query_fork_lock(QueryForkLockRank::kLocalTime,
                           {[] { g_local_time_mutex.lock(); }, release_time, release_time});
  return true;
}();

// The log file. Never destroyed: query threads may still log while the process exits.
std::ofstream& LogFile() {
  static gateway::NeverDestroyed<std::ofstream> file;
  return *file;
}

const char* SeverityWord(int severity) {
  switch (severity) {
    case 0:
      return "DEBUG";
    case 1:
      return "WARNING";
    default:
      return "ERROR";
  }
}

// The expanded text, or false when the format cannot be expanded.
bool Expand(const char* format, va_list args, std::string* text) {
  va_list copy;
  va_copy(copy, args);
  const int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (size < 0) return false;
  std::vector<char> buffer(static_cast<std::size_t>(size) + 1);
  std::vsnprintf(buffer.data(), buffer.size(), format, args);
  text->assign(buffer.data(), static_cast<std::size_t>(size));
  return true;
}

std::string Timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  {
    std::lock_guard<std::mutex> lock(g_local_time_mutex);
    localtime_r(&now, &local);
  }
  char buffer[32] = {};  // the format names no time zone: strftime needs no lock for it
  std::strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S", &local);
  return buffer;
}

void WriteOrThrow(int severity, const char* format, va_list args) {
  const bool to_cout = g_cout_on.load();
  const bool to_file = g_file_on.load();
  if ((!to_cout && !to_file) || format == nullptr) return;
  std::string text;
  if (!Expand(format, args, &text)) return;
  const std::string line = Timestamp() + " pid[" + std::to_string(::getpid()) + "] " +
                           SeverityWord(severity) + ": query " + text + "\n";
  std::lock_guard<std::mutex> lock(g_write_mutex);
  if (to_cout) std::cout << line << std::flush;
  if (to_file) {
    std::ofstream& file = LogFile();
    if (!file.is_open()) {
      file.open("query_pid_" + std::to_string(::getpid()) + ".log", std::ios::app);
    }
    if (file.is_open()) file << line << std::flush;
  }
}

// A line that cannot be made or written (memory) is dropped: logging never throws.
void Write(int severity, const char* format, va_list args) {
  try {
    WriteOrThrow(severity, format, args);
  } catch (abi::__forced_unwind&) {
    throw;  // a thread's cancellation unwind passes on
  } catch (...) {
  }
}

}  // namespace

void open_query_file_log() {
  g_file_on.store(true);
}
void close_query_file_log() {
  g_file_on.store(false);
}
void open_query_cout_log() {
  g_cout_on.store(true);
}
void close_query_cout_log() {
  g_cout_on.store(false);
}

void debug_query_print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(0, format, args);
  va_end(args);
}

void query_warning(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(1, format, args);
  va_end(args);
}

void query_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(2, format, args);
  va_end(args);
}

}  // namespace com::tazq::wyq::query
