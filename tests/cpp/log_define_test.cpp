// Tests of the log: line format and time stamp, the three targets and their switches, the log
// file's life cycle, and sink replacement and file closing while other threads write lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/log_define_internal.h"
#include "base/log_timestamp.h"
#include "base/out_of_memory.h"
#include "base_test_support.h"
#include "fork_test_support.h"
#include "log_define.h"

namespace gw = com::tazq::wyq::gateway;

namespace {

using wyq_test::CaptureSink;
using wyq_test::ScopedChdir;
using wyq_test::ScopedLogSink;
using wyq_test::ScopedTempDir;

// Time stamp pattern: "Www Mmm dd yyyy hh:mm:ss.uuuuuu" (day padded with a blank).
const char kStampPattern[] =
    R"((Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
    R"([ 123]\d \d{4} \d{2}:\d{2}:\d{2}\.\d{6})";

// The process id appears in every line's "pid[...]" part and in the log file's name; it is read on
// each call, so a forked child matches its own lines by its own pid.
std::string pid_text() {
  return std::to_string(::getpid());
}
// Expected name of the log file in the working directory, e.g. pid 4321 gives "pid_4321.log".
std::string log_file_name() {
  return "pid_" + pid_text() + ".log";
}

// Regex for one whole line of the given severity word and text (text taken literally).
std::regex line_regex(const std::string& word, const std::string& text) {
  // Regex metacharacters of the text; "\$&" in the replacement puts a backslash before each
  // matched one, so "a.b" becomes "a\.b". A line break is not special and stays a literal line
  // break.
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  const std::string escaped = std::regex_replace(text, special, R"(\$&)");
  // The pattern is anchored at both ends and requires exactly one trailing line break after the
  // text, so the text "done\n" needs a line ending in two line breaks: the library adds its own
  // even when the text has one.
  return std::regex(std::string("^") + kStampPattern + " pid\\[" + pid_text() + "\\] " + word +
                    ": " + escaped + "\n$");
}

// Puts the targets back to their load state (sink none, cout on, file off and closed) around
// every test, and runs it in an empty working directory.
class LogDefineTest : public ::testing::Test {
 protected:
  // Both guards must hold before anything is logged, or the log file would land in the real
  // working directory; the targets are process-wide, so each test starts from the same state.
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    ASSERT_TRUE(cwd_.ok());
    reset_targets();
  }
  void TearDown() override { reset_targets(); }

  // Order: sink removed, file target off, stream closed so the next opening truncates, standard
  // output on again.
  static void reset_targets() {
    gw::set_global_log(nullptr);
    gw::close_file_log();
    gw::close_log_ofs();
    gw::open_cout_log();
  }

  // The file is created relative to the working directory, which cwd_ has moved into the temporary
  // folder.
  std::filesystem::path log_path() const { return temp_.path() / log_file_name(); }
  std::string log_content() const { return wyq_test::read_text_file(log_path()); }

 private:
  ScopedTempDir temp_;
  // Declared after temp_, so it is built from an existing folder and, in reverse destruction
  // order, leaves that folder before it is deleted.
  ScopedChdir cwd_{temp_.path()};
};

// ---------------------------------------------------------------------------------------------
// Line format
// ---------------------------------------------------------------------------------------------

