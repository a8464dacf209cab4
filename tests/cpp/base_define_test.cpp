// Tests of the property table, configuration file, switches, port range, version string,
// environment set-up and error texts. Each test restores the defaults it changed.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "base/config_file.h"
#include "base/error_text.h"
#include "base/log_define_internal.h"
#include "base_define.h"
#include "base_test_support.h"
#include "log_define.h"

namespace gw = com::tazq::wyq::gateway;

namespace {

using wyq_test::CaptureSink;
using wyq_test::ScopedChdir;
using wyq_test::ScopedEnvVar;
using wyq_test::ScopedLogSink;
using wyq_test::ScopedTempDir;

// Runs every test in an empty working directory, without the configuration-folder and trace
// variables, after init_env(); afterwards puts the defaults back for the tests that follow.
class BaseDefineTest : public ::testing::Test {
 protected:
  // temp_ and cwd_ are built before SetUp runs, so these checks stop the test when the temporary
  // directory or the chdir failed. init_env then runs in the empty directory with both variables
  // unset, so only files a test later writes there can be found.
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    ASSERT_TRUE(cwd_.ok());
    gw::init_env();
  }

  // Defaults are reloaded from a second, empty directory because the test's own directory may
  // still hold a properties file that init_config would read. The bind port switch and the version
  // string are put back as well.
  void TearDown() override {
    ScopedTempDir empty;
    ScopedChdir in_empty(empty.path());
    gw::init_config();
    gw::close_bind_port();
    gw::set_dll_version(gw::TAZQ_DEFAULT_DLL_VERSION);
  }

  // Resets the table to its defaults and applies `text` as a configuration file's content.
  static void apply_config(const std::string& text) {
    // Every call starts from the defaults, so the cases of one table never see each other's
    // settings.
    gw::init_config();
    std::istringstream in(text);
    gw::apply_config_stream(in);
  }

  const std::filesystem::path& dir() const { return temp_.path(); }

 private:
  // Members are built in declaration order: the directory exists before cwd_ enters it and before
  // the variables are unset. Destruction runs in reverse, restoring both variables and the old
  // working directory before the directory is removed.
  ScopedTempDir temp_;
  ScopedChdir cwd_{temp_.path()};
  ScopedEnvVar folder_{gw::TAZQ_NEMBRIX_ENV_CONFIG_FOLDER, nullptr};
  ScopedEnvVar trace_{gw::TAZQ_NEMBRIX_CLIENT_TRACE, nullptr};
};

// ---------------------------------------------------------------------------------------------
// Load state and init_env
// ---------------------------------------------------------------------------------------------

