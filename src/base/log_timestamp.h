// Time stamp of a log line in the form "Www Mmm dd yyyy hh:mm:ss.uuuuuu" (local time, C-locale
// English names, day padded with a blank as ctime pads it). Any thread.
#ifndef WYQ_GATEWAY_LOG_TIMESTAMP_H
#define WYQ_GATEWAY_LOG_TIMESTAMP_H

#include <cstddef>
#include <ctime>

namespace com {
namespace tazq {
namespace wyq {
namespace gateway {

// Size of the buffer a time stamp is written into (34 characters and the NUL fit).
constexpr std::size_t LOG_TIMESTAMP_BUF_LEN = 35;

// Writes the stamp for broken-down time `tm` and `usec` microseconds into `buf` (NUL-terminated,
// cut to `len`). Returns `buf`.
char* format_log_timestamp(const std::tm& tm, long usec, char* buf, std::size_t len);
// Writes the stamp of the current local time into `buf` (converted under the library's time
// lock, so a child made by fork() meanwhile finds the conversion free). Returns `buf`.
char* current_log_timestamp(char* buf, std::size_t len);

}  // namespace gateway
}  // namespace wyq
}  // namespace tazq
}  // namespace com

#endif  // WYQ_GATEWAY_LOG_TIMESTAMP_H
