// PythonHandle's callbacks: conversion to JSON text on the delivering thread (so that handle
// threads convert in parallel, before any interpreter lock is taken), then one Notify call.
#include "python_handle.h"

#include <google/protobuf/message.h>

#include <string>

#include "MDPlayback.pb.h"
#include "MDQuery.pb.h"
#include "MDSubscribe.pb.h"
#include "MarketData.pb.h"
#include "NembrixErrorContext.pb.h"
#include "base_define.h"
#include "binding_state.h"
#include "callback_bridge.h"
#include "json/json2pb.h"
#include "log_define.h"
#include "notify.h"

namespace gw = com::tazq::wyq::gateway;

namespace {

using Callback = void (Notify::*)(void*, int);

// The JSON text of `message`, or the empty text when it cannot be converted.
std::string ToJsonText(const google::protobuf::Message& message) {
  try {
    return pb2json(message);
  } catch (const std::exception&) {
    return std::string();
  }
}

// Converts and forwards one message. `failure_text`: the trace line of a failed conversion
// (null: dropped without a line).
// `share` keeps the Notify alive until the call has returned, even when it is replaced meanwhile.
void Forward(const python_binding::NotifyShare& share, const google::protobuf::Message& message,
             Callback callback, const char* failure_text) {
  std::string text = ToJsonText(message);
  // The text's own buffer, zero-terminated, is what Python reads: one copy, freed on return.
  const int size = static_cast<int>(text.size()) + 1;
  if (size <= python_binding::EFFECTIVE_LENGTH) {
    if (failure_text != nullptr && gw::is_trace()) gw::error_print("%s", failure_text);
    return;
  }
  if (!share) return;
  Notify* notify = share->notify();
  python_binding::DeliverCallback([&] { (notify->*callback)(&text[0], size - 1); });
}

void Notify0(const python_binding::NotifyShare& share, void (Notify::*callback)()) {
  if (!share) return;
  Notify* notify = share->notify();
  python_binding::DeliverCallback([&] { (notify->*callback)(); });
}

}  // namespace

void PythonHandle::Regist(python_binding::NotifyShare share) {
  python_binding::NotifyShare replaced = std::atomic_exchange(&registered_, std::move(share));
  // `replaced` is released here, or by the last callback still running in it.
}

python_binding::NotifyShare PythonHandle::registered() const {
  return std::atomic_load(&registered_);
}

Notify* PythonHandle::notify() const {
  const python_binding::NotifyShare current = registered();
  return current ? current->notify() : nullptr;
}

void PythonHandle::OnMarketData(const gw::MarketData& data) {
  Forward(registered(), data, &Notify::OnMarketData, "MarketData change jasson failed!");
}

void PythonHandle::OnPlaybackPayload(const gw::PlaybackPayload& payload) {
  Forward(registered(), payload, &Notify::OnPlaybackPayload,
          "PlaybackPayload change jasson failed!");
}

void PythonHandle::OnPlaybackStatus(const gw::PlaybackStatus& status) {
  Forward(registered(), status, &Notify::OnPlaybackStatus,
          "PlaybackStatus change jasson  failed!!");
}

void PythonHandle::OnPlaybackResponse(const gw::PlaybackResponse& response) {
  Forward(registered(), response, &Notify::OnPlaybackResponse,
          "PlaybackResponse change jasson  failed!!");
}

void PythonHandle::OnPlaybackControlResponse(const gw::PlaybackControlResponse& response) {
  Forward(registered(), response, &Notify::OnPlaybackControlResponse,
          "PlaybackControlResponse change jasson  failed!!");
}

void PythonHandle::OnServiceMessage(const gw::MarketDataStream& stream) {
  if (!stream.has_marketdatalist()) return;
  for (const gw::MarketData& data : stream.marketdatalist().marketdatas()) {
    Forward(registered(), data, &Notify::OnServiceMessage, "MarketData change jasson failed!");
  }
}

void PythonHandle::OnSubscribeResponse(const gw::MDSubscribeResponse& response) {
  Forward(registered(), response, &Notify::OnSubscribeResponse,
          "MDSubscribeResponse change jasson  failed!!");
}

void PythonHandle::OnQueryResponse(const gw::MDQueryResponse& response) {
  Forward(registered(), response, &Notify::OnQueryResponse, "QueryResponse change jasson failed!");
}

void PythonHandle::OnGeneralError(const gw::NembrixErrorContext& error) {
  Forward(registered(), error, &Notify::OnGeneralError, nullptr);
}

void PythonHandle::OnLoginSuccess() {
  Notify0(registered(), &Notify::OnLoginSuccess);
}

void PythonHandle::OnNoConnections() {
  Notify0(registered(), &Notify::OnNoConnections);
}

void PythonHandle::OnReconnect() {
  Notify0(registered(), &Notify::OnReconnect);
}
