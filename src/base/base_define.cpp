// Process-wide settings: the property table, the switches derived from it, the local-port range,
// the version string and the environment set-up. init_env() runs on one thread first; afterwards
// application threads change values while library threads read them, so every value is atomic.
#include "base_define.h"
#include "base/base_define_internal.h"

#include <ace/Init_ACE.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "base/config_file.h"
#include "base/log_define_internal.h"
#include "base/log_signal_report.h"
#include "base/never_destroyed.h"
#include "log_define.h"

namespace com {
namespace tazq {
namespace wyq {
namespace gateway {

namespace {

// One entry of the property table. The name is written only by init_config, before the entry is
// counted in properties_num (or with the same text on a later init), so readers never see it
// change; the value is atomic.
struct Property {
  char name[TAZQ_GRPC_PROPERTY_KEY_MAX_LEN];
  std::atomic<int> value;
};

Property properties[TAZQ_GRPC_MAX_PERPERTIES_NUM];
std::atomic<int> properties_num{0};

struct PropertyDefault {
  const char* key;
  int value;
};

// The 27 properties in table order.
constexpr PropertyDefault kPropertyDefaults[] = {
    {TAZQ_NEMBRIX_CONFIG_CONNECT_WAIT_TIME, CONNECT_WAIT_TIME},
    {TAZQ_NEMBRIX_CONFIG_SEND_WAIT_TIMEOUT, SEND_WAIT_TIMEOUT},
    {TAZQ_NEMBRIX_CONFIG_RECV_WAIT_TIMEOUT, RECV_WAIT_TIMEOUT},
    {TAZQ_NEMBRIX_CONFIG_RECV_N_TIMEOUT, RECV_N_TIMEOUT},
    {TAZQ_NEMBRIX_CONFIG_DISCOVERY_SERVER_WAIT_TIMEOUT, DISCOVERY_SERVER_WAIT_TIMEOUT},
    {TAZQ_NEMBRIX_CONFIG_HEARTBEAT_SLEEP_TIME, HEARTBEAT_SLEEP_TIME},
    {TAZQ_NEMBRIX_CONFIG_SERVER_HEARTBEAT_TIMEOUT, SERVER_HEARTBEAT_TIMEOUT},
    {TAZQ_NEMBRIX_CONFIG_SUBSCRIBE_RESPONSE_MESSAGE_WAIT_TIME,
     SUBSCRIBE_RESPONSE_MESSAGE_WAIT_TIME},
    {TAZQ_NEMBRIX_CONFIG_SUBSCRIBE_TRY_COUNT, SUBSCRIBE_TRY_COUNT},
    {TAZQ_NEMBRIX_CONFIG_MDQUERY_RESPONSE_MESSAGE_WAIT_TIME, MDQUERY_RESPONSE_MESSAGE_WAIT_TIME},
    {TAZQ_NEMBRIX_CONFIG_PLAYBACK_RESPONSE_MESSAGE_WAIT_TIME, PLAYBACK_RESPONSE_MESSAGE_WAIT_TIME},
    {TAZQ_NEMBRIX_CONFIG_THREAD_POOL_INIT_SIZE, THREAD_POOL_INIT_SIZE},
    {TAZQ_NEMBRIX_CONFIG_THREAD_POOL_MAX_SIZE, THREAD_POOL_MAX_SIZE},
    {TAZQ_NEMBRIX_CONFIG_MAX_FETCH_MESSAGE_COUNT, MAX_FETCH_MESSAGE_COUNT},
    {TAZQ_NEMBRIX_CONFIG_PLAYBACK_END_STATUS_WAIT_PAYLOAD_TIME,
     PLAYBACK_END_STATUS_WAIT_PAYLOAD_TIME},
    {TAZQ_NEMBRIX_CONFIG_THREAD_SLEEP_TIME, THREAD_SLEEP_TIME},
    {TAZQ_NEMBRIX_CONFIG_MAX_QUEUED_RECORD_COUNT, MAX_QUEUED_RECORD_COUNT},
    {TAZQ_NEMBRIX_CONFIG_TRAFFIC_CHECK_GAP, TRAFFIC_CHECK_GAP},
    {TAZQ_NEMBRIX_CONFIG_NODATA_CHECK_GAP, NODATA_CHECK_GAP},
    {TAZQ_NEMBRIX_CONFIG_HEARTBEAT_TRACE, HEARTBEAT_TRACE},
    {TAZQ_NEMBRIX_CONFIG_GLOBAL_TRACE, GLOBAL_TRACE},
    {TAZQ_NEMBRIX_CONFIG_COMPRESS_SWITCH, COMPRESS_SWITCH},
    {TAZQ_NEMBRIX_CONFIG_RESPONSE_CALLBACK, RESPONSE_CALLBACK},
    {TAZQ_NEMBRIX_CONFIG_LOGIN_TRY_COUNT, LOGIN_TRY_COUNT},
    {TAZQ_NEMBRIX_CONFIG_LOGIN_DISCOVERY_TRY_COUNT, LOGIN_DISCOVERY_TRY_COUNT},
    {TAZQ_NEMBRIX_CONFIG_FORBID_DESTRUCT, FORBID_DESTRUCT},
    {TAZQ_NEMBRIX_CONFIG_ETIME_RECONNECT, ETIME_RECONNECT},
    {TAZQ_NEMBRIX_CONFIG_NODE_AUTO, NODE_AUTO},
};
static_assert(sizeof kPropertyDefaults / sizeof kPropertyDefaults[0] <=
                  static_cast<std::size_t>(TAZQ_GRPC_MAX_PERPERTIES_NUM),
              "property table too small");

// Names are compared over at most this many characters.
constexpr std::size_t kNameCompareLen = TAZQ_GRPC_PROPERTY_KEY_MAX_LEN - 1;

// Switches, with their values at load.
std::atomic<bool> g_trace{true};
std::atomic<bool> g_heartbeat_trace{true};
std::atomic<bool> g_compressed{true};
std::atomic<bool> g_response_callback{true};
std::atomic<bool> g_forbid_destruct{false};
std::atomic<bool> g_etime_reconnect{false};
std::atomic<bool> g_node_auto{true};
std::atomic<bool> g_bind_local_port{false};
// Local-port range: start in the high 32 bits, end in the low ones, so both read as one pair.
std::atomic<std::uint64_t> g_port_range{0};

// True from the end of init_env() to the start of fini_env(): ACE can start threads.
std::atomic<bool> environment_set_up{false};

// Version string: every text ever set is kept, so a pointer handed out stays valid.
std::atomic<const char*> dll_version{TAZQ_DEFAULT_DLL_VERSION};

std::mutex& version_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Never destroyed: a login on the heartbeat thread may still send the version while the
// process exits.
std::set<std::string>& version_texts() {
  static NeverDestroyed<std::set<std::string>> texts;
  return *texts;
}

int find_property(const char* name) {
  if (name == nullptr) return -1;
  const int count = properties_num.load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i) {
    if (std::strncmp(properties[i].name, name, kNameCompareLen) == 0) return i;
  }
  return -1;
}

// Writes entry `count` of the table and advances `count`. Entries past the capacity are refused.
void set_property_and_move_pos(int& count, const char* name, int value) {
  if (count < 0 || count >= TAZQ_GRPC_MAX_PERPERTIES_NUM || name == nullptr) return;
  Property& entry = properties[count];
  if (std::strncmp(entry.name, name, kNameCompareLen) != 0) {
    std::strncpy(entry.name, name, kNameCompareLen);
    entry.name[kNameCompareLen] = '\0';
  }
  entry.value.store(value);
  ++count;
}

bool property_is_one(const char* name) {
  return get_int_property_value(name) == 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Environment
// ---------------------------------------------------------------------------------------------

void handle_sig_pipe(int signal) {
  (void)signal;
  // Only async-signal-safe work here: the line is written by the next thread that logs.
  const int saved_errno = errno;
  defer_sig_pipe_report(saved_errno);
  errno = saved_errno;
}

void init_env() {
  ACE::init();
  std::signal(SIGPIPE, handle_sig_pipe);
  if (std::getenv(TAZQ_NEMBRIX_CLIENT_TRACE) != nullptr) open_trace();
  init_config();
  environment_set_up.store(true, std::memory_order_release);
}

void fini_env() {
  environment_set_up.store(false, std::memory_order_release);
  close_log_ofs();
  ACE::fini();
}

bool is_env_set_up() {
  return environment_set_up.load(std::memory_order_acquire);
}

void init_config() {
  // The table is rewritten in place and published once complete; a repeated init rewrites the
  // same names, so concurrent readers never see an empty or half-written table.
  int count = 0;
  for (const PropertyDefault& property : kPropertyDefaults) {
    set_property_and_move_pos(count, property.key, property.value);
  }
  properties_num.store(count, std::memory_order_release);
  load_config_file();
  updateBoolValue();
}

void updateBoolValue() {
  g_heartbeat_trace.store(property_is_one(TAZQ_NEMBRIX_CONFIG_HEARTBEAT_TRACE));
  g_trace.store(property_is_one(TAZQ_NEMBRIX_CONFIG_GLOBAL_TRACE));
  g_compressed.store(property_is_one(TAZQ_NEMBRIX_CONFIG_COMPRESS_SWITCH));
  g_response_callback.store(property_is_one(TAZQ_NEMBRIX_CONFIG_RESPONSE_CALLBACK));
  g_forbid_destruct.store(property_is_one(TAZQ_NEMBRIX_CONFIG_FORBID_DESTRUCT));
  g_etime_reconnect.store(property_is_one(TAZQ_NEMBRIX_CONFIG_ETIME_RECONNECT));
  g_node_auto.store(property_is_one(TAZQ_NEMBRIX_CONFIG_NODE_AUTO));
}

// ---------------------------------------------------------------------------------------------
// Properties
// ---------------------------------------------------------------------------------------------

int get_int_property_value(const char* name) {
  const int index = find_property(name);
  if (index < 0) return UNKNOWN_PROPERTY_NAME;
  return properties[index].value.load();
}

int set_int_property_value(const char* name, int value) {
  const int index = find_property(name);
  if (index < 0) return UNKNOWN_PROPERTY_NAME;
  properties[index].value.store(value);
  if (is_trace()) debug_print("=== property [%s] set to [%d] ===", properties[index].name, value);
  updateBoolValue();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Switches
// ---------------------------------------------------------------------------------------------

void open_trace() {
  g_trace.store(true);
}
void close_trace() {
  g_trace.store(false);
}
bool is_trace() {
  return g_trace.load();
}
void open_heartbeat_trace() {
  g_heartbeat_trace.store(true);
}
void close_heartbeat_trace() {
  g_heartbeat_trace.store(false);
}
bool is_heartbeat_trace() {
  return g_heartbeat_trace.load();
}
void open_compress() {
  g_compressed.store(true);
}
void close_compress() {
  g_compressed.store(false);
}
bool is_compress() {
  return g_compressed.load();
}
void open_response_callback() {
  g_response_callback.store(true);
}
void close_response_callback() {
  g_response_callback.store(false);
}
bool is_response_callback() {
  return g_response_callback.load();
}
bool is_forbid_destruct() {
  return g_forbid_destruct.load();
}
void open_node_auto() {
  g_node_auto.store(true);
}
void close_node_auto() {
  g_node_auto.store(false);
}
bool is_node_auto() {
  return g_node_auto.load();
}
bool is_etime_reconnect() {
  return g_etime_reconnect.load();
}

void open_bind_port(unsigned int start_port, unsigned int end_port) {
  // Ports beyond 65535 would wrap to other ports when bound, and values past INT_MAX would
  // end the walk before its first port: such a range is refused like an inverted one.
  constexpr unsigned int kLowestPort = 1;
  constexpr unsigned int kHighestPort = 65535;
  if (start_port > end_port || start_port < kLowestPort || end_port > kHighestPort) {
    error_print("Unacceptable port range");
    g_bind_local_port.store(false);
    return;
  }
  g_port_range.store((static_cast<std::uint64_t>(start_port) << 32) | end_port);
  g_bind_local_port.store(true);
}

void close_bind_port() {
  g_bind_local_port.store(false);
}
bool is_bind_port() {
  return g_bind_local_port.load();
}
unsigned int get_start_port() {
  return static_cast<unsigned int>(g_port_range.load() >> 32);
}
unsigned int get_end_port() {
  return static_cast<unsigned int>(g_port_range.load() & 0xFFFFFFFFU);
}

// ---------------------------------------------------------------------------------------------
// Version string
// ---------------------------------------------------------------------------------------------

const char* get_dll_version() {
  return dll_version.load();
}

void set_dll_version(const char* version) {
  if (version == nullptr) return;
  std::lock_guard<std::mutex> lock(version_mutex());
  const auto inserted = version_texts().insert(std::string(version));
  dll_version.store(inserted.first->c_str());
}

}  // namespace gateway
}  // namespace wyq
}  // namespace tazq
}  // namespace com
