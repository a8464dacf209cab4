// A process leaves main (or calls exit) while the library's own threads are busy: the
// decompression, dispatch and handle threads with LZ4 batches streaming in, or query threads
// waiting for a query service that never answers (plain TCP and TLS). Each case runs several
// exit_while_busy children side by side against one simulated server; every child must end
// with status 0 and without a sanitizer report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base_test_support.h"
#include "support/sim_server.h"

namespace wyq_test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Children per case: the fault they look for shows in most runs, not in every one.
constexpr int kChildren = 5;

// One child process: standard input from a pipe, standard output and error into one file.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::filesystem::path& output) {
    int in[2] = {-1, -1};
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::string> strings = args;
    std::vector<char*> argv;
    for (std::string& s : strings) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    pid_ = out < 0 ? -1 : ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    if (out >= 0) ::close(out);
    stdin_fd_ = in[1];
  }
  ~Child() {
    CloseStdin();
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  void SendLine() {
    if (stdin_fd_ >= 0) (void)!::write(stdin_fd_, "leave\n", 6);
  }
  void CloseStdin() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  // The wait status once the child ended by `deadline`, or -1 (the child is then killed).
  int Wait(Clock::time_point deadline) {
    while (status_ < 0) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = status;
      } else if (done < 0 && errno != EINTR) {
        return -1;
      } else if (Clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        return -1;
      } else {
        std::this_thread::sleep_for(milliseconds(10));
      }
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int status_ = -1;
};

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lines of a sanitizer's report, if any.
bool HasSanitizerReport(const std::string& output) {
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                           "WARNING: ThreadSanitizer", "runtime error:"}) {
    if (output.find(mark) != std::string::npos) return true;
  }
  return false;
}

// A batch of ticks of several securities, streamed unpaced to each connection from its login on.
std::string StreamingScenario() {
  std::string records;
  for (int i = 0; i < 8; ++i) {
    if (!records.empty()) records += ",";
    records += R"({"marketDataType":"MD_TICK","mdStock":{"TAZQSecurityID":"60000)" +
               std::to_string(i) + R"(.SH","LastPx":)" + std::to_string(1000 + i) + "}}";
  }
  return R"({"login":{"after_login":[{"cmd":"blast","records_per_frame":100,"distinct_frames":8,)"
         R"("seconds":30,"compressed":true,"form":"stream","records":[)" +
         records + "]}]}}";
}

struct ExitCase {
  const char* name;
  const char* service;  // "data", "query-plain" or "query-tls"
  const char* ending;   // "return" from main or "exit"
};

void PrintTo(const ExitCase& c, std::ostream* out) {
  *out << c.name;
}

class ExitWhileBusyTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitWhileBusyTest, ProcessEndsWithStatusZeroAndNoReport) {
  const ExitCase& c = GetParam();
  const std::string service = c.service;
  const bool data = service == "data";
  std::vector<std::string> sim_args;
  if (data) {
    sim_args = {"--no-discovery", "--user", "alice:pw", "--scenario", StreamingScenario()};
  } else {
    sim_args = {"query", "--user", "alice:pw", "--scenario",
                R"({"answers": {"20": {"fault": "silent"}}})"};
    if (service == "query-plain") sim_args.push_back("--no-tls");
  }
  SimServer sim(sim_args);
  ASSERT_TRUE(sim.ok()) << sim.error();
  const std::string port = data ? std::to_string(sim.data_ports().at(0))
                                : std::to_string(JsonInt(sim.ready_line(), "query_port"));
  std::vector<std::string> args = {WYQ_EXIT_WHILE_BUSY, data ? "data" : "query", c.ending, port};
  if (service == "query-tls") args.push_back(sim.cert_dir() + "/cacert.pem");

  ScopedTempDir dir;
  ASSERT_TRUE(dir.ok());
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < kChildren; ++i) {
    children.push_back(std::make_unique<Child>(args, dir.path() / std::to_string(i)));
    ASSERT_TRUE(children.back()->started());
  }
  if (!data) {
    // Every child's service connection holds a query it will never answer: leave now.
    EXPECT_TRUE(sim.Wait(R"("kind":"query","count":)" + std::to_string(kChildren), 30.0));
    for (auto& child : children) child->SendLine();
  }
  // Each child leaves within seconds; a child that hangs in its exit fails the case.
  const auto deadline = Clock::now() + seconds(60);
  for (int i = 0; i < kChildren; ++i) {
    SCOPED_TRACE("child " + std::to_string(i));
    const int status = children[i]->Wait(deadline);
    const std::string output = ReadFile(dir.path() / std::to_string(i));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n"
                                                               << output.substr(0, 6000);
    EXPECT_NE(output.find("leaving"), std::string::npos) << output.substr(0, 6000);
    EXPECT_FALSE(HasSanitizerReport(output)) << output.substr(0, 6000);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ExitWhileBusyTest,
                         ::testing::Values(ExitCase{"DataReturn", "data", "return"},
                                           ExitCase{"DataExit", "data", "exit"},
                                           ExitCase{"PlainQueryReturn", "query-plain", "return"},
                                           ExitCase{"PlainQueryExit", "query-plain", "exit"},
                                           ExitCase{"TlsQueryReturn", "query-tls", "return"},
                                           ExitCase{"TlsQueryExit", "query-tls", "exit"}),
                         [](const ::testing::TestParamInfo<ExitCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace wyq_test
