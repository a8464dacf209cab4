// The forms of the synchronous query's result buffer: success, too large, failure, and the
// fixed-width numbers that must keep every digit. Test thread only.
#include "query_result_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using python_binding::QueryResultBuffer;

// Copies the half-open range [from, to) of the buffer into a string, so padding spaces and zero
// bytes compare exactly; data() must be non-null and `to` must stay within the prepared size.
std::string Bytes(const QueryResultBuffer& buffer, int from, int to) {
  return std::string(buffer.data() + from, buffer.data() + to);
}

TEST(QueryResultBufferTest, RefusesABufferTooSmallForTheFailureHeader) {
  QueryResultBuffer buffer;
  // 26 bytes are refused and 27 accepted: the failure form's header takes 26 bytes (a 10-byte
  // mark, an 8-byte code, an 8-byte length, as the failure tests below show), and one more byte
  // holds the closing zero byte. A refused Prepare leaves data() null.
  EXPECT_FALSE(buffer.Prepare(26));
  EXPECT_EQ(nullptr, buffer.data());
  EXPECT_TRUE(buffer.Prepare(27));
}

TEST(QueryResultBufferTest, SuccessFormHoldsTotalLengthTextAndZeroByte) {
  QueryResultBuffer buffer;
  ASSERT_TRUE(buffer.Prepare(64));
  buffer.WriteSuccess("[]");
  // The first ten bytes hold the total length, right-aligned: 10 header bytes + 2 text bytes = 12.
  // The zero byte follows the text at index 12.
  EXPECT_EQ("        12[]", Bytes(buffer, 0, 12));
  EXPECT_EQ('\0', buffer.data()[12]);
}

TEST(QueryResultBufferTest, TextThatJustFitsEndsInTheLastByte) {
  struct Case {
    const char* name;
    int text_length;
    std::string head;
  } cases[] = {
      {"fits: zero byte in the last byte", 100 - 11, "        99"},
      {"one byte longer: too large", 100 - 10, "9999999999"},
  };
  // With 100 bytes, 89 text bytes give 10 + 89 = 99, which puts the zero byte in index 99, the
  // last byte. 90 text bytes would need 101 bytes, so the head becomes the ten-nines mark and the
  // byte at 99 is still zero.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueryResultBuffer buffer;
    ASSERT_TRUE(buffer.Prepare(100));
    buffer.WriteSuccess(std::string(static_cast<std::size_t>(c.text_length), 'x'));
    EXPECT_EQ(c.head, Bytes(buffer, 0, 10));
    EXPECT_EQ('\0', buffer.data()[99]);
  }
}

TEST(QueryResultBufferTest, PrepareClearsTheLastResultAndGrowsOnly) {
  QueryResultBuffer buffer;
  ASSERT_TRUE(buffer.Prepare(64));
  buffer.WriteSuccess("[\"a\"]");
  // A smaller request keeps the 64-byte allocation but zero-fills all of it, so no byte of the
  // earlier answer survives; only a larger request (128) grows the buffer.
  ASSERT_TRUE(buffer.Prepare(32));  // smaller: the buffer is kept, only cleared
  EXPECT_EQ(64, buffer.size());
  EXPECT_EQ(std::string(64, '\0'), Bytes(buffer, 0, 64));
  ASSERT_TRUE(buffer.Prepare(128));
  EXPECT_EQ(128, buffer.size());
}

TEST(QueryResultBufferTest, FailureFormCarriesCodeLengthAndMessage) {
  QueryResultBuffer buffer;
  ASSERT_TRUE(buffer.Prepare(64));
  buffer.WriteFailure(true, 5, "bad");
  // The mark is followed by the code (5) and the message length (3), each right-aligned in 8
  // bytes, then the message. The zero byte at 29 ends it.
  EXPECT_EQ("9999999998       5       3bad", Bytes(buffer, 0, 29));
  EXPECT_EQ('\0', buffer.data()[29]);
}

TEST(QueryResultBufferTest, FailureWithoutFailedResponseWritesOnlyTheMark) {
  QueryResultBuffer buffer;
  ASSERT_TRUE(buffer.Prepare(64));
  // With the first argument false, the code and message are not written. Every byte after the mark
  // keeps the zero that Prepare wrote.
  buffer.WriteFailure(false, 5, "ignored");
  EXPECT_EQ("9999999998", Bytes(buffer, 0, 10));
  EXPECT_EQ(std::string(54, '\0'), Bytes(buffer, 10, 64));
}

TEST(QueryResultBufferTest, CutMessageCarriesTheCutLength) {
  QueryResultBuffer buffer;
  ASSERT_TRUE(buffer.Prepare(40));  // room for 40 - 26 - 1 = 13 message bytes
  buffer.WriteFailure(true, -7, std::string(50, 'm'));
  // A 50-byte message is cut to the 13 bytes that fit. The length field holds 13, the cut length,
  // not 50, and the negative code keeps its sign inside the 8-byte field.
  EXPECT_EQ("      -7      13", Bytes(buffer, 10, 26));
  EXPECT_EQ(std::string(13, 'm'), Bytes(buffer, 26, 39));
  EXPECT_EQ('\0', buffer.data()[39]);
}

TEST(QueryResultBufferTest, NumbersThatFillTheirFieldKeepEveryDigit) {
  QueryResultBuffer buffer;
  const int message_length = 12345678;  // eight digits: the whole length field
  ASSERT_TRUE(buffer.Prepare(message_length + 27));
  // A code and a length of eight digits each fill their field with no space left between them.
  // This gives 16 digits side by side at bytes 10 to 25.
  buffer.WriteFailure(true, 87654321, std::string(message_length, 'm'));
  EXPECT_EQ("8765432112345678", Bytes(buffer, 10, 26));

  ASSERT_TRUE(buffer.Prepare(message_length + 27));
  buffer.WriteSuccess(std::string(1234567, 'x'));
  // The success head counts its own 10 bytes: 1234567 + 10 = 1234577, right-aligned in ten bytes.
  EXPECT_EQ("   1234577", Bytes(buffer, 0, 10));
}

TEST(QueryResultBufferTest, CodeTooWideForItsFieldIsWrittenAsTheNearestThatFits) {
  struct Case {
    int code;
    const char* field;
  } cases[] = {{-2147483647 - 1, "-9999999"}, {2147483647, "99999999"}, {-9999999, "-9999999"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    QueryResultBuffer buffer;
    ASSERT_TRUE(buffer.Prepare(64));
    // Codes wider than 8 characters are clamped. The most negative int becomes -9999999 (a sign
    // and 7 digits), the largest int becomes 99999999, and -9999999 fits as it is. The length
    // field and message after the code stay in place.
    buffer.WriteFailure(true, c.code, "x");
    EXPECT_EQ(c.field, Bytes(buffer, 10, 18));
    EXPECT_EQ("       1x", Bytes(buffer, 18, 27));
  }
}

}  // namespace