TEST(LogTimestampTest, FormatsWeekdayMonthDayYearTimeAndMicroseconds) {
  // month and wday follow std::tm (month 0 is January, wday 0 is Sunday); the week day is given by
  // hand because nothing here computes it from the date.
  struct Case {
    const char* name;
    int year, month, day, wday, hour, minute, second;
    long usec;
    const char* want;
  };
  const Case cases[] = {
      {"single-digit day", 2024, 0, 5, 5, 13, 4, 5, 42, "Fri Jan  5 2024 13:04:05.000042"},
      {"last moment of a year", 2023, 11, 31, 0, 23, 59, 59, 999999,
       "Sun Dec 31 2023 23:59:59.999999"},
      {"midnight", 2024, 6, 24, 3, 0, 0, 0, 0, "Wed Jul 24 2024 00:00:00.000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::tm tm{};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month;
    tm.tm_mday = c.day;
    tm.tm_wday = c.wday;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_sec = c.second;
    // The result is compared through the returned pointer; the buffer size comes from the
    // library's own constant.
    char buf[gw::LOG_TIMESTAMP_BUF_LEN] = {0};
    EXPECT_STREQ(gw::format_log_timestamp(tm, c.usec, buf, sizeof buf), c.want);
  }
  // The current time varies, so only its shape is checked against the pattern.
  char now[gw::LOG_TIMESTAMP_BUF_LEN] = {0};
  EXPECT_TRUE(
      std::regex_match(gw::current_log_timestamp(now, sizeof now), std::regex(kStampPattern)))
      << now;
}

TEST_F(LogDefineTest, EachSeverityWritesOneLineWithStampPidAndWord) {
  CaptureSink sink;
  ScopedLogSink installed(&sink);
  // With standard output closed only the sink receives the lines.
  gw::close_cout_log();
  struct Case {
    const char* name;
    void (*write)();
    const char* word;
    const char* text;
  };
  // debug_print, warning_print and error_print take printf formats, while wyq_log takes its text
  // verbatim; a severity outside the known ones is written with the word "UNKNOWN".
  const Case cases[] = {
      {"debug", [] { gw::debug_print("value %d", 5); }, "DEBUG", "value 5"},
      {"warning", [] { gw::warning_print("%s-%s", "a", "b"); }, "WARNING", "a-b"},
      {"error", [] { gw::error_print("error %u", 7u); }, "ERROR", "error 7"},
      {"severity 7", [] { gw::wyq_log(static_cast<gw::wyq_log_severity>(7), "odd"); }, "UNKNOWN",
       "odd"},
      {"text with its own line break", [] { gw::debug_print("done\n"); }, "DEBUG", "done\n"},
      {"percent in wyq_log text is not a format", [] { gw::wyq_log(gw::WYQ_LOG_ERROR, "100%s"); },
       "ERROR", "100%s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied per case so the one-line check sees only this case's output.
    sink.clear();
    c.write();
    const std::vector<std::string> lines = sink.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], line_regex(c.word, c.text))) << lines[0];
  }
}

// The unit is the path after the last folder named exactly "src", without extension; without such
// a folder it is the bare file name, e.g. "/work/src.d/src/pipeline/stage.cpp" gives
// "pipeline/stage", and "" stays "".
TEST(OutOfMemoryUnitTest, NamesTheSourcePathBelowSrcWithoutItsExtension) {
  struct Case {
    const char* file;
    const char* unit;
  };
  const Case cases[] = {
      {"/work/project/src/session/net_wrapper.cpp", "session/net_wrapper"},
      {"../../src/wire/frame_builder.h", "wire/frame_builder"},
      {"src/base/out_of_memory.cpp", "base/out_of_memory"},
      {"/work/project/python_binding/notify.cpp", "notify"},
      {"/work/mysrc/client/unit.cpp", "unit"},  // "src/" only as a whole folder name
      {"/work/src.d/src/pipeline/stage.cpp", "pipeline/stage"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(gw::out_of_memory_unit(c.file), c.unit);
  }
}

TEST_F(LogDefineTest, OutOfMemoryIsOneErrorLineNamingTheCallersUnitAndLine) {
  CaptureSink sink;
  ScopedLogSink installed(&sink);
  gw::close_cout_log();
  // The call without arguments is expected to report the position of its own caller, here the next
  // line.
  const int line = __LINE__ + 1;
  gw::log_out_of_memory();
  // Explicit file and line: "/x/src/client/query.cpp", 42 gives "client/query[42]".
  gw::log_out_of_memory("/x/src/client/query.cpp", 42);
  const std::vector<std::string> lines = sink.lines();
  ASSERT_EQ(lines.size(), 2u);
  // This test's own file lies outside src/: its unit is the file name.
  EXPECT_TRUE(std::regex_match(lines[0], line_regex("ERROR", "out of memory! log_define_test[" +
                                                                 std::to_string(line) + "]")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], line_regex("ERROR", "out of memory! client/query[42]")))
      << lines[1];
}

