// The result buffer of the synchronous financial-information query: one per process, made by
// the first query, made anew when the configured size grew, freed by python_fini_env. Layout
// (numbers are decimal ASCII, right-aligned with blanks, without a zero byte of their own):
//   success:   [0,10) total = text length + 10, [10,total) the JSON text, then a zero byte;
//   too large: [0,10) "9999999999", the rest zero;
//   failure:   [0,10) "9999999998", [10,18) error code, [18,26) message length,
//              [26,26+length) message, then a zero byte (code, length and message only when
//              a response reported the failure).
// No lock of its own: the synchronous query's lock serialises its users.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace python_binding {

class QueryResultBuffer {
 public:
  static constexpr int min_synchronous_data_len = 10;  // width of the leading number
  static constexpr int error_code_len = 8;             // width of the failure's code
  static constexpr int error_msg_data_len = 8;         // width of the failure's message length
  static constexpr int kMessageOffset =
      min_synchronous_data_len + error_code_len + error_msg_data_len;

  // Makes the buffer when there is none or it is smaller than `size`, then fills it with zero
  // bytes. False (and no buffer) when `size` is below 27 bytes or memory runs out.
  bool Prepare(int size);
  // The success form, or the too-large form when the text and its zero byte do not fit.
  void WriteSuccess(const std::string& json);
  // The too-large form: the text is lost.
  void WriteTooLarge();
  // The failure form; `code` and `message` are written when `has_failed_response`. A message
  // too long for the buffer or for its 8-digit length field is cut, and the length written is
  // the cut length. A code that does not fit 8 characters is written as the nearest value that
  // does, with an error line carrying the real code.
  void WriteFailure(bool has_failed_response, int code, const std::string& message);
  void Release();

  char* data() const { return data_.get(); }
  int size() const { return size_; }

 private:
  // Writes `value` right-aligned into `width` characters at `offset`, all its digits.
  void WriteNumber(int offset, int width, long long value);

  std::unique_ptr<char[]> data_;
  int size_ = 0;
};

}  // namespace python_binding
