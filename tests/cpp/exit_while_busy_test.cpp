// A process leaves main (or calls exit) while the library's own threads are busy: the
// decompression, dispatch and handle threads with LZ4 batches streaming in (also while another
// thread's Uninstance closes the client and ends them, or after handle threads were ended
// inside a callback by pthread_exit), query threads waiting for a query service that never
// answers (plain TCP and TLS), or a heartbeat thread logging in again over TLS after the data
// link was cut. Each case runs several exit_while_busy children side by side against one
// simulated server; every child must end with status 0 and without a sanitizer report.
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
  const char* program;  // exit_while_busy's case: "data", "query", "uninstance", "ended" or
                        // "relogin"
  const char* ending;   // "return" from main or "exit"
  bool tls;             // for "query": TLS towards the query service
};

void PrintTo(const ExitCase& c, std::ostream* out) {
  *out << c.name;
}

// The simulated server a case's children use.
std::vector<std::string> SimArgs(const ExitCase& c) {
  const std::string program = c.program;
  if (program == "query") {
    std::vector<std::string> args = {"query", "--user", "alice:pw", "--scenario",
                                     R"({"answers": {"20": {"fault": "silent"}}})"};
    if (!c.tls) args.push_back("--no-tls");
    return args;
  }
  if (program == "relogin") return {"--user", "alice:pw"};
  return {"--no-discovery", "--user", "alice:pw", "--scenario", StreamingScenario()};
}

// exit_while_busy's command line for a case against `sim`.
std::vector<std::string> ChildArgs(const ExitCase& c, const SimServer& sim) {
  const std::string program = c.program;
  std::vector<std::string> args = {WYQ_EXIT_WHILE_BUSY, program, c.ending};
  if (program == "query") {
    args.push_back(std::to_string(JsonInt(sim.ready_line(), "query_port")));
    if (c.tls) args.push_back(sim.cert_dir() + "/cacert.pem");
  } else if (program == "relogin") {
    args.push_back(std::to_string(sim.discovery_port()));
    args.push_back(sim.cert_dir());
  } else {
    args.push_back(std::to_string(sim.data_ports().at(0)));
  }
  return args;
}

// Waits until every child is where it is to leave, and tells the children that wait for a line:
// each query connection holds a query it will never answer; or each child's data link was cut
// and its re-login waits for the discovery server's reply over TLS (the data server refuses the
// token, the discovery server stays silent). The data cases leave by themselves.
void BringToLeaving(const ExitCase& c, SimServer& sim,
                    const std::vector<std::unique_ptr<Child>>& children) {
  const std::string program = c.program;
  const std::string count = std::to_string(children.size());
  if (program == "query") {
    EXPECT_TRUE(sim.Wait(R"("kind":"query","count":)" + count, 30.0));
  } else if (program == "relogin") {
    ASSERT_TRUE(sim.Wait(R"("log":"events","event":"logged_in","count":)" + count, 60.0));
    ASSERT_TRUE(ReplyOk(sim.Control(
        R"({"cmd":"set","scenario":{"login":{"mode":"refuse"},"discovery":{"mode":"silent"}}})")));
    ASSERT_TRUE(ReplyOk(sim.Control(R"({"cmd":"drop","how":"reset"})")));
    const std::string logins = std::to_string(2 * children.size());
    EXPECT_TRUE(
        sim.Wait(R"("log":"events","event":"login","server":"discovery","count":)" + logins, 60.0));
  } else {
    return;
  }
  for (const auto& child : children) child->SendLine();
}

class ExitWhileBusyTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitWhileBusyTest, ProcessEndsWithStatusZeroAndNoReport) {
  const ExitCase& c = GetParam();
  SimServer sim(SimArgs(c));
  ASSERT_TRUE(sim.ok()) << sim.error();
  const std::vector<std::string> args = ChildArgs(c, sim);

  ScopedTempDir dir;
  ASSERT_TRUE(dir.ok());
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < kChildren; ++i) {
    children.push_back(std::make_unique<Child>(args, dir.path() / std::to_string(i)));
    ASSERT_TRUE(children.back()->started());
  }
  BringToLeaving(c, sim, children);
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

INSTANTIATE_TEST_SUITE_P(
    Cases, ExitWhileBusyTest,
    ::testing::Values(ExitCase{"DataReturn", "data", "return", false},
                      ExitCase{"DataExit", "data", "exit", false},
                      ExitCase{"PlainQueryReturn", "query", "return", false},
                      ExitCase{"PlainQueryExit", "query", "exit", false},
                      ExitCase{"TlsQueryReturn", "query", "return", true},
                      ExitCase{"TlsQueryExit", "query", "exit", true},
                      ExitCase{"UninstanceReturn", "uninstance", "return", false},
                      ExitCase{"UninstanceExit", "uninstance", "exit", false},
                      ExitCase{"EndedInCallbackReturn", "ended", "return", false},
                      ExitCase{"EndedInCallbackExit", "ended", "exit", false},
                      ExitCase{"TlsReloginReturn", "relogin", "return", false},
                      ExitCase{"TlsReloginExit", "relogin", "exit", false}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wyq_test