// A 100000-character text must arrive whole; of the two null calls exactly one line is expected, a
// DEBUG line with empty text.
TEST_F(LogDefineTest, LongTextsAreNotCutAndNullFormatsAreDropped) {
  CaptureSink sink;
  ScopedLogSink installed(&sink);
  gw::close_cout_log();
  const std::string text(100000, 'q');
  gw::warning_print("%s", text.c_str());
  gw::debug_print(nullptr);
  gw::wyq_log(gw::WYQ_LOG_DEBUG, nullptr);
  const std::vector<std::string> lines = sink.lines();
  ASSERT_EQ(lines.size(), 2u);
  // A search instead of a full-line match, since only the uncut text with its line break matters.
  EXPECT_NE(lines[0].find(text + "\n"), std::string::npos);
  EXPECT_TRUE(std::regex_match(lines[1], line_regex("DEBUG", "")));
}

// ---------------------------------------------------------------------------------------------
// Targets
// ---------------------------------------------------------------------------------------------

TEST_F(LogDefineTest, TargetsFollowTheirSwitches) {
  struct Case {
    const char* name;
    bool sink, cout, file;
  };
  const Case cases[] = {
      {"cout only (load state)", false, true, false},
      {"sink only", true, false, false},
      {"file only", false, false, true},
      {"all three", true, true, true},
  };
  // A distinct text per round keeps one round's line from satisfying another round's checks.
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_targets();
    CaptureSink sink;
    if (c.sink) gw::set_global_log(&sink);
    if (!c.cout) gw::close_cout_log();
    if (c.file) gw::open_file_log();
    const std::string text = "targets round " + std::to_string(++round);
    ::testing::internal::CaptureStdout();
    gw::debug_print("%s", text.c_str());
    // Flushed so every byte reaches the capture before it is read back.
    std::cout.flush();
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Removed before the loop-local sink is destroyed at the end of the round.
    gw::set_global_log(nullptr);
    EXPECT_EQ(sink.contains(text + "\n"), c.sink);
    EXPECT_EQ(out.find("DEBUG: " + text + "\n") != std::string::npos, c.cout) << out;
    // Closing the stream flushes the file so its content can be read.
    gw::close_log_ofs();
    EXPECT_EQ(log_content().find(text + "\n") != std::string::npos, c.file);
    // Deleted so the next round cannot find this round's line in the file.
    std::filesystem::remove(log_path());
  }
}

TEST_F(LogDefineTest, SinkCanBeReadBackAndRemoved) {
  CaptureSink sink;
  // SetUp left no sink installed.
  EXPECT_EQ(gw::global_log(), nullptr);
  gw::set_global_log(&sink);
  EXPECT_EQ(gw::global_log(), &sink);
  gw::close_cout_log();
  gw::debug_print("seen");
  gw::set_global_log(nullptr);
  EXPECT_EQ(gw::global_log(), nullptr);
  gw::debug_print("not seen");
  EXPECT_TRUE(sink.contains("seen\n"));
  EXPECT_FALSE(sink.contains("not seen"));
}

// A sink that writes lines itself, replaces itself, or throws: none of it may hang or unwind.
class UnrulySink : public gw::LogInterface {
 public:
  // kLogsAgain writes a line from inside log(), kReplacesItself installs replacement_ from inside
  // log(), kThrows lets an exception leave log().
  enum class Mode { kLogsAgain, kReplacesItself, kThrows };
  explicit UnrulySink(Mode mode) : mode_(mode) {}
  void log(const std::string& line) override {
    // Recorded before the action, so lines_ counts every call the sink received.
    lines_.push_back(line);
    switch (mode_) {
      case Mode::kLogsAgain:
        gw::warning_print("nested line");
        break;
      case Mode::kReplacesItself:
        gw::set_global_log(&replacement_);
        break;
      case Mode::kThrows:
        throw std::runtime_error("sink failure");
    }
  }
  // Public so the test can inspect what arrived.
  std::vector<std::string> lines_;
  CaptureSink replacement_;

 private:
  Mode mode_;
};

