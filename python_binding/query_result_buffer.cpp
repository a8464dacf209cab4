// The forms of the synchronous query's result buffer. Entered by the synchronous query under
// its lock, and by python_fini_env.
#include "query_result_buffer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "log_define.h"

namespace gw = com::tazq::wyq::gateway;

namespace python_binding {

namespace {

constexpr char kTooLarge[] = "9999999999";
constexpr char kFailed[] = "9999999998";
// Largest and smallest values an 8-character field holds whole.
constexpr long long kField8Max = 99999999;
constexpr long long kField8Min = -9999999;

}  // namespace

bool QueryResultBuffer::Prepare(int size) {
  if (size < kMessageOffset + 1) return false;
  if (!data_ || size_ < size) {
    data_.reset();
    size_ = 0;
    data_.reset(new (std::nothrow) char[static_cast<std::size_t>(size)]);
    if (!data_) return false;
    size_ = size;
  }
  std::memset(data_.get(), 0, static_cast<std::size_t>(size_));
  return true;
}

void QueryResultBuffer::WriteNumber(int offset, int width, long long value) {
  char digits[32];
  const int length = std::snprintf(digits, sizeof(digits), "%*lld", width, value);
  std::memcpy(data_.get() + offset, digits, static_cast<std::size_t>(std::min(length, width)));
}

bool QueryResultBuffer::SuccessWriter::Append(const char* bytes, std::size_t length) {
  if (too_large_) return false;
  char* const data = buffer_->data_.get();
  if (data == nullptr) return true;
  // The text, after the leading number, with its zero byte before the buffer's end.
  const std::size_t room = static_cast<std::size_t>(buffer_->size_) - min_synchronous_data_len - 1;
  if (length > room - length_) {
    std::memset(data + min_synchronous_data_len, 0, length_);  // the rest of the form is zero
    buffer_->WriteTooLarge();
    too_large_ = true;
    return false;
  }
  std::memcpy(data + min_synchronous_data_len + length_, bytes, length);
  length_ += length;
  return true;
}

void QueryResultBuffer::SuccessWriter::Finish() {
  if (too_large_ || !buffer_->data_) return;
  const long long total = static_cast<long long>(length_) + min_synchronous_data_len;
  buffer_->WriteNumber(0, min_synchronous_data_len, total);
  buffer_->data_[total] = '\0';
}

void QueryResultBuffer::WriteSuccess(const std::string& json) {
  SuccessWriter writer(this);
  if (writer.Append(json.data(), json.size())) writer.Finish();
}

void QueryResultBuffer::WriteTooLarge() {
  if (!data_) return;
  std::memcpy(data_.get(), kTooLarge, min_synchronous_data_len);
}

void QueryResultBuffer::WriteFailure(bool has_failed_response, int code,
                                     const std::string& message) {
  if (!data_) return;
  std::memcpy(data_.get(), kFailed, min_synchronous_data_len);
  if (!has_failed_response) return;
  const long long written_code = std::clamp<long long>(code, kField8Min, kField8Max);
  if (written_code != code) {
    gw::error_print("query error code %d does not fit its field, written as %lld", code,
                    written_code);
  }
  WriteNumber(min_synchronous_data_len, error_code_len, written_code);
  // The message and its zero byte end at the buffer's last byte at the latest.
  const std::size_t room = static_cast<std::size_t>(size_ - kMessageOffset - 1);
  const std::size_t length = std::min({message.size(), room, static_cast<std::size_t>(kField8Max)});
  WriteNumber(min_synchronous_data_len + error_code_len, error_msg_data_len,
              static_cast<long long>(length));
  std::memcpy(data_.get() + kMessageOffset, message.data(), length);
  data_[kMessageOffset + static_cast<long long>(length)] = '\0';
}

void QueryResultBuffer::Release() {
  const std::lock_guard<std::mutex> hold(mutex_);
  data_.reset();
  size_ = 0;
}

}  // namespace python_binding
