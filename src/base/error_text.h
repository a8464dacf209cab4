// Stored texts of the result codes (GB18030 bytes); get_error_code_value() in base_define.h turns
// them into UTF-8. Read-only data; any thread.
#ifndef WYQ_GATEWAY_ERROR_TEXT_H
#define WYQ_GATEWAY_ERROR_TEXT_H

namespace com {
namespace tazq {
namespace wyq {
namespace gateway {

// The GB18030 text stored for `code`, or the text for an unknown code; never null.
const char* get_error_code_gb_text(int code);

}  // namespace gateway
}  // namespace wyq
}  // namespace tazq
}  // namespace com

#endif  // WYQ_GATEWAY_ERROR_TEXT_H
