// Child-process face of the simulated servers for C++ tests (see sim_server.h).
// POSIX only: fork/execve with pipes for stdin and stdout, poll with deadlines, and a
// TCP socket for the control channel on 127.0.0.1.
#include "sim_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

// Declared here because ChildEnvironment walks the parent's environment to copy it into the child.
extern char** environ;

#ifndef WYQ_PYTHON
// Spawn passes this as argv[0] to execve, which does not search PATH, so it has to be a full path
// to the interpreter.
#define WYQ_PYTHON "/usr/bin/python3"
#endif
#ifndef WYQ_SOURCE_DIR
// PythonPath appends "/tools" to this base, so the defaults give "./tools".
#define WYQ_SOURCE_DIR "."
#endif

namespace wyq_test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Passed as "--max-seconds" only when the caller's args do not already contain that flag.
constexpr const char* kDefaultMaxSeconds = "300";     // the child stops by itself after this
constexpr milliseconds kStopReplyWait{2000};          // reply to {"cmd":"stop"}
constexpr milliseconds kExitWait{5000};               // orderly exit after stop / stdin closed
constexpr milliseconds kTermWait{3000};               // exit after SIGTERM
// Pause between WNOHANG checks in Reap, so a 5000 ms wait makes at most about 500 checks.
constexpr milliseconds kReapPoll{10};
// 256u << 20 is 256 MiB. ReadLine gives up once its buffer holds more than this with no newline in
// it.
constexpr size_t kMaxLine = 256u << 20;               // longest reply line accepted

// Each poll is capped at 1000 ms so loops look at their deadline at least once a second. A passed
// deadline gives 0, so poll returns at once. Examples: 2500 ms left gives 1000, and 5 ms past
// gives 0.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(std::min<long long>(left, 1000)) : 0;
}

// The fd is set to -1 after closing, so a repeated Stop closes nothing twice.
void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// A non-empty PYTHONPATH inherited from our environment wins. Otherwise WYQ_PYTHON_DIR, when
// defined, comes first, followed by the tools directory under WYQ_SOURCE_DIR.
std::string PythonPath() {
  const char* env = std::getenv("PYTHONPATH");
  if (env != nullptr && *env != '\0') return env;
  std::string path;
#ifdef WYQ_PYTHON_DIR
  path = std::string(WYQ_PYTHON_DIR) + ":";
#endif
  return path + WYQ_SOURCE_DIR + "/tools";
}

// The child's environment: ours, less any preload (sanitizer runtimes must not reach
// the interpreter), with PYTHONPATH set and no bytecode written into the source tree.
std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry(*e);
    // rfind(prefix, 0) == 0 is a prefix test. Dropping these entries leaves the two pushed below
    // as the only PYTHONPATH and PYTHONDONTWRITEBYTECODE values.
    if (entry.rfind("LD_PRELOAD=", 0) == 0 || entry.rfind("PYTHONPATH=", 0) == 0 ||
        entry.rfind("PYTHONDONTWRITEBYTECODE=", 0) == 0) {
      continue;
    }
    env.push_back(entry);
  }
  env.push_back("PYTHONPATH=" + PythonPath());
  env.push_back("PYTHONDONTWRITEBYTECODE=1");
  return env;
}

// The returned pointers point into `strings`, so that vector must stay alive and unresized while
// they are used. The trailing nullptr ends the array as execve expects.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(&s[0]);
  out.push_back(nullptr);
  return out;
}

// Returns true only once all of data is written. MSG_NOSIGNAL turns a closed peer into an error
// return instead of SIGPIPE, and EAGAIN or EINTR simply retries.
bool SendAll(int fd, const std::string& data, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < data.size()) {
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, RemainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// -- JSON scanning ------------------------------------------------------------

size_t SkipWs(const std::string& s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) ++i;
  return i;
}

