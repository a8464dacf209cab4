// Fuzz target: the wire walk over a serialized record list. A list protobuf parses must walk
// (or, when it holds bytes no encoder writes, the list protobuf writes from it must), finding
// the same records (bytes, channel, routing key); a list the walk refuses leaves no records
// behind; every record found lies inside the list, in order. libFuzzer's thread only.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "MarketData.pb.h"
#include "fuzz_support.h"
#include "message_handle.h"
#include "wire/market_data_walk.h"

namespace gw = com::tazq::wyq::gateway;
namespace model = com::tazq::wyq::nembrix::model;

namespace {

// Every record found lies inside the list, in order.
void CheckBounds(std::string_view list, const std::vector<gw::WalkedRecord>& records) {
  std::size_t end = 0;
  for (const gw::WalkedRecord& record : records) {
    wyq_fuzz::Check(record.offset >= end && record.length <= list.size() - record.offset,
                    "a record outside the list or out of order");
    end = record.offset + record.length;
  }
}

// The walk found the records protobuf parsed: same bytes, channel and routing key.
void CheckRecords(std::string_view list, const std::vector<gw::WalkedRecord>& records,
                  const model::MarketDataList& parsed) {
  wyq_fuzz::Check(records.size() == static_cast<std::size_t>(parsed.marketdatas_size()),
                  "the walk found another number of records");
  for (std::size_t i = 0; i < records.size(); ++i) {
    const model::MarketData& want = parsed.marketdatas(static_cast<int>(i));
    model::MarketData got;
    wyq_fuzz::Check(
        got.ParseFromArray(list.data() + records[i].offset, static_cast<int>(records[i].length)) &&
            got.SerializeAsString() == want.SerializeAsString(),
        "a walked record's bytes differ from the parsed record");
    wyq_fuzz::Check(records[i].channel == want.messagechannelnumber(), "channel differs");
    wyq_fuzz::Check(records[i].security_id == gw::get_tazq_security_id(want),
                    "routing key differs from get_tazq_security_id");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  wyq_fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The list in a buffer of its own size, so ASan sees any read past it.
  const std::unique_ptr<char[]> copy(new char[size]);
  std::copy(data, data + size, copy.get());
  const std::string_view list(copy.get(), size);

  std::vector<gw::WalkedRecord> records;
  const bool walked = gw::WalkMarketDataList(list, &records);
  if (!walked) wyq_fuzz::Check(records.empty(), "a refused list left records");
  CheckBounds(list, records);

  model::MarketDataList parsed;
  if (!parsed.ParseFromArray(list.data(), static_cast<int>(list.size()))) return 0;
  if (walked) {
    CheckRecords(list, records, parsed);
    return 0;
  }
  // The walk may be stricter than protobuf's parser on bytes no encoder writes (protobuf drops
  // the bits of a tag beyond 32, for one); the list as protobuf writes it must walk.
  const std::string written = parsed.SerializeAsString();
  wyq_fuzz::Check(written != list, "the walk refused a list as protobuf writes it");
  wyq_fuzz::Check(gw::WalkMarketDataList(written, &records),
                  "the walk refused the list protobuf wrote from a parsed one");
  CheckBounds(written, records);
  CheckRecords(written, records, parsed);
  return 0;
}
