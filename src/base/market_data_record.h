// Which record of a received MarketData its kind (marketDataType) names: the one table shared by
// the routing key (get_tazq_security_id) and the per-kind log lines of MessageHandle. Pure
// functions over the record; any thread.
#pragma once

#include "MarketData.pb.h"

namespace com::tazq::wyq::gateway {

// Calls `visit(record)` with the record paired with the kind of `md`, when that record is set,
// and returns true; false when the kind pairs with no record here or its record is not set.
// MD_TICK is not handled: its eleven snapshot records are looked up by each caller in an order
// of its own. `visit` must accept every record type listed below (a generic lambda does).
template <typename Visit>
bool VisitKindRecord(const ::com::tazq::wyq::nembrix::model::MarketData& md, Visit&& visit) {
  namespace model = ::com::tazq::wyq::nembrix::model;
  auto visit_if = [&](bool present, const auto& record) {
    if (present) visit(record);
    return present;
  };
  switch (static_cast<int>(md.marketdatatype())) {
    case model::MD_TRANSACTION:
      return visit_if(md.has_mdtransaction(), md.mdtransaction());
    case model::MD_ORDER:
      return visit_if(md.has_mdorder(), md.mdorder());
    case model::MD_CONSTANT:
      return visit_if(md.has_mdconstant(), md.mdconstant());
    case model::MD_IOPV_SNAPSHOT:
      return visit_if(md.has_mdiopvsnapshot(), md.mdiopvsnapshot());
    case model::MD_KLINE_1MIN:
    case model::MD_KLINE_5MIN:
    case model::MD_KLINE_15MIN:
    case model::MD_KLINE_30MIN:
    case model::MD_KLINE_60MIN:
    case model::MD_KLINE_1D:
      return visit_if(md.has_mdkline(), md.mdkline());
    case model::MD_TWAP_1MIN:
      return visit_if(md.has_mdtwap(), md.mdtwap());
    case model::MD_VWAP_1MIN:
    case model::MD_VWAP_1S:
      return visit_if(md.has_mdvwap(), md.mdvwap());
    case model::AD_INDICATORS_RANKING:
      return visit_if(md.has_mdindicatorsranking(), md.mdindicatorsranking());
    case model::AD_VOLUME_BYPRICE:
      return visit_if(md.has_mdvolumebyprice(), md.mdvolumebyprice());
    case model::AD_FUND_FLOW_ANALYSIS:
      return visit_if(md.has_mdfundflowanalysis(), md.mdfundflowanalysis());
    case model::AD_ORDERBOOK_SNAPSHOT:
      return visit_if(md.has_orderbooksnapshot(), md.orderbooksnapshot());
    case model::AD_ORDERBOOK_SNAPSHOT_WITH_TICK:
      return visit_if(md.has_orderbooksnapshotwithtick(), md.orderbooksnapshotwithtick());
    case model::AD_CHIP_DISTRIBUTION:
      return visit_if(md.has_mdchipdistribution(), md.mdchipdistribution());
    case model::MD_SECURITY_LENDING:
      return visit_if(md.has_mdsecuritylending(), md.mdsecuritylending());
    case model::AD_NEWS:
      return visit_if(md.has_mdnews(), md.mdnews());
    case model::AD_STARING_RESULT:
      return visit_if(md.has_mdstaringresult(), md.mdstaringresult());
    case model::AD_DERIVED_ANALYSIS:
      return visit_if(md.has_mdderivedanalysis(), md.mdderivedanalysis());
    case model::MD_FI_QUOTE:
      return visit_if(md.has_mdfiquote(), md.mdfiquote());
    case model::MD_QB_QUOTE:
      return visit_if(md.has_mdqbquote(), md.mdqbquote());
    case model::MD_QB_TRANSACTION:
      return visit_if(md.has_mdqbtransaction(), md.mdqbtransaction());
    case model::MD_SL_ORDER:
      return visit_if(md.has_mdslorder(), md.mdslorder());
    case model::MD_SL_TRANSACTION:
      return visit_if(md.has_mdsltransaction(), md.mdsltransaction());
    case model::MD_USA_ORDER:
      return visit_if(md.has_mdusaorder(), md.mdusaorder());
    case model::MD_USA_TRANSACTION:
      return visit_if(md.has_mdusatransaction(), md.mdusatransaction());
    case model::MD_HK_GREY_MARKET:
      return visit_if(md.has_mdhkgreymarket(), md.mdhkgreymarket());
    case model::MD_SL_INDICATIVE_QUOTE:
      return visit_if(md.has_mdslindicativequote(), md.mdslindicativequote());
    case model::MD_USA_QUOTE:
      return visit_if(md.has_mdusaquote(), md.mdusaquote());
    default:
      return false;
  }
}

}  // namespace com::tazq::wyq::gateway
