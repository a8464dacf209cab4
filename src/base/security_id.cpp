// Routing key of a received MarketData: the TAZQSecurityID of the record its kind names, and
// the hash that spreads securities over the handle threads. Runs on the dispatch thread.
#include <functional>

#include "MarketData.pb.h"
#include "base/base_utilities.h"
#include "base/market_data_record.h"

namespace com::tazq::wyq::gateway {

namespace {

namespace model = ::com::tazq::wyq::nembrix::model;

// MD_TICK: the first set of eleven snapshot records, in this order.
std::string TickSecurityId(const model::MarketData& md) {
  if (md.has_mdstock()) return md.mdstock().tazqsecurityid();
  if (md.has_mdbond()) return md.mdbond().tazqsecurityid();
  if (md.has_mdoption()) return md.mdoption().tazqsecurityid();
  if (md.has_mdfund()) return md.mdfund().tazqsecurityid();
  if (md.has_mdindex()) return md.mdindex().tazqsecurityid();
  if (md.has_mdfuture()) return md.mdfuture().tazqsecurityid();
  if (md.has_mdforex()) return md.mdforex().tazqsecurityid();
  if (md.has_mdspot()) return md.mdspot().tazqsecurityid();
  if (md.has_mdrate()) return md.mdrate().tazqsecurityid();
  if (md.has_mdwarrant()) return md.mdwarrant().tazqsecurityid();
  if (md.has_spfuture()) return md.spfuture().tazqsecurityid();
  return std::string();
}

}  // namespace

// Each kind reads only the record field paired with it (VisitKindRecord; MD_TICK above); every
// kind not listed there (the replay selectors, the interbank and CNEX kinds, MD_WARRANT,
// MD_KLINE_15S, numbers outside the enum, ...) gives the empty text even when some record is
// set.
std::string get_tazq_security_id(const model::MarketData& md) {
  if (static_cast<int>(md.marketdatatype()) == model::MD_TICK) return TickSecurityId(md);
  std::string id;
  VisitKindRecord(md, [&id](const auto& record) { id = record.tazqsecurityid(); });
  return id;
}

std::uint64_t get_hash_code(const std::string& text) {
  return static_cast<std::uint64_t>(std::hash<std::string>{}(text));
}

}  // namespace com::tazq::wyq::gateway
