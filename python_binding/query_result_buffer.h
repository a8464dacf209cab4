// The result buffer of the synchronous financial-information query: one per process, made by
// the first query, made anew when the configured size grew, freed by python_fini_env. Layout
// (numbers are decimal ASCII, right-aligned with blanks, without a zero byte of their own):
//   success:   [0,10) total = text length + 10, [10,total) the JSON text, then a zero byte;
//   too large: [0,10) "9999999999", the rest zero;
//   failure:   [0,10) "9999999998", [10,18) error code, [18,26) message length,
//              [26,26+length) message, then a zero byte (code, length and message only when
//              a response reported the failure).
// The synchronous query's lock serialises its writers; the buffer's own lock (Hold) keeps its
// memory while one writes, against a release by python_fini_env.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace python_binding {

class QueryResultBuffer {
 public:
  static constexpr int min_synchronous_data_len = 10;  // width of the leading number
  static constexpr int error_code_len = 8;             // width of the failure's code
  static constexpr int error_msg_data_len = 8;         // width of the failure's message length
  static constexpr int kMessageOffset =
      min_synchronous_data_len + error_code_len + error_msg_data_len;

  // The success form written piece by piece straight into the buffer: the pieces of the text in
  // order (Append), then Finish. Once the text and its zero byte no longer fit, the buffer holds
  // the too-large form and Append answers false; nothing more is written.
  class SuccessWriter {
   public:
    explicit SuccessWriter(QueryResultBuffer* buffer) : buffer_(buffer) {}
    bool Append(const char* bytes, std::size_t length);
    // Writes the length and the zero byte after the text (when it fitted).
    void Finish();
    // The text's length so far.
    std::size_t length() const { return length_; }

   private:
    QueryResultBuffer* buffer_;
    std::size_t length_ = 0;
    bool too_large_ = false;
  };

  // Held by a writer from Prepare to its last byte, and by Release: memory being written is
  // never freed under it.
  std::unique_lock<std::mutex> Hold() { return std::unique_lock<std::mutex>(mutex_); }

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
  // Frees the buffer, waiting for a writer that holds it.
  void Release();

  char* data() const { return data_.get(); }
  int size() const { return size_; }

 private:
  // Writes `value` right-aligned into `width` characters at `offset`, all its digits.
  void WriteNumber(int offset, int width, long long value);

  std::mutex mutex_;
  std::unique_ptr<char[]> data_;
  int size_ = 0;
};

}  // namespace python_binding
