// Shared constants, result codes and process-wide settings of the gateway client: the property
// table and its configuration file, the on/off switches, the local-port range, the version string
// sent at login, the password key, error-code texts and the environment set-up. Every function may
// be called from any thread once init_env() has run on one thread.
#ifndef WYQ_GATEWAY_BASE_DEFINE_H
#define WYQ_GATEWAY_BASE_DEFINE_H

#include <cstddef>
#include <string>

#include "wyq_gateway_version.h"

namespace com {
namespace tazq {
namespace wyq {
namespace gateway {

// ---------------------------------------------------------------------------------------------
// Market-data queries
// ---------------------------------------------------------------------------------------------

// Query types of a market-data query.
constexpr int QUERY_TYPE_BASE_INFORMATION = 1011;
constexpr int QUERY_TYPE_LATEST_BASE_INFORMATION = 1012;
constexpr int QUERY_TYPE_ETF_BASE_INFORMATION = 1013;
constexpr int QUERY_TYPE_STATUS = 1021;
constexpr int QUERY_TYPE_SUBSCRIBE_ANSWER = 1031;

// ---------------------------------------------------------------------------------------------
// Configuration file and version
// ---------------------------------------------------------------------------------------------

constexpr char TAZQ_NEMBRIX_PROPERTIES_FILENAME[] = "tazq-nembrix-cpp-config.conf";
// Environment variable naming the folder of the configuration file.
constexpr char TAZQ_NEMBRIX_ENV_CONFIG_FOLDER[] = "TAZQ_NEMBRIX_ENV_CONFIG_FOLDER";
// Environment variable that switches tracing on while the configuration is loaded.
constexpr char TAZQ_NEMBRIX_CLIENT_TRACE[] = "TAZQ_NEMBRIX_CLIENT_TRACE";

// Library version string sent in every login request until set_dll_version() replaces it.
constexpr char TAZQ_DEFAULT_DLL_VERSION[] = WYQ_GATEWAY_DLL_VERSION;

// ---------------------------------------------------------------------------------------------
// Property keys and their defaults (durations in whole seconds unless noted)
// ---------------------------------------------------------------------------------------------

constexpr char TAZQ_NEMBRIX_CONFIG_CONNECT_WAIT_TIME[] = "connect_wait_time";
constexpr int CONNECT_WAIT_TIME = 30;
constexpr char TAZQ_NEMBRIX_CONFIG_SEND_WAIT_TIMEOUT[] = "send_wait_timeout";
constexpr int SEND_WAIT_TIMEOUT = 30;
constexpr char TAZQ_NEMBRIX_CONFIG_RECV_WAIT_TIMEOUT[] = "recv_wait_timeout";
constexpr int RECV_WAIT_TIMEOUT = 30;
constexpr char TAZQ_NEMBRIX_CONFIG_RECV_N_TIMEOUT[] = "recv_n_timeout";
constexpr int RECV_N_TIMEOUT = 3;
constexpr char TAZQ_NEMBRIX_CONFIG_DISCOVERY_SERVER_WAIT_TIMEOUT[] =
    "discovery_server_wait_timeout";
constexpr int DISCOVERY_SERVER_WAIT_TIMEOUT = 30;
constexpr char TAZQ_NEMBRIX_CONFIG_HEARTBEAT_SLEEP_TIME[] = "heartbeat_sleep_time";
constexpr int HEARTBEAT_SLEEP_TIME = 3;
constexpr char TAZQ_NEMBRIX_CONFIG_SERVER_HEARTBEAT_TIMEOUT[] = "server_heartbeat_timeout";
constexpr int SERVER_HEARTBEAT_TIMEOUT = 60;
constexpr char TAZQ_NEMBRIX_CONFIG_SUBSCRIBE_RESPONSE_MESSAGE_WAIT_TIME[] =
    "subscribe_response_message_wait_time";
constexpr int SUBSCRIBE_RESPONSE_MESSAGE_WAIT_TIME = 30;
constexpr char TAZQ_NEMBRIX_CONFIG_SUBSCRIBE_TRY_COUNT[] = "subscribe_try_count";
constexpr int SUBSCRIBE_TRY_COUNT = 10;
constexpr char TAZQ_NEMBRIX_CONFIG_MDQUERY_RESPONSE_MESSAGE_WAIT_TIME[] =
    "mdquery_response_message_wait_time";
constexpr int MDQUERY_RESPONSE_MESSAGE_WAIT_TIME = 30;
constexpr char TAZQ_NEMBRIX_CONFIG_PLAYBACK_RESPONSE_MESSAGE_WAIT_TIME[] =
    "playback_response_message_wait_time";
constexpr int PLAYBACK_RESPONSE_MESSAGE_WAIT_TIME = 30;
constexpr char TAZQ_NEMBRIX_CONFIG_THREAD_POOL_INIT_SIZE[] = "thread_pool_init_size";
constexpr int THREAD_POOL_INIT_SIZE = 5;
constexpr char TAZQ_NEMBRIX_CONFIG_THREAD_POOL_MAX_SIZE[] = "thread_pool_max_size";
constexpr int THREAD_POOL_MAX_SIZE = 100;
constexpr char TAZQ_NEMBRIX_CONFIG_MAX_FETCH_MESSAGE_COUNT[] = "max_fetch_message_count";
constexpr int MAX_FETCH_MESSAGE_COUNT = 10;
constexpr char TAZQ_NEMBRIX_CONFIG_PLAYBACK_END_STATUS_WAIT_PAYLOAD_TIME[] =
    "playback_end_status_wait_payload_time";
constexpr int PLAYBACK_END_STATUS_WAIT_PAYLOAD_TIME = 3;
// Records the receive path may hold for the dispatch and handle threads before the message
// thread stops reading from the server (TCP then holds the server back).
constexpr char TAZQ_NEMBRIX_CONFIG_MAX_QUEUED_RECORD_COUNT[] = "max_queued_record_count";
constexpr int MAX_QUEUED_RECORD_COUNT = 100000;
constexpr char TAZQ_NEMBRIX_CONFIG_THREAD_SLEEP_TIME[] = "thread_sleep_time";
constexpr int THREAD_SLEEP_TIME = 100;  // microseconds
constexpr char TAZQ_NEMBRIX_CONFIG_TRAFFIC_CHECK_GAP[] = "traffic_check_gap";
constexpr int TRAFFIC_CHECK_GAP = 10000;  // milliseconds
constexpr char TAZQ_NEMBRIX_CONFIG_NODATA_CHECK_GAP[] = "nodata_check_gap";
constexpr int NODATA_CHECK_GAP = 10000;  // milliseconds
constexpr char TAZQ_NEMBRIX_CONFIG_HEARTBEAT_TRACE[] = "heartbeat_trace";
constexpr int HEARTBEAT_TRACE = 1;
constexpr char TAZQ_NEMBRIX_CONFIG_GLOBAL_TRACE[] = "global_trace";
constexpr int GLOBAL_TRACE = 1;
constexpr char TAZQ_NEMBRIX_CONFIG_COMPRESS_SWITCH[] = "compress_switch";
constexpr int COMPRESS_SWITCH = 1;
constexpr char TAZQ_NEMBRIX_CONFIG_RESPONSE_CALLBACK[] = "response_callback";
constexpr int RESPONSE_CALLBACK = 0;
constexpr char TAZQ_NEMBRIX_CONFIG_LOGIN_TRY_COUNT[] = "login_try_count";
constexpr int LOGIN_TRY_COUNT = 5;
constexpr char TAZQ_NEMBRIX_CONFIG_LOGIN_DISCOVERY_TRY_COUNT[] = "login_discovery_try_count";
constexpr int LOGIN_DISCOVERY_TRY_COUNT = 5;
constexpr char TAZQ_NEMBRIX_CONFIG_FORBID_DESTRUCT[] = "forbid_destruct";
constexpr int FORBID_DESTRUCT = 0;
constexpr char TAZQ_NEMBRIX_CONFIG_ETIME_RECONNECT[] = "etime_reconnect";
constexpr int ETIME_RECONNECT = 0;
constexpr char TAZQ_NEMBRIX_CONFIG_NODE_AUTO[] = "node_auto";
constexpr int NODE_AUTO = 1;

// ---------------------------------------------------------------------------------------------
// Result codes: 0 is success, every failure is one of these negative values.
// ---------------------------------------------------------------------------------------------

constexpr int CONNECT_TO_SERVER_FAILED = -1000;
constexpr int SERVER_REJECT_LOGIN = -1001;
constexpr int INVALID_MESSAGE_HANDLE = -1002;
constexpr int STREAM_SEND_ERROR = -1003;
constexpr int STREAM_RECV_ERROR = -1004;
constexpr int LOGIN_WAIT_TIMEOUT = -1005;
constexpr int INVALID_LOGIN_RESPONSE_MESSAGE = -1006;
constexpr int LOGIN_ALL_SERVERS_FAILED = -1007;
constexpr int SERVICE_DISCOVERY_RESPONSE_INVALID = -1008;
constexpr int SERVICE_DISCOVERY_RESPONSE_FAILURE = -1009;
constexpr int VALID_SERVER_NOT_EXIST = -1010;
constexpr int STREAM_INVALID = -1011;
constexpr int SEND_WAIT_TIMEOUT_ERROR = -1012;
constexpr int RECEIVE_WAIT_TIMEOUT_ERROR = -1013;
constexpr int INVALID_INPUT_PORT = -1020;
constexpr int INVALID_INPUT_USER = -1021;
constexpr int INVALID_INPUT_IP = -1022;
constexpr int INVALID_CLIENT = -1023;  // no text of its own
// A login password longer than the cipher can take (MAX_ENCODABLE_PASSWORD_BYTES); nothing is sent.
constexpr int INVALID_INPUT_PASSWORD = -1024;
constexpr int START_MAINTAIN_THREAD_FAILED = -2100;
constexpr int START_HEARTBEAT_THREAD_FAILED = -2101;
constexpr int START_MESSAGE_THREAD_FAILED = -2102;
constexpr int START_HANDLE_THREAD_FAILED = -2103;
constexpr int STOP_LOGIN_FOR_QUIT = -2104;
constexpr int ACQUIRE_QUIT_MUTEX_FAILED = -2105;
constexpr int GET_MESSAGE_FROM_QUEUE_TIMEOUT = -2106;
constexpr int SUBSCRIBE_RESPONSE_REJECT = -2107;
constexpr int SUBSCRIBE_RESPONSE_HEADER_ID_NOT_EQUAL = -2108;
constexpr int INVALID_EWYQ_MESSAGE_TYPE = -2109;
constexpr int INVALID_PACKAGE_SIZE = -2110;
constexpr int NULL_MESSAGE_POINTER = -2111;
constexpr int INVALID_NEMBRIX_MESSAGE_HEADER = -2112;
constexpr int INVALID_NEMBRIX_MESSAGE_BODY = -2113;
constexpr int SERIALIZE_MESSAGE_HEADER_TO_ARRAY_FAILED = -2114;
constexpr int SERIALIZE_MESSAGE_BODY_TO_ARRAY_FAILED = -2115;
constexpr int PARSE_MESSAGE_HEADER_FROM_ARRAY_FAILED = -2116;
constexpr int PARSE_MESSAGE_BODY_FROM_ARRAY_FAILED = -2117;
constexpr int INVALID_NEMBRIX_MESSAGE_BUF = -2118;
constexpr int OUT_OF_MEMORY = -2120;
constexpr int INVALID_SUBSCRIBE_INPUT = -2121;
constexpr int SUBSCRIBE_FAILED = -2122;
constexpr int CLIENT_IS_ALREADY_LOGIN = -2300;
constexpr int WAIT_SUBSCRIBE_RESPONSE_TIMEOUT = -2301;
constexpr int INVALID_MDQUERY_RESPONSE_MESSAGE = -2302;
constexpr int WAIT_PLAYBACK_RESPONSE_TIMEOUT = -2303;
constexpr int WAIT_MDQUERY_RESPONSE_TIMEOUT = -2304;
constexpr int PLAYBACK_RESPONSE_REJECT = -2305;
constexpr int MDQUERY_RESPONSE_ERROR = -2306;
constexpr int MDQUERY_RESPONSE_FAILURE = -2307;
constexpr int ACQUIRE_SUBSCRIBE_MUTEX_FAILED = -2308;
constexpr int INVALID_SUBSCRIBE_MESSAGE_BODY = -2309;
constexpr int INIT_SSL_CONTEXT_FAILED = -2400;
constexpr int SSL_VERIFY_PRIVATE_KEY_FAILED = -2401;
constexpr int PLAYBACK_CONTROL_RESPONSE_REJECT = -2402;
constexpr int QUERY_RESPONSE_CITATION_REJECT = -2403;
constexpr int QUERY_RESPONSE_CALLBACK_REJECT = -2404;
constexpr int UNKNOWN_PROPERTY_NAME = -2501;

// ---------------------------------------------------------------------------------------------
// Environment set-up
// ---------------------------------------------------------------------------------------------

// Initialises ACE, installs the SIGPIPE handler, honours TAZQ_NEMBRIX_CLIENT_TRACE and loads the
// configuration. Run it on one thread before any client is created.
void init_env();
// Closes the log file, then finalises ACE. Call it last, after every client is gone.
void fini_env();
// Resets the 27 properties to their defaults, reads the configuration file and sets the switches.
void init_config();

// ---------------------------------------------------------------------------------------------
// Property table
// ---------------------------------------------------------------------------------------------

// The value of a property, or UNKNOWN_PROPERTY_NAME (-2501) when no property has that name.
int get_int_property_value(const char* name);
// Stores any int (negative ones included) and re-derives every switch from the table.
// Returns 0, or UNKNOWN_PROPERTY_NAME when no property has that name.
int set_int_property_value(const char* name, int value);

// ---------------------------------------------------------------------------------------------
// Switches. A switch with a property is on exactly when its property equals 1; every successful
// set_int_property_value re-derives them all, undoing earlier open_/close_ calls.
// ---------------------------------------------------------------------------------------------

void open_trace();
void close_trace();
bool is_trace();
void open_heartbeat_trace();
void close_heartbeat_trace();
bool is_heartbeat_trace();
void open_compress();
void close_compress();
bool is_compress();
void open_response_callback();
void close_response_callback();
bool is_response_callback();
bool is_forbid_destruct();
void open_node_auto();
void close_node_auto();
bool is_node_auto();
bool is_etime_reconnect();

// Local-port binding: connections bind local ports start, start + 1, ... below end. A range
// that is inverted (start > end) or reaches outside the TCP ports 1..65535 is refused with an
// error log and switches binding off, keeping the stored range.
void open_bind_port(unsigned int start_port, unsigned int end_port);
void close_bind_port();
bool is_bind_port();
unsigned int get_start_port();
unsigned int get_end_port();

// ---------------------------------------------------------------------------------------------
// Version string sent in every login request
// ---------------------------------------------------------------------------------------------

// The current version string. The pointer stays valid for the life of the process.
const char* get_dll_version();
// Copies `version` and makes it the string sent from now on; null is ignored.
void set_dll_version(const char* version);

// ---------------------------------------------------------------------------------------------
// Key of the login-password cipher (AES-128-ECB, PKCS#7 padding, upper-case hex). It holds
// "wembalt_4_zbnw_8" until set_key replaces it; the server decodes with that default.
// ---------------------------------------------------------------------------------------------

// Longest password that encodes: its cipher text (at most 496 bytes) must fit, as hex with a
// terminating NUL, into 1024 characters.
constexpr std::size_t MAX_ENCODABLE_PASSWORD_BYTES = 495;

// Replaces the key when `text` (NUL-terminated) has 16, 24 or 32 characters and returns 1; any
// other length (or null) changes nothing and returns 0. Only the first 16 characters encipher.
// set_key and the cipher share the key under a lock.
int set_key(const unsigned char* text);

// ---------------------------------------------------------------------------------------------
// Texts
// ---------------------------------------------------------------------------------------------

// UTF-8 text of a result code; "未知错误类型" for any code without a text of its own.
std::string get_error_code_value(int code);
// Converts between character sets known to iconv. Empty on any failure, and when the result
// would be longer than 1023 bytes.
std::string convert_code(const std::string& text, const char* from, const char* to);
// GB18030 to UTF-8 (the name is historical: the code page is GB18030).
std::string gb2312_to_utf8(const std::string& text);
// UTF-8 to GB18030.
std::string utf8_to_gb2312(const std::string& text);
// The text an application gets for a text stored in GB18030 (converted to UTF-8).
std::string get_proper_string_from_gb(const std::string& text);
// The text an application gets for a text that is UTF-8 already (a copy).
std::string get_proper_string_from_utf8(const std::string& text);

}  // namespace gateway
}  // namespace wyq
}  // namespace tazq
}  // namespace com

#endif  // WYQ_GATEWAY_BASE_DEFINE_H
