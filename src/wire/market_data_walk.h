// A walk over the wire format of a serialized MarketDataList that checks its structure and
// finds each record's bytes and routing key without parsing any record. A pure function over
// a byte span; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace com::tazq::wyq::gateway {

// One record of a walked list.
struct WalkedRecord {
  std::uint32_t offset = 0;  // of the record's serialized MarketData in the list
  std::uint32_t length = 0;
  std::int64_t channel = 0;  // MessageChannelNumber; 0 when absent
  std::int32_t kind = 0;     // marketDataType as the parse reads it; 0 when absent
  // TAZQSecurityID of the record its kind names (for MD_TICK the first of the snapshot
  // records present), a view into the list; empty when there is none. The same text
  // get_tazq_security_id gives for the parsed record.
  std::string_view security_id;
};

// Walks `list`, a serialized MarketDataList: checks every tag, varint and length of the whole
// list, nested messages of the schema included (what makes a parse fail structurally), then
// fills `records` with its records in list order. Returns false and leaves `records` empty
// when any part is broken, so that nothing of a broken list is issued. Text fields are not
// checked for UTF-8 here; a record's own parse does that.
bool WalkMarketDataList(std::string_view list, std::vector<WalkedRecord>* records);

// The same walk over a part of `list`: from byte *position (0, or where an earlier call
// stopped) until `max_records` records were found (at least 1) or the list ends. `records` gets
// the part's records (offsets from the start of `list`), *position the byte after the part
// (list.size() at the end). False, with `records` emptied and *position unchanged, when the
// part is broken. A list walked part by part is checked exactly as WalkMarketDataList checks
// it, and its memory for records stays at one part.
bool WalkMarketDataListPart(std::string_view list, std::size_t* position, std::size_t max_records,
                            std::vector<WalkedRecord>* records);

// Walks `body`, a serialized MessageBody, when it is exactly one pushed record: type
// PUSH_MARKET_DATA, pushMarketData once and at most interactionId beside them, each once. The
// record is checked as WalkMarketDataList checks each record of a list; `record` gets its
// range within `body` and its routing key, `interaction_id` the interactionId (0 when absent).
// False for any other body, broken or not (the caller then parses it).
bool WalkPushedRecordBody(std::string_view body, std::int64_t* interaction_id,
                          WalkedRecord* record);

}  // namespace com::tazq::wyq::gateway
