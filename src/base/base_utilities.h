// Internal helpers of the gateway client: the login-password cipher, the device information of
// a login request, thread ids, local-time text, playback task ids, the hash that spreads
// received records over the handle threads, byte order of the wire frame, CRC-32, MD5 text and
// socket options. The key (set_key) and the routing lookup (get_tazq_security_id) are public,
// in base_define.h and message_handle.h. All may run on any thread.
#ifndef WYQ_GATEWAY_BASE_UTILITIES_H
#define WYQ_GATEWAY_BASE_UTILITIES_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "base_define.h"
#include "message_handle.h"

namespace com {
namespace tazq {
namespace wyq {
namespace nembrix {
namespace model {
class DeviceInfo;
}  // namespace model
}  // namespace nembrix
}  // namespace wyq
}  // namespace tazq
}  // namespace com

namespace com {
namespace tazq {
namespace wyq {
namespace gateway {

using ustring = std::basic_string<unsigned char>;

// ---------------------------------------------------------------------------------------------
// Login-password cipher: AES-128 in ECB mode with PKCS#7 padding under the first 16 bytes of
// the process-wide key, written as upper-case hex. The key holds "wembalt_4_zbnw_8" until
// set_key replaces it; the server decodes with that default.
// ---------------------------------------------------------------------------------------------

// The upper-case hex of `password` enciphered under the current key; the empty text for a
// password longer than MAX_ENCODABLE_PASSWORD_BYTES (logged with its lengths only) or when the
// cipher fails.
std::string encode_by_aes_ecb_pkcs5padding(const std::string& password);
// The twin: the plain text of upper-case hex cipher text. The empty text for an odd length or a
// character that is not 0-9 or A-F. A wrong key or bad padding is not detected: the result is
// then what was deciphered before the last block.
std::string decode_by_aes_ecb_pkcs5padding(const std::string& hex);

// Raw AES-128-ECB with PKCS#7 padding under the first 16 bytes of `key`. The empty result when
// the key is shorter than 16 bytes or the cipher fails; decode then returns what was
// deciphered before the failing last block.
ustring encode(const ustring& key, const ustring& data);
ustring decode(const ustring& key, const ustring& data);
std::string encode(const std::string& key, const std::string& data);
std::string decode(const std::string& key, const std::string& data);

// Byte-for-byte copies between the two string types.
ustring string_to_u_string(const std::string& text);
std::string u_string_to_string(const ustring& text);

// ---------------------------------------------------------------------------------------------
// Login request, threads, time and ids
// ---------------------------------------------------------------------------------------------

// A new DeviceInfo, owned by the caller: deviceId = host name, deviceMac = MAC address as
// "%02X-%02X-%02X-%02X-%02X-%02X" (empty when unreadable), then "harddisk", "cpu",
// "cellphonenumber", "cellphoneimei". Null only when memory runs out.
::com::tazq::wyq::nembrix::model::DeviceInfo* create_allocated_device_info();

// The host name, cut to at most `max_chars` characters; empty when it cannot be read.
std::string get_host_name(std::size_t max_chars);

// The calling thread's kernel thread id (gettid).
long get_tid();
// Local time as "yyyymmddhhmmss.uuuuuu" (14 digits, a point, 6 digits).
std::string str_data_time();
// Microseconds since 1970-01-01 UTC by the system clock.
std::int64_t now_microseconds();
// The local time text of str_data_time() for a time given in microseconds since 1970.
std::string local_time_text(std::int64_t microseconds);
// A new playback task id: host name (at most 127 characters), "_", process id, "_",
// local time text, "_", suffix. Logs "taskid=%s" at debug level. Ids of one process never
// repeat, whichever threads make them: each time text is later than the last one handed out
// (the current time, or one microsecond after the last id's when the clock has not moved on).
std::string get_task_id(const std::string& suffix);

// ---------------------------------------------------------------------------------------------
// Routing of received market data
// ---------------------------------------------------------------------------------------------

// std::hash of the text: spreads securities over the handle threads; never stored or sent.
std::uint64_t get_hash_code(const std::string& text);

// ---------------------------------------------------------------------------------------------
// Byte order of the wire frame (big-endian): each converts the bytes at `bytes` in place
// between host order and network order.
// ---------------------------------------------------------------------------------------------

void convert_4bytes_to_big_endian(char* bytes);
void convert_4bytes_from_network_to_local(char* bytes);
void convert_2bytes_to_big_endian(char* bytes);
void convert_2bytes_from_network_to_local(char* bytes);

// ---------------------------------------------------------------------------------------------
// Not used by the library itself
// ---------------------------------------------------------------------------------------------

// Standard CRC-32 (reflected polynomial 0xEDB88320, start 0xFFFFFFFF, final complement).
std::uint32_t get_crc32(const char* buffer, unsigned int length);
// TCP_NODELAY on, non-blocking, SO_LINGER on with 0 s, SO_RCVBUF and SO_SNDBUF 262144 bytes;
// each failure prints its message on standard output and the next option is still tried.
void set_sock_stream_properties(int handle);
// The 32 lower-case hex digits of the MD5 digest of `text`.
std::string generate_md5(const std::string& text);

}  // namespace gateway
}  // namespace wyq
}  // namespace tazq
}  // namespace com

#endif  // WYQ_GATEWAY_BASE_UTILITIES_H
