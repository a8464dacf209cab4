// Fuzz target: json2pb on any text, into a market-data record (every record kind hangs below
// it). Text that converts must survive the round trip: pb2json of the message, read back by
// json2pb, gives an equal message and the same text again. libFuzzer's thread only.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include <google/protobuf/util/message_differencer.h>

#include "MarketData.pb.h"
#include "fuzz_support.h"
#include "json2pb.h"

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
  model::MarketData second;
  try {
    json2pb(second, text.data(), text.size());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "json2pb refused pb2json's text %s: %s\n", text.c_str(), error.what());
    wyq_fuzz::Check(false, "pb2json's text is refused by json2pb");
  }
  wyq_fuzz::Check(google::protobuf::util::MessageDifferencer::Equals(first, second),
                  "message changed by a JSON round trip");
  wyq_fuzz::Check(pb2json(second) == text, "JSON text changed by a round trip");
  return 0;
}