// End (one past) of the JSON value starting at i, or npos when malformed.
size_t ValueEnd(const std::string& s, size_t i) {
  i = SkipWs(s, i);
  if (i >= s.size()) return std::string::npos;
  // Inside a string, a backslash skips the following character, so an escaped quote does not end
  // the literal.
  if (s[i] == '"') {
    for (size_t j = i + 1; j < s.size(); ++j) {
      if (s[j] == '\\') {
        ++j;
      } else if (s[j] == '"') {
        return j + 1;
      }
    }
    return std::string::npos;
  }
  // Objects and arrays are matched by counting bracket depth. Strings are skipped whole by the
  // recursive call, so brackets inside them do not count.
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    for (size_t j = i; j < s.size(); ++j) {
      const char c = s[j];
      if (c == '"') {
        j = ValueEnd(s, j);
        if (j == std::string::npos) return j;
        // ValueEnd returned one past the closing quote. Stepping back one lets the loop's ++j land
        // just after the string.
        --j;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return j + 1;
      }
    }
    return std::string::npos;
  }
  // Numbers, true, false and null run up to the next delimiter, and an empty run is malformed. For
  // example, in "12,3" starting at 0 the result is 2.
  size_t j = i;
  while (j < s.size() && std::strchr(",}] \n\r\t", s[j]) == nullptr) ++j;
  return j > i ? j : std::string::npos;
}

// Picks 1 to 4 UTF-8 bytes by the code point's range. For example, 0xE9 gives 0xC3 then 0xA9.
void AppendUtf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Unescapes a JSON string literal (quotes included); false when it is not one.
bool Unquote(const std::string& literal, std::string& out) {
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') return false;
  out.clear();
  for (size_t i = 1; i + 1 < literal.size(); ++i) {
    char c = literal[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash followed only by the closing quote means the text is not a complete literal.
    if (++i + 1 > literal.size() - 1) return false;
    c = literal[i];
    switch (c) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        if (i + 4 >= literal.size()) return false;
        unsigned code = static_cast<unsigned>(std::stoul(literal.substr(i + 1, 4), nullptr, 16));
        i += 4;
        if (code >= 0xD800 && code < 0xDC00 && i + 6 < literal.size() && literal[i + 1] == '\\' &&
            literal[i + 2] == 'u') {
          const unsigned low = static_cast<unsigned>(std::stoul(literal.substr(i + 3, 4), nullptr, 16));
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        AppendUtf8(out, code);
        break;
      }
      default: out += c; break;  // \" \\ \/
    }
  }
  return true;
}

}  // namespace

// Walks the members in order and returns the raw text of the first whose unescaped name equals
// key. Any malformed piece returns "", so malformed and absent look alike. A string value keeps
// its quotes: {"a":"x"} with key a gives "x" in quotes.
std::string JsonMember(const std::string& object_text, const std::string& key) {
  size_t i = SkipWs(object_text, 0);
  if (i >= object_text.size() || object_text[i] != '{') return "";
  ++i;
  while (true) {
    i = SkipWs(object_text, i);
    if (i >= object_text.size() || object_text[i] == '}') return "";
    const size_t key_end = ValueEnd(object_text, i);
    if (key_end == std::string::npos) return "";
    std::string name;
    if (!Unquote(object_text.substr(i, key_end - i), name)) return "";
    i = SkipWs(object_text, key_end);
    if (i >= object_text.size() || object_text[i] != ':') return "";
    const size_t value_start = SkipWs(object_text, i + 1);
    const size_t value_end = ValueEnd(object_text, value_start);
    if (value_end == std::string::npos) return "";
    if (name == key) return object_text.substr(value_start, value_end - value_start);
    i = SkipWs(object_text, value_end);
    // A missing comma is tolerated, and the next pass reads the following key directly.
    if (i < object_text.size() && object_text[i] == ',') ++i;
  }
}

// Stops at the first malformed element and returns only the elements before it.
std::vector<std::string> JsonElements(const std::string& array_text) {
  std::vector<std::string> out;
  size_t i = SkipWs(array_text, 0);
  if (i >= array_text.size() || array_text[i] != '[') return out;
  ++i;
  while (true) {
    i = SkipWs(array_text, i);
    if (i >= array_text.size() || array_text[i] == ']') return out;
    const size_t end = ValueEnd(array_text, i);
    if (end == std::string::npos) return out;
    out.push_back(array_text.substr(i, end - i));
    i = SkipWs(array_text, end);
    if (i < array_text.size() && array_text[i] == ',') ++i;
  }
}