TEST_F(LogDefineTest, SinksThatLogReplaceOrThrowInsideLogAreContained) {
  // With standard output off, the nested line can only be seen in the file.
  gw::close_cout_log();
  {
    UnrulySink sink(UnrulySink::Mode::kLogsAgain);
    gw::set_global_log(&sink);
    // The file target catches the nested line that the sink itself does not get back.
    gw::open_file_log();
    gw::debug_print("outer");
    gw::set_global_log(nullptr);
    ASSERT_EQ(sink.lines_.size(), 1u);  // the nested line is not fed back into the sink
    gw::close_log_ofs();
    EXPECT_NE(log_content().find("WARNING: nested line\n"), std::string::npos);
    // The file target is switched off before the next block.
    gw::close_file_log();
  }
  {
    UnrulySink sink(UnrulySink::Mode::kReplacesItself);
    gw::set_global_log(&sink);
    gw::debug_print("first");
    // A replacement made inside log() is in place as soon as that line returns.
    EXPECT_EQ(gw::global_log(), &sink.replacement_);
    gw::debug_print("second");
    gw::set_global_log(nullptr);
    // The second line reached only the replacement.
    EXPECT_EQ(sink.lines_.size(), 1u);
    EXPECT_TRUE(sink.replacement_.contains("second\n"));
  }
  {
    UnrulySink sink(UnrulySink::Mode::kThrows);
    gw::set_global_log(&sink);
    // The exception is absorbed inside the logging call.
    EXPECT_NO_THROW(gw::error_print("thrown at"));
    gw::set_global_log(nullptr);
    EXPECT_EQ(sink.lines_.size(), 1u);
  }
}

// ---------------------------------------------------------------------------------------------
// Log file
// ---------------------------------------------------------------------------------------------

TEST_F(LogDefineTest, FileIsTruncatedStartsWithBeginAndSurvivesSwitchingOffAndOn) {
  // Left-over content must vanish: opening truncates the file.
  wyq_test::write_text_file(log_path(), "old content of an earlier process\n");
  gw::close_cout_log();
  // With the target off there is no stream; it is opened lazily by the first line after
  // open_file_log, which is why that line triggers the report.
  EXPECT_EQ(gw::get_log_ofs(), nullptr);  // file target off
  gw::open_file_log();
  ::testing::internal::CaptureStdout();
  gw::debug_print("first %d", 1);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The report goes straight to standard output even with the cout target closed.
  EXPECT_EQ(out, "open log file[" + log_file_name() + "] successfully!\n");

  std::string content = log_content();
  // The file starts with the 8-character header "\nBegin:\n", so substr(8) begins at the first
  // line.
  ASSERT_EQ(content.rfind("\nBegin:\n", 0), 0u) << content;
  EXPECT_TRUE(std::regex_match(content.substr(8), line_regex("DEBUG", "first 1"))) << content;

  // Switching the target off and on keeps the open stream: no second header, no truncation, and
  // lines written while off are lost.
  gw::close_file_log();
  gw::debug_print("while off");
  gw::open_file_log();
  EXPECT_NE(gw::get_log_ofs(), nullptr);
  gw::debug_print("second");
  content = log_content();
  EXPECT_EQ(content.find("Begin:"), content.rfind("Begin:"));
  EXPECT_EQ(content.find("while off"), std::string::npos);
  EXPECT_NE(content.find("DEBUG: second\n"), std::string::npos);

  // Closing the stream makes the next line reopen and truncate, so "first" is gone and a new
  // header starts the file; the reopening's report is captured and thrown away.
  gw::close_log_ofs();
  ::testing::internal::CaptureStdout();
  gw::debug_print("third");
  ::testing::internal::GetCapturedStdout();
  content = log_content();
  EXPECT_EQ(content.rfind("\nBegin:\n", 0), 0u);
  EXPECT_EQ(content.find("first"), std::string::npos);
  EXPECT_NE(content.find("DEBUG: third\n"), std::string::npos);
}

