// Expansion of compressed market-data batches: one LZ4 block decoded into exactly
// originalLength bytes and the received message re-issued: a pushed batch's list is walked
// (not parsed) into one unparsed record message per record (BatchRecordMessage); a playback
// payload or query reply is parsed into one message with the plain list. Pure functions over bytes
// and messages, no threads; the decompression thread calls them, the tests and benchmarks too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "MarketData.pb.h"
#include "pipeline/pushed_record.h"
#include "pipeline/receive_backlog.h"
#include "wire/nembrix_message.h"

namespace com::tazq::wyq::gateway {

using ::com::tazq::wyq::nembrix::model::MarketDataList;
using ::com::tazq::wyq::nembrix::model::MarketDataStream;

// Largest originalLength accepted. The field comes from the peer and sizes an allocation; a
// whole frame is at most 32 MiB and real batches expand a few times, so 256 MiB is ample.
constexpr std::int64_t kMaxOriginalLength = std::int64_t{256} * 1024 * 1024;
// LZ4 writes at most 255 bytes of output per byte of block (a match length byte of 255), plus
// a few bytes for the first token: a larger originalLength cannot come from the block.
constexpr std::int64_t kLz4MaxExpansion = 255;
constexpr std::int64_t kLz4ExpansionSlack = 64;

// How the expansion of one stream ended.
enum class ExpandResult {
  kOk,
  kEmptyCompressedData,  // "invalid compressed marketdatastream!"
  kBadOriginalLength,    // "invalid original length of compressed datastream!"
  kDecodeFailed,         // "decompressed push market data failed!"
  kOutOfMemory,          // "out of memory! ..." then "decompressed push market data failed!"
  kParseFailed,          // "decompressed market data list parse failed!"
};

// The length of the LZ4 block at the start of `block` that decodes to exactly
// `original_length` bytes, read with the rules of LZ4's own decoder given the output size (the
// block ends where a literal run ends exactly at original_length); -1 when the bytes end
// first, a sequence needs more output room, or an offset points before the output start.
// Reads no byte outside `block`; writes nothing.
std::int64_t Lz4BlockLength(std::string_view block, std::int64_t original_length);

// Decodes the LZ4 block at the start of `compressed` into `out`, resized to original_length
// (its capacity is reused). Succeeds only when the block yields exactly original_length bytes;
// bytes after the end of the block are ignored. Reads nothing outside `compressed`, writes
// nothing beyond original_length. kOk, kBadOriginalLength (above kMaxOriginalLength or not
// above 0), kDecodeFailed or kOutOfMemory; logs nothing.
ExpandResult DecodeLz4Block(std::string_view compressed, std::int64_t original_length,
                            std::string* out);

// The checks and steps of a compressed stream in order: data not empty, originalLength above 0
// (and within the limits above), the block decoded into `buffer`, the bytes parsed into `list`
// (which may live on an arena). Logs the failed step's line; `list` is unspecified on failure.
ExpandResult ExpandMarketDataStream(const MarketDataStream& stream, std::string* buffer,
                                    MarketDataList* list);

// Writes the line(s) of a failed step; nothing for kOk.
void LogExpandFailure(ExpandResult result);
// "PUSH_MARKET_DATA_STREAM dataList is empty!", "PLAYBACK_PAYLOAD dataList is empty!" or
// "MD_QUERY_RESPONSE dataList is empty!" for those body types; null for any other.
const char* CarrierFailureLine(int body_type);

// True when the message carries a compressed stream to expand: a PUSH_MARKET_DATA_STREAM with
// pushMarketDataStream, a PLAYBACK_PAYLOAD with playbackPayload.marketDataStream or an
// MD_QUERY_RESPONSE with mdQueryResponse.marketDataStream, the stream's isCompressed true.
bool NeedsExpansion(const NembrixMessage& message);

// Where the record messages of a pushed batch go when they are not all to be issued at once:
// `issue` takes them a portion of at most `portion` records at a time, in order (it may wait
// meanwhile, and leaves the vector empty).
struct RecordPortions {
  std::size_t portion = kMaxBatchPortion;
  std::function<void(std::vector<std::unique_ptr<NembrixMessage>>*)> issue;
};

// Expands `received` (NeedsExpansion true) and appends the re-issued messages to `out`, in
// order. A pushed batch is decoded into a buffer of its own and walked (WalkMarketDataList):
// it gives one BatchRecordMessage per record (none for an empty list), sharing the batch's
// bytes, one copy of the received header and the received interactionId; a record is parsed
// only where it is handled. With `portions`, a pushed batch's messages go to portions->issue
// instead of `out`, and a batch of more records than a portion is walked and issued a portion
// at a time (after the whole list was checked), so that its memory for walked records and
// issued messages stays at one portion. A playback payload or query reply gives one message of its
// type with a plain stream, with a copy of the received header, the received interactionId and its
// total length set. On failure (a pushed list broken anywhere included) logs the step's line
// and the carrier line, appends nothing and returns false. `buffer` is a decode buffer the
// caller reuses for replies. `received` is not changed. The record messages issued together
// share one RecordBlock: each is freed where it finishes, on any thread.
bool ExpandMessage(const NembrixMessage& received, std::string* buffer,
                   std::vector<std::unique_ptr<NembrixMessage>>* out,
                   const RecordPortions* portions = nullptr);

}  // namespace com::tazq::wyq::gateway