long long JsonInt(const std::string& object_text, const std::string& key, long long fallback) {
  const std::string value = JsonMember(object_text, key);
  // The first-character test rejects strings, objects, arrays and literals. strtoll then reads
  // only the leading integer, so 3.7 gives 3.
  if (value.empty() || !(std::isdigit(static_cast<unsigned char>(value[0])) || value[0] == '-')) {
    return fallback;
  }
  char* end = nullptr;
  const long long n = std::strtoll(value.c_str(), &end, 10);
  return end != value.c_str() ? n : fallback;
}

std::string JsonString(const std::string& object_text, const std::string& key,
                       const std::string& fallback) {
  std::string out;
  return Unquote(JsonMember(object_text, key), out) ? out : fallback;
}

// Compares raw text, so only the literal true counts, never the string "true".
bool ReplyOk(const std::string& reply) { return JsonMember(reply, "ok") == "true"; }

std::string JsonQuote(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Each full 3-byte group becomes four characters, and a 1- or 2-byte remainder is padded with "=="
// or "=". For example, "Ma" gives "TWE=".
std::string Base64(const std::string& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// -- SimServer ----------------------------------------------------------------

SimServer::SimServer(std::vector<std::string> args, milliseconds ready_timeout) {
  // Adds a default time limit so that a child left behind still exits by itself.
  if (std::find(args.begin(), args.end(), "--max-seconds") == args.end()) {
    args.push_back("--max-seconds");
    args.push_back(kDefaultMaxSeconds);
  }
  // Each step needs the one before it. On any failure Stop kills and reaps whatever started,
  // leaving control_fd_ below 0 so ok() is false and error_ holds the cause.
  if (!Spawn(args) || !ReadReadyLine(ready_timeout) || !ConnectControl()) Stop();
}

SimServer::~SimServer() { Stop(); }

bool SimServer::Spawn(const std::vector<std::string>& args) {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  // If the second pipe2 fails, the first pair is closed. O_CLOEXEC keeps all four ends out of the
  // executed program. Only the dup2 copies on fds 0 and 1 survive, because dup2 clears that flag
  // on the new descriptor.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    CloseFd(in[0]);
    CloseFd(in[1]);
    return false;
  }
  std::vector<std::string> argv_strings = {WYQ_PYTHON, "-m", "wyq_sim"};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings = ChildEnvironment();
  // Everything the child needs is built before fork: after it only async-signal-safe calls.
  std::vector<char*> argv = CStrings(argv_strings);
  std::vector<char*> envp = CStrings(env_strings);

  // In the child, only dup2, execve and _exit run. Exit code 127 means execve failed, and the
  // parent then sees end of file instead of a ready line. The parent closes the child's pipe ends
  // so that end of file arrives when the child exits.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (pid_ < 0) {
    error_ = std::string("fork: ") + std::strerror(errno);
    ::close(in[1]);
    ::close(out[0]);
    return false;
  }
  // Keeping only our ends means closing stdin_fd_ later gives the child end of file on its stdin.
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  return true;
}

