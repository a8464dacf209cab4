// The simulated discovery and data servers (`python3 -m wyq_sim`) as a child process of a
// C++ test: started by the constructor, driven through its line-delimited JSON control
// channel, stopped and reaped by the destructor within a bounded time.
//
// One SimServer per test; Control() may be called from any thread (calls are serialised).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace wyq_test {

class SimServer {
 public:
  // `args` are extra command-line options of wyq_sim, e.g. {"--data-servers", "2",
  // "--user", "alice:pw", "--scenario", R"({"heartbeat":{"interval":1}})"}.
  // "--max-seconds" is added unless given. On failure ok() is false and error() says why.
  explicit SimServer(std::vector<std::string> args = {},
                     std::chrono::milliseconds ready_timeout = std::chrono::seconds(30));
  ~SimServer();
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  bool ok() const { return control_fd_ >= 0; }
  const std::string& error() const { return error_; }
  const std::string& ready_line() const { return ready_line_; }
  int discovery_port() const { return discovery_port_; }   // 0 when run without discovery
  const std::vector<int>& data_ports() const { return data_ports_; }
  int control_port() const { return control_port_; }
  const std::string& cert_dir() const { return cert_dir_; }
  pid_t pid() const { return pid_; }

  // Sends one command object (JSON text) and returns the reply object's text, or ""
  // when the channel failed or no reply came within `timeout`.
  std::string Control(const std::string& json_text,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // JSON texts of the frames the servers received, in arrival order. `members` are
  // extra members of the command, e.g. R"("type":"LOGIN_REQUEST","since":3)".
  std::vector<std::string> Received(const std::string& members = "");

  // Waits (inside the simulator) for log entries matching `members`, e.g.
  // R"("log":"events","event":"logged_in")" or R"("type":"MD_SUBSCRIBE_REQUEST","count":2)".
  bool Wait(const std::string& members, double timeout_seconds = 10.0);

  // Asks the simulator to stop, closes its stdin, reaps it (SIGTERM, then SIGKILL after
  // bounded waits). Idempotent; the destructor calls it.
  void Stop();

 private:
  bool Spawn(const std::vector<std::string>& args);
  bool ReadReadyLine(std::chrono::milliseconds timeout);
  bool ConnectControl();
  bool ReadLine(int fd, std::string& buffer, std::string& line,
                std::chrono::steady_clock::time_point deadline);
  bool Reap(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;    // write end of the child's stdin: closing it stops the child
  int stdout_fd_ = -1;   // read end of the child's stdout: the ready line
  int control_fd_ = -1;  // control channel socket
  std::string stdout_buffer_;
  std::string control_buffer_;
  std::mutex control_mutex_;
  std::string error_;
  std::string ready_line_;
  int discovery_port_ = 0;
  std::vector<int> data_ports_;
  int control_port_ = 0;
  std::string cert_dir_;
};

// Minimal readers of JSON texts (replies of the control channel).
// Raw text of a top-level member of an object, or "" when absent.
std::string JsonMember(const std::string& object_text, const std::string& key);
// Raw texts of the elements of an array.
std::vector<std::string> JsonElements(const std::string& array_text);
// A number member as integer (`fallback` when absent or not a number).
long long JsonInt(const std::string& object_text, const std::string& key, long long fallback = 0);
// A string member, unescaped (`fallback` when absent or not a string).
std::string JsonString(const std::string& object_text, const std::string& key,
                       const std::string& fallback = "");
// True when a reply object has "ok": true.
bool ReplyOk(const std::string& reply);
// `text` as a JSON string literal, quotes included.
std::string JsonQuote(const std::string& text);
// `bytes` in standard base64 with padding (binary values of control commands, "raw_b64").
std::string Base64(const std::string& bytes);

}  // namespace wyq_test
