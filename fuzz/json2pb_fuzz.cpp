// Fuzz target: json2pb on any text, into a market-data record (every record kind hangs below
// it). Text that converts must survive the round trip: pb2json of the message, read back by
// json2pb, gives an equal message and the same text again. libFuzzer's thread only.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "MarketData.pb.h"
#include "fuzz_support.h"
#include "json2pb.h"
#include "json_round_trip.h"

namespace model = com::tazq::wyq::nembrix::model;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  wyq_fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  model::MarketData first;
  try {
    json2pb(first, reinterpret_cast<const char*>(data), size);
  } catch (const std::exception&) {
    return 0;  // refused: j2pb_error, or runtime_error for bad base64
  }
  std::string text;
  try {
    text = pb2json(first);
  } catch (const j2pb_error&) {
    wyq_fuzz::Check(false, "a message read from JSON cannot be written as JSON");
  }
  wyq_fuzz::CheckJsonReadsBack(first, text, [](const j2pb_error&) { return false; });
  return 0;
}
