// Test helpers for process-wide state: a log sink that records lines, RAII guards for the log sink,
// environment variables, the working directory and a temporary directory, and a fixture that
// captures the library's log. Test threads only (the sink is called from any thread).
#ifndef WYQ_GATEWAY_TESTS_BASE_TEST_SUPPORT_H
#define WYQ_GATEWAY_TESTS_BASE_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base_define.h"
#include "log_define.h"

namespace wyq_test {

// Records every line it receives; safe to call from many threads.
class CaptureSink : public com::tazq::wyq::gateway::LogInterface {
 public:
  void log(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // True when some line contains `needle`.
  bool contains(const std::string& needle) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& line : lines_) {
      if (line.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }
  std::size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
  }
  // Every line received, in order, as one text.
  std::string text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (const std::string& line : lines_) out += line;
    return out;
  }
  // Each line from its severity on ("DEBUG: text", after the time stamp and pid), without the
  // line break.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const std::string& line : lines()) {
      const std::size_t start = line.find("] ");
      std::string rest = start == std::string::npos ? line : line.substr(start + 2);
      if (!rest.empty() && rest.back() == '\n') rest.pop_back();
      out.push_back(rest);
    }
    return out;
  }
  // The texts of the entries of one severity ("ERROR"), in order.
  std::vector<std::string> texts(const std::string& severity) const {
    const std::string prefix = severity + ": ";
    std::vector<std::string> out;
    for (const std::string& entry : entries()) {
      if (entry.compare(0, prefix.size(), prefix) == 0) out.push_back(entry.substr(prefix.size()));
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A CaptureSink installed as the log sink for its scope (removed, sink null, afterwards).
class ScopedCaptureSink : public CaptureSink {
 public:
  ScopedCaptureSink() { com::tazq::wyq::gateway::set_global_log(this); }
  ~ScopedCaptureSink() override { com::tazq::wyq::gateway::set_global_log(nullptr); }
  ScopedCaptureSink(const ScopedCaptureSink&) = delete;
  ScopedCaptureSink& operator=(const ScopedCaptureSink&) = delete;
};

// A fixture whose tests run with the environment set up and every library log line kept in
// log_ instead of standard output; the properties are reset afterwards.
class LogCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    com::tazq::wyq::gateway::init_env();
    com::tazq::wyq::gateway::close_cout_log();
    com::tazq::wyq::gateway::set_global_log(&log_);
  }
  void TearDown() override {
    com::tazq::wyq::gateway::set_global_log(nullptr);
    com::tazq::wyq::gateway::init_config();
    com::tazq::wyq::gateway::open_cout_log();
    com::tazq::wyq::gateway::fini_env();
  }

  CaptureSink log_;
};

// Installs a sink for the scope and removes it (sink null) afterwards.
class ScopedLogSink {
 public:
  explicit ScopedLogSink(com::tazq::wyq::gateway::LogInterface* sink) : sink_(sink) {
    com::tazq::wyq::gateway::set_global_log(sink);
  }
  // Removes the sink and waits (bounded) until no thread is inside it any more.
  ~ScopedLogSink() {
    com::tazq::wyq::gateway::set_global_log(nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (com::tazq::wyq::gateway::log_sink_in_use(sink_) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ScopedLogSink(const ScopedLogSink&) = delete;
  ScopedLogSink& operator=(const ScopedLogSink&) = delete;

 private:
  com::tazq::wyq::gateway::LogInterface* sink_;
};

// Sets (or, with a null value, unsets) an environment variable and restores it afterwards.
class ScopedEnvVar {
 public:
  ScopedEnvVar(std::string name, const char* value) : name_(std::move(name)) {
    const char* old = std::getenv(name_.c_str());
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    if (value != nullptr) {
      ::setenv(name_.c_str(), value, 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnvVar() {
    if (had_old_) {
      ::setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnvVar(const ScopedEnvVar&) = delete;
  ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_old_ = false;
};

// A fresh directory under the system temp folder, removed with its content at scope end.
class ScopedTempDir {
 public:
  ScopedTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "wyq_test_XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
  }
  ~ScopedTempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  bool ok() const { return !path_.empty(); }

 private:
  std::filesystem::path path_;
};

// Changes the working directory for the scope and restores the previous one.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::filesystem::path& dir) {
    std::error_code error;
    old_ = std::filesystem::current_path(error);
    ok_ = !error && ::chdir(dir.c_str()) == 0;
  }
  ~ScopedChdir() {
    if (ok_) (void)::chdir(old_.c_str());
  }
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;
  bool ok() const { return ok_; }

 private:
  std::filesystem::path old_;
  bool ok_ = false;
};

inline void write_text_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace wyq_test

#endif  // WYQ_GATEWAY_TESTS_BASE_TEST_SUPPORT_H