TEST_F(LogDefineTest, FileThatCannotBeOpenedIsReportedOnceAndOtherTargetsGoOn) {
  // A folder at the file's path makes every opening fail.
  std::filesystem::create_directory(log_path());  // a folder in the way of the file
  CaptureSink sink;
  ScopedLogSink installed(&sink);
  gw::close_cout_log();
  gw::open_file_log();
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 3; ++i) gw::debug_print("line %d", i);
  EXPECT_EQ(gw::get_log_ofs(), nullptr);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Three lines, yet the failure is reported once.
  EXPECT_EQ(out, "open log file[" + log_file_name() + "] failed!!\n");
  // The other targets still receive every line.
  EXPECT_EQ(sink.lines().size(), 3u);

  // Closing the stream lets the next line try to open again, which now succeeds.
  gw::close_log_ofs();
  std::filesystem::remove(log_path());
  ::testing::internal::CaptureStdout();
  gw::debug_print("after the folder is gone");
  ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log_content().find("after the folder is gone\n"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Concurrency
// ---------------------------------------------------------------------------------------------

// A sink that checks it is never called once it has been replaced.
class CheckedSink : public gw::LogInterface {
 public:
  // in_call_ counts threads inside log(), late_calls_ counts calls after retirement, and every
  // 32nd line sleeps 50 µs to widen the window in which a thread is inside during a replacement.
  void log(const std::string& line) override {
    (void)line;
    in_call_.fetch_add(1);
    if (retired_.load()) late_calls_.fetch_add(1);
    if (lines_.fetch_add(1) % 32 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    in_call_.fetch_sub(1);
  }
  // Called right after the sink was replaced: nobody may be inside it any more.
  int retire() {
    retired_.store(true);
    return in_call_.load();
  }
  int late_calls() const { return late_calls_.load(); }
  long lines() const { return lines_.load(); }

 private:
  std::atomic<int> in_call_{0};
  std::atomic<bool> retired_{false};
  std::atomic<int> late_calls_{0};
  std::atomic<long> lines_{0};
};

// Four writers log 3000 lines each while the sink is replaced up to 2000 times; each sink's count
// is summed, so 4 × 3000 = 12000 delivered lines also shows that no line is lost or sent to two
// sinks.
TEST_F(LogDefineTest, ReplacedSinkIsNeverCalledOnceReportedReleased) {
  gw::close_cout_log();
  constexpr int kThreads = 4;
  constexpr int kLinesPerThread = 3000;
  constexpr int kMaxReplacements = 2000;
  std::atomic<int> finished{0};
  std::vector<std::thread> writers;
  auto current = std::make_unique<CheckedSink>();
  gw::set_global_log(current.get());
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, &finished] {
      for (int i = 0; i < kLinesPerThread; ++i) gw::debug_print("thread %d line %d", t, i);
      finished.fetch_add(1);
    });
  }
  int replacements = 0;
  int busy_at_retire = 0;
  int late_calls = 0;
  long delivered = 0;
  // The replaced sink is destroyed as soon as the library says no thread is inside it.
  auto wait_released = [](const CheckedSink* sink) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // set_global_log does not wait for threads inside the old sink, so the test polls, giving up
    // after 10 s.
    while (gw::log_sink_in_use(sink)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::yield();
    }
    return true;
  };
  // Replacements go on while any writer still runs, capped so a slow machine cannot loop for ever.
  while (finished.load() < kThreads && replacements < kMaxReplacements) {
    auto next = std::make_unique<CheckedSink>();
    gw::set_global_log(next.get());
    ASSERT_TRUE(wait_released(current.get()));
    busy_at_retire += current->retire();
    late_calls += current->late_calls();
    delivered += current->lines();
    current = std::move(next);  // destroys the replaced sink at once
    ++replacements;
  }
  for (std::thread& writer : writers) writer.join();
  // The last sink is removed and then checked like every replaced one.
  gw::set_global_log(nullptr);
  ASSERT_TRUE(wait_released(current.get()));
  busy_at_retire += current->retire();
  late_calls += current->late_calls();
  delivered += current->lines();
  EXPECT_GT(replacements, 0);
  EXPECT_EQ(busy_at_retire, 0);
  EXPECT_EQ(late_calls, 0);
  EXPECT_EQ(delivered, static_cast<long>(kThreads) * kLinesPerThread);
}

