// Routing key of a received MarketData: the TAZQSecurityID of the record its kind names, and
// the hash that spreads securities over the handle threads. Runs on the dispatch thread.
#include <functional>

#include "MarketData.pb.h"
#include "base_utilities.h"

namespace com::tazq::wyq::gateway {

namespace {

namespace model = ::com::tazq::wyq::nembrix::model;

// Only the presence flag decides: the record's accessor is still evaluated when `present` is
// false, but its id is then dropped and the empty text returned.
template <typename Record>
std::string IdIfPresent(bool present, const Record& record) {
  return present ? record.tazqsecurityid() : std::string();
}

// MD_TICK: the first set of eleven snapshot records, in this order.
std::string TickSecurityId(const model::MarketData& md) {
  // The first set record in this chain wins when several are set. For example, a message carrying
  // both mdstock and mdbond routes by mdstock's id. With none of the eleven set, the result is the
  // empty text.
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

// Each kind reads only the record field paired with it; every kind not listed (the replay
// selectors, the interbank and CNEX kinds, MD_WARRANT, MD_KLINE_15S, numbers outside the
// enum, ...) gives the empty text even when some record is set.
std::string get_tazq_security_id(const model::MarketData& md) {
  // Switching on the int value lets any number the enum does not name fall to the default branch.
  switch (static_cast<int>(md.marketdatatype())) {
    // Only this kind consults more than one record field. Every other case reads exactly one field
    // through IdIfPresent.
    case model::MD_TICK:
      return TickSecurityId(md);
    case model::MD_TRANSACTION:
      return IdIfPresent(md.has_mdtransaction(), md.mdtransaction());
    case model::MD_ORDER:
      return IdIfPresent(md.has_mdorder(), md.mdorder());
    case model::MD_CONSTANT:
      return IdIfPresent(md.has_mdconstant(), md.mdconstant());
    case model::MD_IOPV_SNAPSHOT:
      return IdIfPresent(md.has_mdiopvsnapshot(), md.mdiopvsnapshot());
    // All six listed kline periods share the single mdkline record, so their messages for one
    // security get the same key.
    case model::MD_KLINE_1MIN:
    case model::MD_KLINE_5MIN:
    case model::MD_KLINE_15MIN:
    case model::MD_KLINE_30MIN:
    case model::MD_KLINE_60MIN:
    case model::MD_KLINE_1D:
      return IdIfPresent(md.has_mdkline(), md.mdkline());
    case model::MD_TWAP_1MIN:
      return IdIfPresent(md.has_mdtwap(), md.mdtwap());
    // Both VWAP periods read the same mdvwap record.
    case model::MD_VWAP_1MIN:
    case model::MD_VWAP_1S:
      return IdIfPresent(md.has_mdvwap(), md.mdvwap());
    case model::AD_INDICATORS_RANKING:
      return IdIfPresent(md.has_mdindicatorsranking(), md.mdindicatorsranking());
    case model::AD_VOLUME_BYPRICE:
      return IdIfPresent(md.has_mdvolumebyprice(), md.mdvolumebyprice());
    case model::AD_FUND_FLOW_ANALYSIS:
      return IdIfPresent(md.has_mdfundflowanalysis(), md.mdfundflowanalysis());
    case model::AD_ORDERBOOK_SNAPSHOT:
      return IdIfPresent(md.has_orderbooksnapshot(), md.orderbooksnapshot());
    case model::AD_ORDERBOOK_SNAPSHOT_WITH_TICK:
      return IdIfPresent(md.has_orderbooksnapshotwithtick(), md.orderbooksnapshotwithtick());
    case model::AD_CHIP_DISTRIBUTION:
      return IdIfPresent(md.has_mdchipdistribution(), md.mdchipdistribution());
    case model::MD_SECURITY_LENDING:
      return IdIfPresent(md.has_mdsecuritylending(), md.mdsecuritylending());
    case model::AD_NEWS:
      return IdIfPresent(md.has_mdnews(), md.mdnews());
    case model::AD_STARING_RESULT:
      return IdIfPresent(md.has_mdstaringresult(), md.mdstaringresult());
    case model::AD_DERIVED_ANALYSIS:
      return IdIfPresent(md.has_mdderivedanalysis(), md.mdderivedanalysis());
    case model::MD_FI_QUOTE:
      return IdIfPresent(md.has_mdfiquote(), md.mdfiquote());
    case model::MD_QB_QUOTE:
      return IdIfPresent(md.has_mdqbquote(), md.mdqbquote());
    case model::MD_QB_TRANSACTION:
      return IdIfPresent(md.has_mdqbtransaction(), md.mdqbtransaction());
    case model::MD_SL_ORDER:
      return IdIfPresent(md.has_mdslorder(), md.mdslorder());
    case model::MD_SL_TRANSACTION:
      return IdIfPresent(md.has_mdsltransaction(), md.mdsltransaction());
    case model::MD_USA_ORDER:
      return IdIfPresent(md.has_mdusaorder(), md.mdusaorder());
    case model::MD_USA_TRANSACTION:
      return IdIfPresent(md.has_mdusatransaction(), md.mdusatransaction());
    case model::MD_HK_GREY_MARKET:
      return IdIfPresent(md.has_mdhkgreymarket(), md.mdhkgreymarket());
    case model::MD_SL_INDICATIVE_QUOTE:
      return IdIfPresent(md.has_mdslindicativequote(), md.mdslindicativequote());
    case model::MD_USA_QUOTE:
      return IdIfPresent(md.has_mdusaquote(), md.mdusaquote());
    default:
      return std::string();
  }
}

// The result depends only on the text, so every message whose id came out empty gets one and the
// same hash within a process run. The value comes from std::hash, whose algorithm is left to the
// standard library. On a platform with a 32-bit size_t, the upper 32 bits are zero.
std::uint64_t get_hash_code(const std::string& text) {
  return static_cast<std::uint64_t>(std::hash<std::string>{}(text));
}

}  // namespace com::tazq::wyq::gateway
