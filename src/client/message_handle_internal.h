// Per-kind log lines of the default MessageHandle::OnMarketData, one per record kind that the
// handler base logs. Each writes one fixed DEBUG line and reads nothing of its record; the
// handle threads call them, several at a time.
#ifndef WYQ_GATEWAY_MESSAGE_HANDLE_INTERNAL_H
#define WYQ_GATEWAY_MESSAGE_HANDLE_INTERNAL_H

#include "message_handle.h"

namespace com {
namespace tazq {
namespace wyq {
namespace gateway {

void OnMDStock(const MDStock& data);
void OnMDIndex(const MDIndex& data);
void OnMDBond(const MDBond& data);
void OnMDFund(const MDFund& data);
void OnMDOption(const MDOption& data);
void OnMDFuture(const MDFuture& data);
void OnMDForex(const MDForex& data);
void OnMDSpot(const MDSpot& data);
void OnMDTransaction(const MDTransaction& data);
void OnMDOrder(const MDOrder& data);
void OnMDBasicInfo(const MDBasicInfo& data);
void OnADKLine(const ADKLine& data);
void OnMDTWap(const ADTwap& data);
void OnMDVWap(const ADVwap& data);
void OnADFundFlowAnalysis(const ADFundFlowAnalysis& data);

}  // namespace gateway
}  // namespace wyq
}  // namespace tazq
}  // namespace com

#endif  // WYQ_GATEWAY_MESSAGE_HANDLE_INTERNAL_H