// Checks the state at load in a freshly started copy of this test program, since other tests of
// this process may already have run init_env().
TEST(BaseDefineLoadTest, StateAtLoadAndAfterInitEnv) {
  // The threadsafe style runs this test program again from the start for the child. The child
  // therefore sees the state at load, not what earlier tests in this process left behind.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::vector<std::string> failures;
        auto check = [&failures](bool ok, const char* what) {
          if (!ok) failures.push_back(what);
        };
        check(gw::get_int_property_value("connect_wait_time") == gw::UNKNOWN_PROPERTY_NAME,
              "property before init_env");
        check(gw::set_int_property_value("connect_wait_time", 1) == gw::UNKNOWN_PROPERTY_NAME,
              "set before init_env");
        check(gw::is_trace() && gw::is_heartbeat_trace() && gw::is_compress() &&
                  gw::is_response_callback() && gw::is_node_auto(),
              "switches on at load");
        check(!gw::is_forbid_destruct() && !gw::is_etime_reconnect() && !gw::is_bind_port(),
              "switches off at load");
        check(gw::get_start_port() == 0 && gw::get_end_port() == 0, "port range at load");
        check(std::string(gw::get_dll_version()) == "cpp_3.2.14_20240724", "version at load");
        {
          ScopedTempDir empty;
          ScopedChdir in_empty(empty.path());
          ScopedEnvVar folder(gw::TAZQ_NEMBRIX_ENV_CONFIG_FOLDER, nullptr);
          gw::init_env();
        }
        check(gw::get_int_property_value("connect_wait_time") == 30, "property after init_env");
        check(!gw::is_response_callback(), "response callback after init_env");
        check(gw::is_trace() && gw::is_compress() && gw::is_node_auto(), "switches after init");
        for (const std::string& failure : failures) {
          std::fprintf(stderr, "FAILED: %s\n", failure.c_str());
        }
        std::exit(failures.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(BaseDefineTest, InitConfigLoadsTheTwentyEightDefaults) {
  struct Case {
    const char* key;
    const char* text;
    int want;
  };
  const Case cases[] = {
      {gw::TAZQ_NEMBRIX_CONFIG_CONNECT_WAIT_TIME, "connect_wait_time", 30},
      {gw::TAZQ_NEMBRIX_CONFIG_SEND_WAIT_TIMEOUT, "send_wait_timeout", 30},
      {gw::TAZQ_NEMBRIX_CONFIG_RECV_WAIT_TIMEOUT, "recv_wait_timeout", 30},
      {gw::TAZQ_NEMBRIX_CONFIG_RECV_N_TIMEOUT, "recv_n_timeout", 3},
      {gw::TAZQ_NEMBRIX_CONFIG_DISCOVERY_SERVER_WAIT_TIMEOUT, "discovery_server_wait_timeout", 30},
      {gw::TAZQ_NEMBRIX_CONFIG_HEARTBEAT_SLEEP_TIME, "heartbeat_sleep_time", 3},
      {gw::TAZQ_NEMBRIX_CONFIG_SERVER_HEARTBEAT_TIMEOUT, "server_heartbeat_timeout", 60},
      {gw::TAZQ_NEMBRIX_CONFIG_SUBSCRIBE_RESPONSE_MESSAGE_WAIT_TIME,
       "subscribe_response_message_wait_time", 30},
      {gw::TAZQ_NEMBRIX_CONFIG_SUBSCRIBE_TRY_COUNT, "subscribe_try_count", 10},
      {gw::TAZQ_NEMBRIX_CONFIG_MDQUERY_RESPONSE_MESSAGE_WAIT_TIME,
       "mdquery_response_message_wait_time", 30},
      {gw::TAZQ_NEMBRIX_CONFIG_PLAYBACK_RESPONSE_MESSAGE_WAIT_TIME,
       "playback_response_message_wait_time", 30},
      {gw::TAZQ_NEMBRIX_CONFIG_THREAD_POOL_INIT_SIZE, "thread_pool_init_size", 5},
      {gw::TAZQ_NEMBRIX_CONFIG_THREAD_POOL_MAX_SIZE, "thread_pool_max_size", 100},
      {gw::TAZQ_NEMBRIX_CONFIG_MAX_FETCH_MESSAGE_COUNT, "max_fetch_message_count", 10},
      {gw::TAZQ_NEMBRIX_CONFIG_PLAYBACK_END_STATUS_WAIT_PAYLOAD_TIME,
       "playback_end_status_wait_payload_time", 3},
      {gw::TAZQ_NEMBRIX_CONFIG_THREAD_SLEEP_TIME, "thread_sleep_time", 100},
      {gw::TAZQ_NEMBRIX_CONFIG_MAX_QUEUED_RECORD_COUNT, "max_queued_record_count", 100000},
      {gw::TAZQ_NEMBRIX_CONFIG_TRAFFIC_CHECK_GAP, "traffic_check_gap", 10000},
      {gw::TAZQ_NEMBRIX_CONFIG_NODATA_CHECK_GAP, "nodata_check_gap", 10000},
      {gw::TAZQ_NEMBRIX_CONFIG_HEARTBEAT_TRACE, "heartbeat_trace", 1},
      {gw::TAZQ_NEMBRIX_CONFIG_GLOBAL_TRACE, "global_trace", 1},
      {gw::TAZQ_NEMBRIX_CONFIG_COMPRESS_SWITCH, "compress_switch", 1},
      {gw::TAZQ_NEMBRIX_CONFIG_RESPONSE_CALLBACK, "response_callback", 0},
      {gw::TAZQ_NEMBRIX_CONFIG_LOGIN_TRY_COUNT, "login_try_count", 5},
      {gw::TAZQ_NEMBRIX_CONFIG_LOGIN_DISCOVERY_TRY_COUNT, "login_discovery_try_count", 5},
      {gw::TAZQ_NEMBRIX_CONFIG_FORBID_DESTRUCT, "forbid_destruct", 0},
      {gw::TAZQ_NEMBRIX_CONFIG_ETIME_RECONNECT, "etime_reconnect", 0},
      {gw::TAZQ_NEMBRIX_CONFIG_NODE_AUTO, "node_auto", 1},
  };
  // The count pins the table at 28 entries. Comparing each key constant with its text catches a
  // constant whose spelling changed.
  ASSERT_EQ(sizeof cases / sizeof cases[0], 28u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_STREQ(c.key, c.text);
    EXPECT_EQ(gw::get_int_property_value(c.key), c.want);
  }
  // Lookup is exact. A different case, a trailing blank, an empty name, a null pointer and a
  // 5000-character name all give UNKNOWN_PROPERTY_NAME.
  EXPECT_EQ(gw::get_int_property_value("Connect_wait_time"), gw::UNKNOWN_PROPERTY_NAME);
  EXPECT_EQ(gw::get_int_property_value("connect_wait_time "), gw::UNKNOWN_PROPERTY_NAME);
  EXPECT_EQ(gw::get_int_property_value(""), gw::UNKNOWN_PROPERTY_NAME);
  EXPECT_EQ(gw::get_int_property_value(nullptr), gw::UNKNOWN_PROPERTY_NAME);
  EXPECT_EQ(gw::get_int_property_value(std::string(5000, 'x').c_str()), gw::UNKNOWN_PROPERTY_NAME);
}

TEST_F(BaseDefineTest, InitEnvAgainResetsPropertiesAndRereadsTheFile) {
  // The set 7 is lost because init_env resets every property to its default before reading the
  // file. The file then changes only recv_n_timeout, to 9.
  ASSERT_EQ(gw::set_int_property_value("connect_wait_time", 7), 0);
  wyq_test::write_text_file(dir() / gw::TAZQ_NEMBRIX_PROPERTIES_FILENAME, "recv_n_timeout = 9\n");
  gw::init_env();
  EXPECT_EQ(gw::get_int_property_value("connect_wait_time"), 30);
  EXPECT_EQ(gw::get_int_property_value("recv_n_timeout"), 9);
}

TEST_F(BaseDefineTest, TraceVariableDecidesWhetherTheFirstFileSettingIsLogged) {
  wyq_test::write_text_file(dir() / gw::TAZQ_NEMBRIX_PROPERTIES_FILENAME,
                            "subscribe_try_count = 3\nlogin_try_count = 4\n");
  struct Case {
    const char* name;
    const char* variable;  // null: unset
    bool first_logged;
  };
  const Case cases[] = {
      {"variable unset", nullptr, false},
      {"variable empty", "", true},
      {"variable set", "0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureSink sink;
    ScopedLogSink installed(&sink);
    ScopedEnvVar trace(gw::TAZQ_NEMBRIX_CLIENT_TRACE, c.variable);
    // Trace is closed before init_env, so whether the first file setting is logged depends only on
    // the variable. An empty value and "0" count the same as any set value.
    gw::close_trace();
    gw::init_env();
    EXPECT_EQ(sink.contains("=== property [subscribe_try_count] set to [3] ==="), c.first_logged);
    // The first set re-derives trace from "global_trace" (1), so the second is always logged.
    EXPECT_TRUE(sink.contains("=== property [login_try_count] set to [4] ==="));
    // Trace ends up on in every case because the default of "global_trace" is 1 and each set
    // re-derives the switch from it.
    EXPECT_TRUE(gw::is_trace());
  }
}

TEST_F(BaseDefineTest, SigpipeIsLoggedAndDoesNotEndTheProcess) {
  CaptureSink sink;
  ScopedLogSink installed(&sink);
  int fds[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::close(fds[1]);
  const char byte = 'x';
  errno = 0;
  // With the peer end closed, the write raises SIGPIPE. The call returning -1 with EPIPE shows the
  // process went on instead of being ended by the signal.
  EXPECT_EQ(::write(fds[0], &byte, 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[0]);
  // The handler only records the signal; the next line written reports it first.
  gw::debug_print("after the broken write");
  const std::vector<std::string> lines = sink.lines();
  // Exactly two lines are expected: the handler's report, followed by the line written after the
  // broken write.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("DEBUG: handle SIG_PIPE...error("), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("DEBUG: after the broken write"), std::string::npos) << lines[1];
}

TEST_F(BaseDefineTest, FiniEnvClosesTheLogFileSoTheNextLineTruncatesIt) {
  // The file log is named after the process id and created in the working directory, which is the
  // test's temporary directory.
  const std::string file_name = "pid_" + std::to_string(::getpid()) + ".log";
  // The console log is closed, so every line goes only to the file that is read back below.
  gw::close_cout_log();
  gw::open_file_log();
  gw::debug_print("line before fini");
  gw::init_env();  // keeps ACE initialised for the tests that run after fini_env below
  // After fini_env the file is closed. The next debug_print reopens it from empty, so the content
  // starts with the "Begin:" block and the line written before fini is gone.
  gw::fini_env();
  gw::debug_print("line after fini");
  // Logging is put back on the console for the tests that follow.
  gw::close_file_log();
  gw::close_log_ofs();
  gw::open_cout_log();
  const std::string content = wyq_test::read_text_file(dir() / file_name);
  EXPECT_EQ(content.rfind("\nBegin:\n", 0), 0u) << content;
  EXPECT_EQ(content.find("line before fini"), std::string::npos) << content;
  EXPECT_NE(content.find("line after fini"), std::string::npos) << content;
}

// ---------------------------------------------------------------------------------------------
// Configuration lines
// ---------------------------------------------------------------------------------------------

TEST(ConfigLineTest, BlankLettersAndTrim) {
  // Only space and tab are blank. Carriage return and newline are not, so trim_string keeps a "\r"
  // at the end of a line, as the cases " \r " and "x\r" show.
  EXPECT_TRUE(gw::is_blank_leter(' '));
  EXPECT_TRUE(gw::is_blank_leter('\t'));
  EXPECT_FALSE(gw::is_blank_leter('\r'));
  EXPECT_FALSE(gw::is_blank_leter('\n'));
  EXPECT_FALSE(gw::is_blank_leter('a'));
  struct Case {
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      {"", ""}, {" \t ", ""}, {"\tkey ", "key"}, {" a b ", "a b"}, {"x\r", "x\r"}, {" \r ", "\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(gw::trim_string(c.input), c.want);
  }
}

TEST(ConfigLineTest, SplitsAtTheFirstEqualSign) {
  struct Case {
    const char* name;
    const char* line;
    bool valid;
    const char* key;
    const char* value;
  };
  // A line that is refused still fills key and value. Comment lines, an empty key or an empty
  // value are reported only through the return value, and a "\r" counts as a non-empty value.
  const Case cases[] = {
      {"plain", "a=1", true, "a", "1"},
      {"blanks and tabs", " \t a \t = \t 1 \t", true, "a", "1"},
      {"second equal stays in value", "a = 1=2", true, "a", "1=2"},
      {"comment key", "#a = 1", false, "#a", "1"},
      {"indented comment", " \t# a = 1", false, "# a", "1"},
      {"empty key", " = 1", false, "", "1"},
      {"empty value", "a = \t", false, "a", ""},
      {"carriage return is a value", "a =\r", true, "a", "\r"},
      {"hash after value is kept", "a = 0 # zero", true, "a", "0 # zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string key = "untouched";
    std::string value = "untouched";
    EXPECT_EQ(gw::is_config_line_valid(c.line, key, value), c.valid);
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(value, c.value);
  }
  // Without any "=" the line is refused before anything is written, so key and value keep the
  // caller's values.
  std::string key = "k";
  std::string value = "v";
  EXPECT_FALSE(gw::is_config_line_valid("no equal sign", key, value));
  EXPECT_EQ(key, "k");
  EXPECT_EQ(value, "v");
}

TEST(ConfigLineTest, ParsesNumbersLikeAtoiButRefusesOverflow) {
  struct Case {
    const char* text;
    bool ok;
    int want;
  };
  // Parsing follows atoi: leading blanks and one sign are accepted, it stops at the first
  // non-digit, and text without digits gives 0 with success. "- 5" gives 0 because a blank follows
  // the sign. Leading zeros do not count toward overflow.
  const Case cases[] = {
      {"42", true, 42},
      {"  +7x", true, 7},
      {"-3", true, -3},
      {"0 # zero", true, 0},
      {"abc", true, 0},
      {"", true, 0},
      {"\r", true, 0},
      {"- 5", true, 0},
      {"2147483647", true, INT_MAX},
      {"-2147483648", true, INT_MIN},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"99999999999999999999999999", false, 0},
      {"000000000000000000000000012", true, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The value 12345 shows that a refused number leaves the output untouched, while every
    // accepted case overwrites it.
    int number = 12345;
    EXPECT_EQ(gw::parse_config_int(c.text, number), c.ok);
    EXPECT_EQ(number, c.ok ? c.want : 12345);
  }
}

TEST(ConfigLineTest, ReadsLinesAndRefusesOverLongOnesWhole) {
  const std::string max_line(gw::CONFIG_LINE_MAX_LEN, 'a');
  const std::string long_line(gw::CONFIG_LINE_MAX_LEN + 1, 'b');
  // CONFIG_LINE_MAX_LEN characters are allowed in a line. The line one character longer is
  // reported as kTooLong and dropped up to its newline, so its "tail=1" never comes back as a
  // line. The last line without a newline is still returned, and kEnd follows.
  std::istringstream in("one\r\n\n" + max_line + "\n" + long_line + "tail=1\nlast");
  struct Step {
    gw::ConfigLineRead read;
    std::string line;
  };
  const Step steps[] = {
      {gw::ConfigLineRead::kLine, "one\r"},  {gw::ConfigLineRead::kLine, ""},
      {gw::ConfigLineRead::kLine, max_line}, {gw::ConfigLineRead::kTooLong, ""},
      {gw::ConfigLineRead::kLine, "last"},   {gw::ConfigLineRead::kEnd, ""},
  };
  int index = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(index++);
    std::string line = "junk";
    EXPECT_EQ(gw::read_config_line(in, line), step.read);
    EXPECT_EQ(line, step.line);
  }
}

TEST_F(BaseDefineTest, ConfigurationLinesSetProperties) {
  const std::string padding(gw::CONFIG_LINE_MAX_LEN, ' ');
  struct Case {
    std::string name;
    std::string text;
    const char* key;
    int want;
  };
  // Applying the file stores no negative value, so "-3" keeps the default 10. Text without digits
  // parses as 0 and is stored. The value "\r" of a CRLF line is valid and parses as 0.
  const std::vector<Case> cases = {
      {"blanks and tabs", " \t subscribe_try_count \t=\t 3 \t\n", "subscribe_try_count", 3},
      {"comment line", "#subscribe_try_count = 3\n", "subscribe_try_count", 10},
      {"indented comment", " \t# subscribe_try_count = 3\n", "subscribe_try_count", 10},
      {"text after zero", "subscribe_try_count = 0 # zero\n", "subscribe_try_count", 0},
      {"letters give zero", "subscribe_try_count = abc\n", "subscribe_try_count", 0},
      {"negative skipped", "subscribe_try_count = -3\n", "subscribe_try_count", 10},
      {"two equal signs", "subscribe_try_count = 4=5\n", "subscribe_try_count", 4},
      {"empty value", "subscribe_try_count =  \n", "subscribe_try_count", 10},
      {"no equal sign", "subscribe_try_count 3\n", "subscribe_try_count", 10},
      {"later line wins", "subscribe_try_count = 3\nsubscribe_try_count = 4\n",
       "subscribe_try_count", 4},
      {"last line without break", "a=1\nsubscribe_try_count = 6", "subscribe_try_count", 6},
      {"CRLF zero", "node_auto = 0\r\n", "node_auto", 0},
      {"CRLF carriage return only", "node_auto =\r\n", "node_auto", 0},
      {"largest int", "subscribe_try_count = 2147483647\n", "subscribe_try_count", INT_MAX},
      {"overflow skipped", "subscribe_try_count = 99999999999\n", "subscribe_try_count", 10},
      {"line of 2047 characters",
       ("subscribe_try_count = 7" + padding).substr(0, gw::CONFIG_LINE_MAX_LEN) + "\n",
       "subscribe_try_count", 7},
      {"line of 2048 characters skipped",
       ("subscribe_try_count = 7" + padding).substr(0, gw::CONFIG_LINE_MAX_LEN + 1) + "\n",
       "subscribe_try_count", 10},
      {"over-long line cannot smuggle a setting",
       std::string(2040, 'x') + " = 1" + std::string(10, ' ') + "subscribe_try_count = 8\n",
       "subscribe_try_count", 10},
      {"setting after an over-long line", std::string(5000, 'x') + "\nsubscribe_try_count = 2\n",
       "subscribe_try_count", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    apply_config(c.text);
    EXPECT_EQ(gw::get_int_property_value(c.key), c.want);
  }
}

TEST_F(BaseDefineTest, RefusedValuesAreReportedButUnknownKeysAreNot) {
  CaptureSink sink;
  ScopedLogSink installed(&sink);
  // An unknown key is neither stored nor logged. A later get_int_property_value still reports it
  // as unknown.
  apply_config("no_such_property = 5\n");
  EXPECT_TRUE(sink.lines().empty());
  EXPECT_EQ(gw::get_int_property_value("no_such_property"), gw::UNKNOWN_PROPERTY_NAME);
  // 4294967296 does not fit in int, so parsing fails: a warning is logged and the default 30
  // stays. The 3000-character second line is reported with its line number, 2.
  apply_config("connect_wait_time = 4294967296\n" + std::string(3000, 'y') + "\n");
  EXPECT_TRUE(sink.contains("WARNING: config value of [connect_wait_time] is out of range"));
  EXPECT_TRUE(sink.contains("WARNING: config line 2 is longer than 2047 characters"));
  EXPECT_EQ(gw::get_int_property_value("connect_wait_time"), 30);
}

TEST_F(BaseDefineTest, FileSettingsDriveTheSwitches) {
  wyq_test::write_text_file(dir() / gw::TAZQ_NEMBRIX_PROPERTIES_FILENAME,
                            "response_callback = 2\nheartbeat_trace = 0\nforbid_destruct = 1\n"
                            "etime_reconnect = 1\nnode_auto = 0\ncompress_switch = 0\n");
  gw::init_config();
  // A switch is on only for the value 1, so response_callback = 2 turns it off. global_trace is
  // not in the file and keeps its default of 1.
  EXPECT_FALSE(gw::is_response_callback());
  EXPECT_FALSE(gw::is_heartbeat_trace());
  EXPECT_TRUE(gw::is_forbid_destruct());
  EXPECT_TRUE(gw::is_etime_reconnect());
  EXPECT_FALSE(gw::is_node_auto());
  EXPECT_FALSE(gw::is_compress());
  EXPECT_TRUE(gw::is_trace());
}

TEST_F(BaseDefineTest, ConfigurationFileSearchOrder) {
  const std::string name = gw::TAZQ_NEMBRIX_PROPERTIES_FILENAME;
  struct Case {
    const char* name;
    const char* variable;  // null: unset; "@" stands for the existing "envdir" folder
    bool env_file, config_file, cwd_file;
    int want;
  };
  // Only the first file found is applied: with all three present the result is 1, not 3. An empty
  // or unset variable skips the folder entirely, even though envdir holds a file, and config/
  // comes first.
  const Case cases[] = {
      {"folder of the variable first", "@", true, true, true, 1},
      {"config/ when the folder lacks the file", "@", false, true, true, 2},
      {"empty variable tries config/ first", "", true, true, true, 2},
      {"unset variable tries config/ first", nullptr, true, true, true, 2},
      {"working directory last", "@", false, false, true, 3},
      {"no file keeps the default", "@", false, false, false, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, so all three locations are cleared before each case writes
    // only the files it names.
    std::filesystem::remove_all(dir() / "envdir");
    std::filesystem::remove_all(dir() / "config");
    std::filesystem::remove(dir() / name);
    std::filesystem::create_directories(dir() / "envdir");
    if (c.env_file) wyq_test::write_text_file(dir() / "envdir" / name, "subscribe_try_count = 1\n");
    if (c.config_file) {
      wyq_test::write_text_file(dir() / "config" / name, "subscribe_try_count = 2\n");
    }
    if (c.cwd_file) wyq_test::write_text_file(dir() / name, "subscribe_try_count = 3\n");
    const std::string folder = (dir() / "envdir").string();
    const char* variable = c.variable;
    // The folder's path is known only at run time, so "@" in the table is replaced by it here.
    if (variable != nullptr && std::string(variable) == "@") variable = folder.c_str();
    ScopedEnvVar env(gw::TAZQ_NEMBRIX_ENV_CONFIG_FOLDER, variable);
    gw::init_config();
    EXPECT_EQ(gw::get_int_property_value("subscribe_try_count"), c.want);
  }
}

// ---------------------------------------------------------------------------------------------
// Properties and switches
// ---------------------------------------------------------------------------------------------

TEST_F(BaseDefineTest, SetPropertyStoresAnyIntAndRederivesTheSwitches) {
  gw::close_trace();
  // An unknown name fails before anything is re-derived, so the trace closed above stays off. A
  // successful set of an unrelated property turns it on again from "global_trace".
  EXPECT_EQ(gw::set_int_property_value("no_such_property", 1), gw::UNKNOWN_PROPERTY_NAME);
  EXPECT_FALSE(gw::is_trace());
  EXPECT_EQ(gw::set_int_property_value("thread_pool_max_size", 100), 0);
  EXPECT_TRUE(gw::is_trace());

  // Unlike a configuration file, set_int_property_value stores a negative value as given.
  EXPECT_EQ(gw::set_int_property_value("login_try_count", -3), 0);
  EXPECT_EQ(gw::get_int_property_value("login_try_count"), -3);
}

TEST_F(BaseDefineTest, SetPropertyLogsOnlyWithTraceOn) {
  CaptureSink sink;
  ScopedLogSink installed(&sink);
  gw::close_trace();
  // Trace is off when this set runs, so nothing is logged. The set itself turns trace back on, so
  // the next set is logged.
  ASSERT_EQ(gw::set_int_property_value("recv_n_timeout", 4), 0);
  EXPECT_FALSE(sink.contains("recv_n_timeout"));
  ASSERT_EQ(gw::set_int_property_value("recv_n_timeout", 5), 0);  // trace is on again now
  EXPECT_TRUE(sink.contains("DEBUG: === property [recv_n_timeout] set to [5] ===\n"));
}

TEST_F(BaseDefineTest, EachSwitchFollowsItsProperty) {
  struct Case {
    const char* key;
    bool (*test)();
    void (*open)();  // null when the switch has no setter
    void (*close)();
  };
  const Case cases[] = {
      {"global_trace", gw::is_trace, gw::open_trace, gw::close_trace},
      {"heartbeat_trace", gw::is_heartbeat_trace, gw::open_heartbeat_trace,
       gw::close_heartbeat_trace},
      {"compress_switch", gw::is_compress, gw::open_compress, gw::close_compress},
      {"response_callback", gw::is_response_callback, gw::open_response_callback,
       gw::close_response_callback},
      {"forbid_destruct", gw::is_forbid_destruct, nullptr, nullptr},
      {"etime_reconnect", gw::is_etime_reconnect, nullptr, nullptr},
      {"node_auto", gw::is_node_auto, gw::open_node_auto, gw::close_node_auto},
  };
  struct Value {
    int value;
    bool want;
  };
  // Only 1 turns a switch on; 0, 2 and -1 all turn it off. The list ends with 1, so every switch
  // is on when the close and open checks start.
  const Value values[] = {{1, true}, {0, false}, {2, false}, {-1, false}, {1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    for (const Value& v : values) {
      ASSERT_EQ(gw::set_int_property_value(c.key, v.value), 0);
      EXPECT_EQ(c.test(), v.want) << "value " << v.value;
    }
    // forbid_destruct and etime_reconnect have no setter and are left at 1 here; TearDown's
    // init_config resets them.
    if (c.open == nullptr) continue;
    c.close();
    EXPECT_FALSE(c.test());
    // Any successful set re-derives every switch, undoing the close.
    ASSERT_EQ(gw::set_int_property_value("recv_n_timeout", 3), 0);
    EXPECT_TRUE(c.test());
    // The key is set to 0 first, so the following open is shown to turn the switch on by itself.
    // The last set then puts the key back to 1.
    ASSERT_EQ(gw::set_int_property_value(c.key, 0), 0);
    c.open();
    EXPECT_TRUE(c.test());
    ASSERT_EQ(gw::set_int_property_value(c.key, 1), 0);
  }
}

TEST_F(BaseDefineTest, BindPortRange) {
  CaptureSink sink;
  ScopedLogSink installed(&sink);
  struct Case {
    const char* name;
    unsigned start, end;
    bool want_bind;
    unsigned want_start, want_end;
    bool want_error;
  };
  // A refused range leaves binding off and keeps the last accepted range, so after the "lowest and
  // highest port" case every refused one reports 1 and 65535. Ports above 65535 are refused rather
  // than reduced to 16 bits.
  const Case cases[] = {
      {"range", 1000, 2000, true, 1000, 2000, false},
      {"inverted range keeps the old one", 2000, 1999, false, 1000, 2000, true},
      {"equal ports", 2000, 2000, true, 2000, 2000, false},
      {"lowest and highest port", 1, 65535, true, 1, 65535, false},
      {"port 0", 0, 10, false, 1, 65535, true},
      {"end above 65535", 60000, 65536, false, 1, 65535, true},
      {"ports that would wrap", 70000, 70010, false, 1, 65535, true},
      {"ports above INT_MAX", 3000000000u, 3000000005u, false, 1, 65535, true},
      {"full unsigned range", 0, 4294967295u, false, 1, 65535, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink.clear();
    gw::open_bind_port(c.start, c.end);
    EXPECT_EQ(gw::is_bind_port(), c.want_bind);
    EXPECT_EQ(gw::get_start_port(), c.want_start);
    EXPECT_EQ(gw::get_end_port(), c.want_end);
    EXPECT_EQ(sink.contains("ERROR: Unacceptable port range"), c.want_error);
  }
  // close_bind_port turns binding off but keeps the stored range, so the end port is still 65535.
  gw::close_bind_port();
  EXPECT_FALSE(gw::is_bind_port());
  EXPECT_EQ(gw::get_end_port(), 65535u);
}

TEST_F(BaseDefineTest, VersionStringIsCopied) {
  EXPECT_STREQ(gw::get_dll_version(), "cpp_3.2.14_20240724");
  const char* before = gw::get_dll_version();
  {
    // The temporary string is overwritten and destroyed before the check. The expected text
    // therefore shows that set_dll_version copied it, and a null argument leaves the current
    // version in place.
    std::string temporary = "python_4.4.0_2023/05/31";
    gw::set_dll_version(temporary.c_str());
    temporary.assign(temporary.size(), 'z');
  }
  EXPECT_STREQ(gw::get_dll_version(), "python_4.4.0_2023/05/31");
  EXPECT_STREQ(before, "cpp_3.2.14_20240724");  // earlier pointers stay valid
  gw::set_dll_version(nullptr);
  EXPECT_STREQ(gw::get_dll_version(), "python_4.4.0_2023/05/31");
  gw::set_dll_version("cpp_3.2.14_20240724");
  EXPECT_STREQ(gw::get_dll_version(), "cpp_3.2.14_20240724");
}

// ---------------------------------------------------------------------------------------------
// Error texts and character sets
// ---------------------------------------------------------------------------------------------

TEST(ErrorTextTest, EveryCodeHasItsTextThroughGb18030) {
  struct Case {
    int code;
    const char* want;
  };
  const Case cases[] = {
      {gw::CONNECT_TO_SERVER_FAILED, "连接服务器失败，网络不通"},
      {gw::SERVER_REJECT_LOGIN, "服务器拒绝登录"},
      {gw::INVALID_MESSAGE_HANDLE, "无效的消息处理对象，需要在登录前设置"},
      {gw::STREAM_SEND_ERROR, "链路故障，发送报文失败"},
      {gw::STREAM_RECV_ERROR, "链路故障，接收报文失败"},
      {gw::LOGIN_WAIT_TIMEOUT, "登录超时"},
      {gw::INVALID_LOGIN_RESPONSE_MESSAGE, "无效的登录应答消息，内部错误"},
      {gw::LOGIN_ALL_SERVERS_FAILED, "所有服务器登录失败"},
      {gw::SERVICE_DISCOVERY_RESPONSE_INVALID, "无效的服务发现应答消息"},
      {gw::SERVICE_DISCOVERY_RESPONSE_FAILURE, "服务发现应答结果为：失败"},
      {gw::VALID_SERVER_NOT_EXIST, "不存在可登录的服务器"},
      {gw::STREAM_INVALID, "链接无效，正在重连"},
      {gw::SEND_WAIT_TIMEOUT_ERROR, "请求发送超时"},
      {gw::RECEIVE_WAIT_TIMEOUT_ERROR, "接收超时"},
      {gw::INVALID_INPUT_PORT, "无效的输入端口号，输入检查时报告"},
      {gw::INVALID_INPUT_USER, "无效的输入用户名，输入检查检测时报告"},
      {gw::INVALID_INPUT_IP, "无效的ip，输入检查检测时报告"},
      {gw::INVALID_INPUT_PASSWORD, "无效的输入密码，超过可加密的最大长度"},
      {gw::START_MAINTAIN_THREAD_FAILED, "启动链接对象维护变成失败"},
      {gw::START_HEARTBEAT_THREAD_FAILED, "启动心跳线程失败"},
      {gw::START_MESSAGE_THREAD_FAILED, "启动消息处理线程失败"},
      {gw::START_HANDLE_THREAD_FAILED, "启动handle处理线程失败"},
      {gw::STOP_LOGIN_FOR_QUIT, "客户端退出，停止登录"},
      {gw::ACQUIRE_QUIT_MUTEX_FAILED, "请求锁失败，内部错误"},
      {gw::GET_MESSAGE_FROM_QUEUE_TIMEOUT, "获取消息超时"},
      {gw::SUBSCRIBE_RESPONSE_REJECT, "订阅应答结果为拒绝"},
      {gw::SUBSCRIBE_RESPONSE_HEADER_ID_NOT_EQUAL, "订阅应答消息头不一致，错位的订阅应答，丢弃"},
      {gw::INVALID_EWYQ_MESSAGE_TYPE, "无效的EWYQ消息类型"},
      {gw::INVALID_PACKAGE_SIZE, "无效的包长度"},
      {gw::NULL_MESSAGE_POINTER, "消息指针为NULL，内部异常"},
      {gw::INVALID_NEMBRIX_MESSAGE_HEADER, "无效的消息头"},
      {gw::INVALID_NEMBRIX_MESSAGE_BODY, "无效的消息体 "},
      {gw::SERIALIZE_MESSAGE_HEADER_TO_ARRAY_FAILED, "序列化消息头失败"},
      {gw::SERIALIZE_MESSAGE_BODY_TO_ARRAY_FAILED, "序列化消息体失败"},
      {gw::PARSE_MESSAGE_HEADER_FROM_ARRAY_FAILED, "从数组中解析消息头失败"},
      {gw::PARSE_MESSAGE_BODY_FROM_ARRAY_FAILED, "从数组中解析消息体失败"},
      {gw::INVALID_NEMBRIX_MESSAGE_BUF, "无效的消息缓冲"},
      {gw::OUT_OF_MEMORY, "内存不足"},
      {gw::INVALID_SUBSCRIBE_INPUT, "无效的订阅输入"},
      {gw::SUBSCRIBE_FAILED, "订阅失败"},
      {gw::CLIENT_IS_ALREADY_LOGIN, "已登录不能重复登录"},
      {gw::WAIT_SUBSCRIBE_RESPONSE_TIMEOUT, "等待订阅应答超时"},
      {gw::INVALID_MDQUERY_RESPONSE_MESSAGE, "无效的查询应答消息"},
      {gw::WAIT_PLAYBACK_RESPONSE_TIMEOUT, "等待回放应答超时"},
      {gw::WAIT_MDQUERY_RESPONSE_TIMEOUT, "等待查询应答失败"},
      {gw::PLAYBACK_RESPONSE_REJECT, "回放应答结果为：拒绝"},
      {gw::MDQUERY_RESPONSE_ERROR, "查询应答错误"},
      {gw::MDQUERY_RESPONSE_FAILURE, "查询结果为失败"},
      {gw::ACQUIRE_SUBSCRIBE_MUTEX_FAILED, "请求订阅锁失败，内部错误"},
      {gw::INVALID_SUBSCRIBE_MESSAGE_BODY, "订阅消息体无效"},
      {gw::INIT_SSL_CONTEXT_FAILED, "初始化SSL环境错误"},
      {gw::SSL_VERIFY_PRIVATE_KEY_FAILED, "SSL验证key失败"},
      {gw::PLAYBACK_CONTROL_RESPONSE_REJECT, "回放控制应答结果为：拒绝"},
      {gw::QUERY_RESPONSE_CITATION_REJECT, "选择回调函数处理查询回复，却使用引用返回回复"},
      {gw::QUERY_RESPONSE_CALLBACK_REJECT, "未选择回调函数处理查询回复，却未使用应用返回回复"},
      {gw::UNKNOWN_PROPERTY_NAME, "未知的参数名"},
  };
  // The count fixes the table at 56 codes. For each one, the UTF-8 text must differ from the
  // stored bytes and convert to and from them exactly.
  ASSERT_EQ(sizeof cases / sizeof cases[0], 56u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(gw::get_error_code_value(c.code), c.want);
    const std::string stored = gw::get_error_code_gb_text(c.code);
    EXPECT_NE(stored, c.want);  // stored as GB18030, not as UTF-8
    EXPECT_EQ(gw::utf8_to_gb2312(c.want), stored);
    EXPECT_EQ(gw::gb2312_to_utf8(stored), c.want);
  }
}

TEST(ErrorTextTest, UnknownCodesAndSpecialTexts) {
  // Codes outside the table get the generic text, including 0, positive values, INT_MIN and the
  // code INVALID_CLIENT.
  for (int code : {gw::INVALID_CLIENT, 0, 1, -1, -2119, -2502, INT_MIN}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(gw::get_error_code_value(code), "未知错误类型");
  }
  // The trailing blank in this text is part of the stored value and is returned as it is.
  EXPECT_EQ(gw::get_error_code_value(gw::INVALID_NEMBRIX_MESSAGE_BODY), "无效的消息体 ");
  EXPECT_EQ(gw::get_error_code_value(gw::INVALID_EWYQ_MESSAGE_TYPE), "无效的EWYQ消息类型");
}

TEST(ErrorTextTest, ConvertCodeFailuresGiveTheEmptyText) {
  CaptureSink sink;
  ScopedLogSink installed(&sink);
  // "中" takes 3 bytes in UTF-8 and 2 in GB18030.
  std::string fits;
  for (int i = 0; i < 341; ++i) fits += "中";  // 1023 bytes of UTF-8
  std::string too_long;
  for (int i = 0; i < 342; ++i) too_long += "中";  // 1026 bytes of UTF-8
  struct Case {
    const char* name;
    std::string text;
    const char* from;
    const char* to;
    std::string want;
    const char* logged;  // null: nothing logged
  };
  // The limit applies to the converted result. 342 characters are 684 bytes of GB18030 input but
  // 1026 bytes of UTF-8 output, and that conversion fails, while 341 characters give 1023 bytes
  // and succeed. Every failure returns the empty string and logs its cause.
  const std::vector<Case> cases = {
      {"empty text", "", "gb18030", "utf-8", "", "DEBUG: invalid string ,size = 0\n"},
      {"unknown character set", "abc", "no-such-charset", "utf-8", "",
       "DEBUG: iconv_open failed!\n"},
      {"invalid input", "\xff\xfe\xfd", "utf-8", "gb18030", "", "DEBUG: iconv failed!\n"},
      {"result of 1023 bytes", gw::utf8_to_gb2312(fits), "gb18030", "utf-8", fits, nullptr},
      {"result longer than 1023 bytes", gw::utf8_to_gb2312(too_long), "gb18030", "utf-8", "",
       "DEBUG: iconv failed!\n"},
      {"plain ASCII", "abc", "utf-8", "gb18030", "abc", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink.clear();
    EXPECT_EQ(gw::convert_code(c.text, c.from, c.to), c.want);
    if (c.logged != nullptr) {
      EXPECT_TRUE(sink.contains(c.logged));
    } else {
      EXPECT_TRUE(sink.lines().empty());
    }
  }
  // A UTF-8 string comes back unchanged, while the GB18030 text of an error code is converted to
  // the same UTF-8 text.
  EXPECT_EQ(gw::get_proper_string_from_utf8("服务器拒绝登录"), "服务器拒绝登录");
  EXPECT_EQ(gw::get_proper_string_from_gb(gw::get_error_code_gb_text(gw::SERVER_REJECT_LOGIN)),
            "服务器拒绝登录");
}

}  // namespace