// Enters log() once, lets the test start a replacement on another thread, then replaces itself.
class ReplacingInsideSink : public gw::LogInterface {
 public:
  // Only the first call runs the sequence: signal entry, wait up to 5 s for the replacer to start,
  // give its set_global_log time to be under way, then replace itself; later calls return at once.
  void log(const std::string& line) override {
    (void)line;
    if (calls_.fetch_add(1) != 0) return;
    entered_.set_value();
    replacer_started_.wait_for(std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the replacer now waits for us
    gw::set_global_log(&own_replacement_);
  }
  std::atomic<int> calls_{0};
  std::promise<void> entered_;
  std::shared_future<void> replacer_started_;
  CaptureSink own_replacement_;
};

TEST_F(LogDefineTest, SinkReplacingItselfWhileAnotherThreadReplacesItDoesNotDeadlock) {
  gw::close_cout_log();
  ReplacingInsideSink sink;
  CaptureSink other;
  std::promise<void> replacer_started;
  sink.replacer_started_ = replacer_started.get_future().share();
  std::future<void> entered = sink.entered_.get_future();
  gw::set_global_log(&sink);
  // This line enters the sink and stays in it during the sequence.
  auto writer = std::async(std::launch::async, [] { gw::debug_print("line into the sink"); });
  ASSERT_EQ(entered.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Started only after the writer is inside, so the two replacements overlap.
  auto replacer = std::async(std::launch::async, [&replacer_started, &other] {
    replacer_started.set_value();
    gw::set_global_log(&other);
  });
  // Both must finish within 10 s each, or the replacements are taken as deadlocked.
  const bool done = writer.wait_for(std::chrono::seconds(10)) == std::future_status::ready &&
                    replacer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!done) {
    std::fprintf(stderr, "sink replacement deadlocked\n");
    std::abort();  // the futures' destructors would otherwise wait for ever
  }
  // The replacement asked for inside the sink is applied after the one that was under way.
  EXPECT_EQ(gw::global_log(), &sink.own_replacement_);
  // The sink is removed before the local sinks go out of scope.
  gw::set_global_log(nullptr);
}

// Each close makes the next line reopen and truncate the file, so only lines after the last
// reopening survive; all of them must be whole despite the concurrent closing.
TEST_F(LogDefineTest, ClosingTheFileWhileThreadsLogKeepsLinesWhole) {
  gw::close_cout_log();
  gw::open_file_log();
  constexpr int kThreads = 4;
  constexpr int kLinesPerThread = 2000;
  constexpr int kMaxCloses = 500;
  std::atomic<int> finished{0};
  ::testing::internal::CaptureStdout();  // every reopening reports itself on standard output
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, &finished] {
      for (int i = 0; i < kLinesPerThread; ++i) gw::warning_print("writer %d line %d", t, i);
      finished.fetch_add(1);
    });
  }
  int closes = 0;
  // Up to 500 closes, 200 µs apart, while the writers run.
  while (finished.load() < kThreads && closes < kMaxCloses) {
    gw::close_log_ofs();
    ++closes;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  for (std::thread& writer : writers) writer.join();
  // Written after the last close of the loop, so it must appear in the final file.
  gw::warning_print("writer done");
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Closed to flush the file before reading.
  gw::close_log_ofs();
  EXPECT_NE(out.find("open log file[" + log_file_name() + "] successfully!\n"), std::string::npos);

  const std::string content = log_content();
  ASSERT_EQ(content.rfind("\nBegin:\n", 0), 0u);
  std::istringstream lines(content.substr(8));
  // A torn or interleaved line matches neither form; \d fits the writer numbers 0 to 3.
  const std::regex whole(std::string("^") + kStampPattern + " pid\\[" + pid_text() +
                         "\\] WARNING: writer (\\d line \\d+|done)$");
  std::string line;
  int count = 0;
  for (; std::getline(lines, line); ++count) {
    ASSERT_TRUE(std::regex_match(line, whole)) << "line " << count << ": " << line;
  }
  EXPECT_GT(count, 0);
  EXPECT_NE(content.find("WARNING: writer done\n"), std::string::npos);
}

// Standard output is on from SetUp; all 4 × 500 = 2000 lines must arrive, each whole.
TEST_F(LogDefineTest, ConcurrentLinesOnStandardOutputStayWhole) {
  constexpr int kThreads = 4;
  constexpr int kLinesPerThread = 500;
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kLinesPerThread; ++i) gw::error_print("cout writer %d line %d", t, i);
    });
  }
  for (std::thread& writer : writers) writer.join();
  std::cout.flush();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::regex whole(std::string("^") + kStampPattern + " pid\\[" + pid_text() +
                         "\\] ERROR: cout writer \\d line \\d+$");
  std::istringstream lines(out);
  std::string line;
  int count = 0;
  for (; std::getline(lines, line); ++count) {
    ASSERT_TRUE(std::regex_match(line, whole)) << "line " << count << ": " << line;
  }
  EXPECT_EQ(count, kThreads * kLinesPerThread);
}