// Returns one line without its newline and keeps any bytes after it in `buffer` for the next call,
// which is why each fd has its own member buffer. Returns false on deadline, end of file, read
// error or an oversized line.
bool SimServer::ReadLine(int fd, std::string& buffer, std::string& line, Clock::time_point deadline) {
  while (true) {
    const size_t newline = buffer.find('\n');
    if (newline != std::string::npos) {
      line = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      return true;
    }
    if (buffer.size() > kMaxLine) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, RemainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    // A poll timeout before the deadline only means the 1000 ms cap ran out, so the loop polls
    // again.
    if (ready == 0 && Clock::now() >= deadline) return false;
    if (ready <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

// The ready line is the child's first stdout line. Missing ports become 0, and each element of
// data_ports is read with atoi.
bool SimServer::ReadReadyLine(milliseconds timeout) {
  if (!ReadLine(stdout_fd_, stdout_buffer_, ready_line_, Clock::now() + timeout)) {
    error_ = "no ready line from wyq_sim (is PYTHONPATH=" + PythonPath() + " right?)";
    return false;
  }
  discovery_port_ = static_cast<int>(JsonInt(ready_line_, "discovery_port"));
  control_port_ = static_cast<int>(JsonInt(ready_line_, "control_port"));
  cert_dir_ = JsonString(ready_line_, "cert_dir");
  for (const auto& port : JsonElements(JsonMember(ready_line_, "data_ports"))) {
    data_ports_.push_back(std::atoi(port.c_str()));
  }
  // Only the control port is required, since discovery_port may be 0 when the child runs without
  // discovery.
  if (control_port_ <= 0) {
    error_ = "bad ready line: " + ready_line_;
    return false;
  }
  return true;
}

bool SimServer::ConnectControl() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error_ = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(control_port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Loopback connect to a listening socket completes (or is refused) at once.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    error_ = std::string("connect to control channel: ") + std::strerror(errno);
    ::close(fd);
    return false;
  }
  control_fd_ = fd;
  return true;
}

// The mutex keeps each command and its reply together when several threads call this. Newlines
// become spaces because the channel is line-delimited, and raw newlines in JSON text can only be
// whitespace.
std::string SimServer::Control(const std::string& json_text, milliseconds timeout) {
  std::lock_guard<std::mutex> lock(control_mutex_);
  if (control_fd_ < 0) return "";
  std::string line = json_text;
  std::replace(line.begin(), line.end(), '\n', ' ');
  const auto deadline = Clock::now() + timeout;
  std::string reply;
  if (!SendAll(control_fd_, line + "\n", deadline) ||
      !ReadLine(control_fd_, control_buffer_, reply, deadline)) {
    return "";
  }
  return reply;
}

std::vector<std::string> SimServer::Received(const std::string& members) {
  const std::string reply =
      Control(R"({"cmd":"received","raw":false)" + (members.empty() ? "" : "," + members) + "}");
  return JsonElements(JsonMember(reply, "frames"));
}

bool SimServer::Wait(const std::string& members, double timeout_seconds) {
  const std::string cmd = R"({"cmd":"wait","timeout":)" + std::to_string(timeout_seconds) +
                          (members.empty() ? "" : "," + members) + "}";
  // The wait's own timeout plus 5 s, so a reply saying the wait timed out inside the simulator
  // still arrives. For example, 10.0 gives a 15000 ms budget.
  const auto budget = milliseconds(static_cast<long long>(timeout_seconds * 1000) + 5000);
  return ReplyOk(Control(cmd, budget));
}

bool SimServer::Reap(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // ECHILD is treated as already gone. Setting pid_ to -1 makes a later Stop skip reaping.
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      pid_ = -1;
      return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kReapPoll);
  }
}

// The order is: stop command, close stdin, wait for exit, then SIGTERM and finally SIGKILL. The
// lock is released before the reap so its waits do not hold up Control callers.
void SimServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(control_mutex_);
    if (control_fd_ >= 0) {
      const auto deadline = Clock::now() + kStopReplyWait;
      std::string reply;
      if (SendAll(control_fd_, "{\"cmd\":\"stop\"}\n", deadline)) {
        // The reply is not checked. This only gives the child up to 2 s to acknowledge before its
        // socket closes.
        ReadLine(control_fd_, control_buffer_, reply, deadline);
      }
      CloseFd(control_fd_);
    }
  }
  CloseFd(stdin_fd_);
  if (pid_ > 0 && !Reap(kExitWait)) {
    ::kill(pid_, SIGTERM);
    if (!Reap(kTermWait)) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);  // bounded: SIGKILL cannot be ignored
      pid_ = -1;
    }
  }
  // stdout is closed last, after the child is reaped or never started.
  CloseFd(stdout_fd_);
}

}  // namespace wyq_test
