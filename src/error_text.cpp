// Texts of the result codes, stored in GB18030 and handed to the application in UTF-8, and the
// iconv conversion between the two. Stateless: every call opens its own converter, so any thread
// may call in at any time.
#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base_define.h"
#include "error_text.h"
#include "log_define.h"

namespace com {
namespace tazq {
namespace wyq {
namespace gateway {

namespace {

// One row of the lookup table, pairing a result code with its static text. The table is searched
// front to back, so if a code appeared twice the first row would win.
struct ErrorText {
  int code;
  const char* gb_text;  // GB18030 bytes; the UTF-8 form is in the comment
};

// clang-format off
constexpr ErrorText kErrorTexts[] = {
    {CONNECT_TO_SERVER_FAILED,  // 连接服务器失败，网络不通
     "\xc1\xac\xbd\xd3\xb7\xfe\xce\xf1\xc6\xf7\xca\xa7\xb0\xdc\xa3\xac\xcd\xf8\xc2\xe7\xb2\xbb\xcd\xa8"},
    {SERVER_REJECT_LOGIN,  // 服务器拒绝登录
     "\xb7\xfe\xce\xf1\xc6\xf7\xbe\xdc\xbe\xf8\xb5\xc7\xc2\xbc"},
    {INVALID_MESSAGE_HANDLE,  // 无效的消息处理对象，需要在登录前设置
     "\xce\xde\xd0\xa7\xb5\xc4\xcf\xfb\xcf\xa2\xb4\xa6\xc0\xed\xb6\xd4\xcf\xf3\xa3\xac\xd0\xe8\xd2\xaa\xd4\xda\xb5\xc7\xc2\xbc\xc7\xb0\xc9\xe8\xd6\xc3"},
    {STREAM_SEND_ERROR,  // 链路故障，发送报文失败
     "\xc1\xb4\xc2\xb7\xb9\xca\xd5\xcf\xa3\xac\xb7\xa2\xcb\xcd\xb1\xa8\xce\xc4\xca\xa7\xb0\xdc"},
    {STREAM_RECV_ERROR,  // 链路故障，接收报文失败
     "\xc1\xb4\xc2\xb7\xb9\xca\xd5\xcf\xa3\xac\xbd\xd3\xca\xd5\xb1\xa8\xce\xc4\xca\xa7\xb0\xdc"},
    {LOGIN_WAIT_TIMEOUT,  // 登录超时
     "\xb5\xc7\xc2\xbc\xb3\xac\xca\xb1"},
    {INVALID_LOGIN_RESPONSE_MESSAGE,  // 无效的登录应答消息，内部错误
     "\xce\xde\xd0\xa7\xb5\xc4\xb5\xc7\xc2\xbc\xd3\xa6\xb4\xf0\xcf\xfb\xcf\xa2\xa3\xac\xc4\xda\xb2\xbf\xb4\xed\xce\xf3"},
    {LOGIN_ALL_SERVERS_FAILED,  // 所有服务器登录失败
     "\xcb\xf9\xd3\xd0\xb7\xfe\xce\xf1\xc6\xf7\xb5\xc7\xc2\xbc\xca\xa7\xb0\xdc"},
    {SERVICE_DISCOVERY_RESPONSE_INVALID,  // 无效的服务发现应答消息
     "\xce\xde\xd0\xa7\xb5\xc4\xb7\xfe\xce\xf1\xb7\xa2\xcf\xd6\xd3\xa6\xb4\xf0\xcf\xfb\xcf\xa2"},
    {SERVICE_DISCOVERY_RESPONSE_FAILURE,  // 服务发现应答结果为：失败
     "\xb7\xfe\xce\xf1\xb7\xa2\xcf\xd6\xd3\xa6\xb4\xf0\xbd\xe1\xb9\xfb\xce\xaa\xa3\xba\xca\xa7\xb0\xdc"},
    {VALID_SERVER_NOT_EXIST,  // 不存在可登录的服务器
     "\xb2\xbb\xb4\xe6\xd4\xda\xbf\xc9\xb5\xc7\xc2\xbc\xb5\xc4\xb7\xfe\xce\xf1\xc6\xf7"},
    {STREAM_INVALID,  // 链接无效，正在重连
     "\xc1\xb4\xbd\xd3\xce\xde\xd0\xa7\xa3\xac\xd5\xfd\xd4\xda\xd6\xd8\xc1\xac"},
    {SEND_WAIT_TIMEOUT_ERROR,  // 请求发送超时
     "\xc7\xeb\xc7\xf3\xb7\xa2\xcb\xcd\xb3\xac\xca\xb1"},
    {RECEIVE_WAIT_TIMEOUT_ERROR,  // 接收超时
     "\xbd\xd3\xca\xd5\xb3\xac\xca\xb1"},
    {INVALID_INPUT_PORT,  // 无效的输入端口号，输入检查时报告
     "\xce\xde\xd0\xa7\xb5\xc4\xca\xe4\xc8\xeb\xb6\xcb\xbf\xda\xba\xc5\xa3\xac\xca\xe4\xc8\xeb\xbc\xec\xb2\xe9\xca\xb1\xb1\xa8\xb8\xe6"},
    {INVALID_INPUT_USER,  // 无效的输入用户名，输入检查检测时报告
     "\xce\xde\xd0\xa7\xb5\xc4\xca\xe4\xc8\xeb\xd3\xc3\xbb\xa7\xc3\xfb\xa3\xac\xca\xe4\xc8\xeb\xbc\xec\xb2\xe9\xbc\xec\xb2\xe2\xca\xb1\xb1\xa8\xb8\xe6"},
    {INVALID_INPUT_IP,  // 无效的ip，输入检查检测时报告
     "\xce\xde\xd0\xa7\xb5\xc4ip\xa3\xac\xca\xe4\xc8\xeb\xbc\xec\xb2\xe9\xbc\xec\xb2\xe2\xca\xb1\xb1\xa8\xb8\xe6"},
    {START_MAINTAIN_THREAD_FAILED,  // 启动链接对象维护变成失败
     "\xc6\xf4\xb6\xaf\xc1\xb4\xbd\xd3\xb6\xd4\xcf\xf3\xce\xac\xbb\xa4\xb1\xe4\xb3\xc9\xca\xa7\xb0\xdc"},
    {START_HEARTBEAT_THREAD_FAILED,  // 启动心跳线程失败
     "\xc6\xf4\xb6\xaf\xd0\xc4\xcc\xf8\xcf\xdf\xb3\xcc\xca\xa7\xb0\xdc"},
    {START_MESSAGE_THREAD_FAILED,  // 启动消息处理线程失败
     "\xc6\xf4\xb6\xaf\xcf\xfb\xcf\xa2\xb4\xa6\xc0\xed\xcf\xdf\xb3\xcc\xca\xa7\xb0\xdc"},
    {START_HANDLE_THREAD_FAILED,  // 启动handle处理线程失败
     "\xc6\xf4\xb6\xafhandle\xb4\xa6\xc0\xed\xcf\xdf\xb3\xcc\xca\xa7\xb0\xdc"},
    {STOP_LOGIN_FOR_QUIT,  // 客户端退出，停止登录
     "\xbf\xcd\xbb\xa7\xb6\xcb\xcd\xcb\xb3\xf6\xa3\xac\xcd\xa3\xd6\xb9\xb5\xc7\xc2\xbc"},
    {ACQUIRE_QUIT_MUTEX_FAILED,  // 请求锁失败，内部错误
     "\xc7\xeb\xc7\xf3\xcb\xf8\xca\xa7\xb0\xdc\xa3\xac\xc4\xda\xb2\xbf\xb4\xed\xce\xf3"},
    {GET_MESSAGE_FROM_QUEUE_TIMEOUT,  // 获取消息超时
     "\xbb\xf1\xc8\xa1\xcf\xfb\xcf\xa2\xb3\xac\xca\xb1"},
    {SUBSCRIBE_RESPONSE_REJECT,  // 订阅应答结果为拒绝
     "\xb6\xa9\xd4\xc4\xd3\xa6\xb4\xf0\xbd\xe1\xb9\xfb\xce\xaa\xbe\xdc\xbe\xf8"},
    {SUBSCRIBE_RESPONSE_HEADER_ID_NOT_EQUAL,  // 订阅应答消息头不一致，错位的订阅应答，丢弃
     "\xb6\xa9\xd4\xc4\xd3\xa6\xb4\xf0\xcf\xfb\xcf\xa2\xcd\xb7\xb2\xbb\xd2\xbb\xd6\xc2\xa3\xac\xb4\xed\xce\xbb\xb5\xc4\xb6\xa9\xd4\xc4\xd3\xa6\xb4\xf0\xa3\xac\xb6\xaa\xc6\xfa"},
    {INVALID_EWYQ_MESSAGE_TYPE,  // 无效的EWYQ消息类型
     "\xce\xde\xd0\xa7\xb5\xc4" "EWYQ\xcf\xfb\xcf\xa2\xc0\xe0\xd0\xcd"},
    {INVALID_PACKAGE_SIZE,  // 无效的包长度
     "\xce\xde\xd0\xa7\xb5\xc4\xb0\xfc\xb3\xa4\xb6\xc8"},
    {NULL_MESSAGE_POINTER,  // 消息指针为NULL，内部异常
     "\xcf\xfb\xcf\xa2\xd6\xb8\xd5\xeb\xce\xaaNULL\xa3\xac\xc4\xda\xb2\xbf\xd2\xec\xb3\xa3"},
    {INVALID_NEMBRIX_MESSAGE_HEADER,  // 无效的消息头
     "\xce\xde\xd0\xa7\xb5\xc4\xcf\xfb\xcf\xa2\xcd\xb7"},
    {INVALID_NEMBRIX_MESSAGE_BODY,  // 无效的消息体 
     "\xce\xde\xd0\xa7\xb5\xc4\xcf\xfb\xcf\xa2\xcc\xe5 "},
    {SERIALIZE_MESSAGE_HEADER_TO_ARRAY_FAILED,  // 序列化消息头失败
     "\xd0\xf2\xc1\xd0\xbb\xaf\xcf\xfb\xcf\xa2\xcd\xb7\xca\xa7\xb0\xdc"},
    {SERIALIZE_MESSAGE_BODY_TO_ARRAY_FAILED,  // 序列化消息体失败
     "\xd0\xf2\xc1\xd0\xbb\xaf\xcf\xfb\xcf\xa2\xcc\xe5\xca\xa7\xb0\xdc"},
    {PARSE_MESSAGE_HEADER_FROM_ARRAY_FAILED,  // 从数组中解析消息头失败
     "\xb4\xd3\xca\xfd\xd7\xe9\xd6\xd0\xbd\xe2\xce\xf6\xcf\xfb\xcf\xa2\xcd\xb7\xca\xa7\xb0\xdc"},
    {PARSE_MESSAGE_BODY_FROM_ARRAY_FAILED,  // 从数组中解析消息体失败
     "\xb4\xd3\xca\xfd\xd7\xe9\xd6\xd0\xbd\xe2\xce\xf6\xcf\xfb\xcf\xa2\xcc\xe5\xca\xa7\xb0\xdc"},
    {INVALID_NEMBRIX_MESSAGE_BUF,  // 无效的消息缓冲
     "\xce\xde\xd0\xa7\xb5\xc4\xcf\xfb\xcf\xa2\xbb\xba\xb3\xe5"},
    {OUT_OF_MEMORY,  // 内存不足
     "\xc4\xda\xb4\xe6\xb2\xbb\xd7\xe3"},
    {INVALID_SUBSCRIBE_INPUT,  // 无效的订阅输入
     "\xce\xde\xd0\xa7\xb5\xc4\xb6\xa9\xd4\xc4\xca\xe4\xc8\xeb"},
    {SUBSCRIBE_FAILED,  // 订阅失败
     "\xb6\xa9\xd4\xc4\xca\xa7\xb0\xdc"},
    {CLIENT_IS_ALREADY_LOGIN,  // 已登录不能重复登录
     "\xd2\xd1\xb5\xc7\xc2\xbc\xb2\xbb\xc4\xdc\xd6\xd8\xb8\xb4\xb5\xc7\xc2\xbc"},
    {WAIT_SUBSCRIBE_RESPONSE_TIMEOUT,  // 等待订阅应答超时
     "\xb5\xc8\xb4\xfd\xb6\xa9\xd4\xc4\xd3\xa6\xb4\xf0\xb3\xac\xca\xb1"},
    {INVALID_MDQUERY_RESPONSE_MESSAGE,  // 无效的查询应答消息
     "\xce\xde\xd0\xa7\xb5\xc4\xb2\xe9\xd1\xaf\xd3\xa6\xb4\xf0\xcf\xfb\xcf\xa2"},
    {WAIT_PLAYBACK_RESPONSE_TIMEOUT,  // 等待回放应答超时
     "\xb5\xc8\xb4\xfd\xbb\xd8\xb7\xc5\xd3\xa6\xb4\xf0\xb3\xac\xca\xb1"},
    {WAIT_MDQUERY_RESPONSE_TIMEOUT,  // 等待查询应答失败
     "\xb5\xc8\xb4\xfd\xb2\xe9\xd1\xaf\xd3\xa6\xb4\xf0\xca\xa7\xb0\xdc"},
    {PLAYBACK_RESPONSE_REJECT,  // 回放应答结果为：拒绝
     "\xbb\xd8\xb7\xc5\xd3\xa6\xb4\xf0\xbd\xe1\xb9\xfb\xce\xaa\xa3\xba\xbe\xdc\xbe\xf8"},
    {MDQUERY_RESPONSE_ERROR,  // 查询应答错误
     "\xb2\xe9\xd1\xaf\xd3\xa6\xb4\xf0\xb4\xed\xce\xf3"},
    {MDQUERY_RESPONSE_FAILURE,  // 查询结果为失败
     "\xb2\xe9\xd1\xaf\xbd\xe1\xb9\xfb\xce\xaa\xca\xa7\xb0\xdc"},
    {ACQUIRE_SUBSCRIBE_MUTEX_FAILED,  // 请求订阅锁失败，内部错误
     "\xc7\xeb\xc7\xf3\xb6\xa9\xd4\xc4\xcb\xf8\xca\xa7\xb0\xdc\xa3\xac\xc4\xda\xb2\xbf\xb4\xed\xce\xf3"},
    {INVALID_SUBSCRIBE_MESSAGE_BODY,  // 订阅消息体无效
     "\xb6\xa9\xd4\xc4\xcf\xfb\xcf\xa2\xcc\xe5\xce\xde\xd0\xa7"},
    {INIT_SSL_CONTEXT_FAILED,  // 初始化SSL环境错误
     "\xb3\xf5\xca\xbc\xbb\xafSSL\xbb\xb7\xbe\xb3\xb4\xed\xce\xf3"},
    {SSL_VERIFY_PRIVATE_KEY_FAILED,  // SSL验证key失败
     "SSL\xd1\xe9\xd6\xa4key\xca\xa7\xb0\xdc"},
    {PLAYBACK_CONTROL_RESPONSE_REJECT,  // 回放控制应答结果为：拒绝
     "\xbb\xd8\xb7\xc5\xbf\xd8\xd6\xc6\xd3\xa6\xb4\xf0\xbd\xe1\xb9\xfb\xce\xaa\xa3\xba\xbe\xdc\xbe\xf8"},
    {QUERY_RESPONSE_CITATION_REJECT,  // 选择回调函数处理查询回复，却使用引用返回回复
     "\xd1\xa1\xd4\xf1\xbb\xd8\xb5\xf7\xba\xaf\xca\xfd\xb4\xa6\xc0\xed\xb2\xe9\xd1\xaf\xbb\xd8\xb8\xb4\xa3\xac\xc8\xb4\xca\xb9\xd3\xc3\xd2\xfd\xd3\xc3\xb7\xb5\xbb\xd8\xbb\xd8\xb8\xb4"},
    {QUERY_RESPONSE_CALLBACK_REJECT,  // 未选择回调函数处理查询回复，却未使用应用返回回复
     "\xce\xb4\xd1\xa1\xd4\xf1\xbb\xd8\xb5\xf7\xba\xaf\xca\xfd\xb4\xa6\xc0\xed\xb2\xe9\xd1\xaf\xbb\xd8\xb8\xb4\xa3\xac\xc8\xb4\xce\xb4\xca\xb9\xd3\xc3\xd3\xa6\xd3\xc3\xb7\xb5\xbb\xd8\xbb\xd8\xb8\xb4"},
    {UNKNOWN_PROPERTY_NAME,  // 未知的参数名
     "\xce\xb4\xd6\xaa\xb5\xc4\xb2\xce\xca\xfd\xc3\xfb"},
};
// clang-format on

// 未知错误类型
constexpr char kUnknownErrorText[] = "\xce\xb4\xd6\xaa\xb4\xed\xce\xf3\xc0\xe0\xd0\xcd";

// Largest converted text, its terminating NUL included.
constexpr std::size_t kConvertOutputSize = 1024;

// Closes an iconv descriptor when it goes out of scope.
class IconvHandle {
 public:
  // Opens the converter on construction. iconv_open reports failure as (iconv_t)-1, which valid()
  // tests, so callers must check valid() before using get().
  IconvHandle(const char* to, const char* from) : cd_(::iconv_open(to, from)) {}
  // Only a descriptor that actually opened is closed. A failed one is never passed to iconv_close.
  ~IconvHandle() {
    if (valid()) ::iconv_close(cd_);
  }
  // Copying is deleted so that exactly one object owns, and closes, each descriptor.
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;
  bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

}  // namespace

// Scans kErrorTexts in order. A code missing from the table yields kUnknownErrorText, never null,
// so callers always get a NUL-terminated string that lives as long as the program.
const char* get_error_code_gb_text(int code) {
  for (const ErrorText& entry : kErrorTexts) {
    if (entry.code == code) return entry.gb_text;
  }
  return kUnknownErrorText;
}

// Looks up the stored text and converts it to UTF-8. If the conversion fails, the caller gets an
// empty string, not the unconverted bytes.
std::string get_error_code_value(int code) {
  return get_proper_string_from_gb(get_error_code_gb_text(code));
}

// Converts the whole text in one iconv call into a fixed buffer of kConvertOutputSize bytes. It
// returns an empty string on empty input, a null encoding name, allocation failure, a converter
// that cannot be opened, or any iconv failure. That includes output that does not fit: an input
// whose converted form plus its NUL exceeds 1024 bytes gives no partial result.
std::string convert_code(const std::string& text, const char* from, const char* to) {
  if (text.empty()) {
    debug_print("invalid string ,size = 0");
    return std::string();
  }
  if (from == nullptr || to == nullptr) {
    debug_print("iconv_open failed!");
    return std::string();
  }
  // The input with its terminating NUL, converted in one call.
  std::vector<char> input;
  // Filled with NULs and sized once, so iconv writes into a buffer of known length and out_left
  // starts at 1024.
  std::vector<char> output;
  try {
    // reserve, assign, push_back and the output assign may each throw bad_alloc. Doing them all
    // inside the try turns that into the empty result.
    input.reserve(text.size() + 1);
    input.assign(text.begin(), text.end());
    // The terminating NUL is converted along with the text, so the output carries its own
    // terminator. For example, "ab" becomes a 3-byte input and in_left starts at 3.
    input.push_back('\0');
    output.assign(kConvertOutputSize, '\0');
  } catch (const std::bad_alloc&) {
    debug_print("out of memory");
    return std::string();
  }

  // A converter is opened for every call, after the buffers exist. No descriptor is shared between
  // threads, and an allocation failure never leaves one open.
  IconvHandle converter(to, from);
  if (!converter.valid()) {
    debug_print("iconv_open failed!");
    return std::string();
  }
  char* in_ptr = input.data();
  std::size_t in_left = input.size();
  char* out_ptr = output.data();
  std::size_t out_left = output.size();
  // iconv advances both pointers and lowers both counts as it goes. A return of (size_t)-1 means
  // conversion stopped on an invalid or incomplete sequence or a full output buffer, and
  // everything written so far is discarded.
  if (::iconv(converter.get(), &in_ptr, &in_left, &out_ptr, &out_left) ==
      static_cast<std::size_t>(-1)) {
    debug_print("iconv failed!");
    return std::string();
  }
  // The result is cut at the first NUL in the output. An input with a NUL inside it is therefore
  // truncated at that point, and the converted terminator ends the normal case.
  return std::string(output.data());
}

// Decodes the input as gb18030 and encodes it as utf-8, with the same empty-on-failure results as
// convert_code.
std::string gb2312_to_utf8(const std::string& text) {
  return convert_code(text, "gb18030", "utf-8");
}

// The reverse direction: utf-8 in, gb18030 out. A text that is not valid UTF-8 makes iconv fail
// and yields an empty string.
std::string utf8_to_gb2312(const std::string& text) {
  return convert_code(text, "utf-8", "gb18030");
}

// Treats its input as gb18030 and returns UTF-8. get_error_code_value relies on this to hand table
// texts to the application.
std::string get_proper_string_from_gb(const std::string& text) {
  return gb2312_to_utf8(text);
}

// Returns the input unchanged, without checking that it is valid UTF-8.
std::string get_proper_string_from_utf8(const std::string& text) {
  return text;
}

}  // namespace gateway
}  // namespace wyq
}  // namespace tazq
}  // namespace com