// Bug: a child forked while other threads logged could hang in its first line, in the C
// library's time-zone lock, which one of those threads held in its time stamp at the fork. The
// writers log with every target closed: the stamp is made all the same.
TEST_F(LogDefineTest, ChildForkedWhileThreadsLogWritesItsFirstLine) {
  if (!wyq_test::kAllocatorForkSafe)
    GTEST_SKIP() << "the sanitizer's allocator is not safe across fork()";
  gw::close_cout_log();
  constexpr int kWriters = 2;
  // The writers keep stamping lines throughout all 1000 forks, so some forks happen while a writer
  // is in the middle of one.
  constexpr int kForks = 1000;
  // A child that has not ended this long after its fork is taken as hung.
  constexpr std::chrono::seconds kChildBound{30};
  // Exit code of a child whose line was missing or malformed.
  constexpr int kWrongLine = 2;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    // Every target is closed, yet each call still makes a time stamp.
    writers.emplace_back([t, &stop] {
      while (!stop.load()) gw::debug_print("writer %d", t);
    });
  }
  const wyq_test::ForkTally tally = wyq_test::ForkRepeatedly(
      kForks,
      [] {
        // The sink is installed inside the child only and does not touch the parent's targets.
        CaptureSink sink;
        gw::set_global_log(&sink);
        gw::debug_print("first line of the child");
        gw::set_global_log(nullptr);
        const std::vector<std::string> lines = sink.lines();
        const bool whole =
            lines.size() == 1 &&
            std::regex_match(lines[0], line_regex("DEBUG", "first line of the child"));
        return whole ? 0 : kWrongLine;
      },
      kChildBound);
  // The writers are stopped only after the last fork.
  stop.store(true);
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(tally.hung, 0);
  EXPECT_EQ(tally.failed, 0);
  EXPECT_EQ(tally.exited_zero, kForks);
}

// A sink whose log() waits until the test opens its gate: the situation of an application
// whose sink takes a lock that the thread replacing the sink holds.
class GatedSink : public gw::LogInterface {
 public:
  // Counts itself inside, wakes WaitInside, then blocks until Open() or for at most 30 s.
  void log(const std::string& line) override {
    (void)line;
    std::unique_lock<std::mutex> lock(mutex_);
    ++inside_;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(30), [this] { return open_; });
    --inside_;
  }
  // True once some thread is blocked inside log(), waiting at most 5 s.
  bool WaitInside() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [this] { return inside_ > 0; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int inside_ = 0;
  bool open_ = false;
};

// Bug: replacing the sink waited until no thread was inside the old one, so a caller holding a
// lock that the old sink's log() takes deadlocked.
TEST_F(LogDefineTest, ReplacingTheSinkDoesNotWaitForOtherThreadsInsideTheOldOne) {
  gw::close_cout_log();
  GatedSink old_sink;
  CaptureSink new_sink;
  gw::set_global_log(&old_sink);
  // This writer blocks inside the old sink until the gate opens.
  auto writer = std::async(std::launch::async, [] { gw::debug_print("held up in the sink"); });
  ASSERT_TRUE(old_sink.WaitInside());
  // This thread holds the "lock" (the gate) the writer waits for inside the old sink.
  auto replacer = std::async(std::launch::async, [&new_sink] { gw::set_global_log(&new_sink); });
  // set_global_log must return within 2 s although a thread is still inside the old sink.
  const bool returned = replacer.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "set_global_log waited for the thread inside the old sink";
  // A sink counts as in use while a thread is inside it.
  EXPECT_TRUE(gw::log_sink_in_use(&old_sink));  // the writer is still inside it
  // New lines already go to the new sink while the old one is busy.
  gw::debug_print("into the new sink");
  EXPECT_TRUE(new_sink.contains("into the new sink"));
  old_sink.Open();
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(replacer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Once the writer leaves, the old sink is free; the new one counts as in use merely by being
  // installed, until it is removed.
  EXPECT_FALSE(gw::log_sink_in_use(&old_sink));
  EXPECT_TRUE(gw::log_sink_in_use(&new_sink));
  gw::set_global_log(nullptr);
  EXPECT_FALSE(gw::log_sink_in_use(&new_sink));
}

}  // namespace
