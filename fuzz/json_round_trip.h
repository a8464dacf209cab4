// The JSON round trip both JSON fuzz targets end with: pb2json's text for a record must read
// back through json2pb into an equal message and give the same text again. libFuzzer's thread
// only.
#pragma once

#include <cstdio>
#include <exception>
#include <string>

#include <google/protobuf/util/message_differencer.h>

#include "MarketData.pb.h"
#include "fuzz_support.h"
#include "json2pb.h"

namespace wyq_fuzz {

// Reads `text`, pb2json's text for `first`, back and checks the round trip. A refusal by
// json2pb fails the run unless `refusal_allowed(error)` says the record cannot read back.
template <typename RefusalAllowed>
void CheckJsonReadsBack(const com::tazq::wyq::nembrix::model::MarketData& first,
                        const std::string& text, RefusalAllowed refusal_allowed) {
  com::tazq::wyq::nembrix::model::MarketData second;
  try {
    json2pb(second, text.data(), text.size());
  } catch (const std::exception& error) {
    const auto* j2pb = dynamic_cast<const j2pb_error*>(&error);
    if (j2pb != nullptr && refusal_allowed(*j2pb)) return;
    std::fprintf(stderr, "json2pb refused pb2json's text %s: %s\n", text.c_str(), error.what());
    Check(false, "pb2json's text is refused by json2pb");
  }
  Check(google::protobuf::util::MessageDifferencer::Equals(first, second),
        "message changed by a JSON round trip");
  Check(pb2json(second) == text, "JSON text changed by a round trip");
}

}  // namespace wyq_fuzz
