// PythonHandle: the binding's handler. The gateway delivers every message to it; it turns the
// message into JSON text and passes the text to the registered Notify. Called by the handle
// threads (several at a time), the logging-in thread, the heartbeat thread and the requesting
// threads; Regist_Notify by the application's thread.
#pragma once

#include <memory>

#include "message_handle.h"
#include "registered_notify.h"

class Notify;

// Made by globalhandle, never destroyed. Never deletes its Notify. Each callback holds a share of
// the registered Notify while it runs, so that a Notify replaced meanwhile (and the Python
// object that owns it) is released only once its last callback has returned.
class PythonHandle : public com::tazq::wyq::gateway::MessageHandle {
 public:
  PythonHandle() = default;
  ~PythonHandle() override = default;

  // Replaces the registered Notify; null registers none (nothing is forwarded then). The
  // replaced share is released after the swap, outside any lock.
  void Regist(python_binding::NotifyShare share);
  // A Notify made in C++, kept alive by its caller.
  void Regist_Notify(Notify* notify) { Regist(python_binding::ShareNotify(notify, nullptr)); }
  python_binding::NotifyShare registered() const;
  // The registered Notify (null: none), without a share: valid while it stays registered.
  Notify* notify() const;

  // Each converts its message to JSON text and forwards it; a message whose conversion fails
  // is dropped (with an error line when the trace switch is on). OnLoginFailed is not
  // overridden: login failures reach Python as the result of python_login.
  void OnMarketData(const com::tazq::wyq::gateway::MarketData& data) override;
  void OnPlaybackPayload(const com::tazq::wyq::gateway::PlaybackPayload& payload) override;
  void OnPlaybackStatus(const com::tazq::wyq::gateway::PlaybackStatus& status) override;
  void OnPlaybackResponse(const com::tazq::wyq::gateway::PlaybackResponse& response) override;
  void OnPlaybackControlResponse(
      const com::tazq::wyq::gateway::PlaybackControlResponse& response) override;
  // One forward per record of the stream's list, in order.
  void OnServiceMessage(const com::tazq::wyq::gateway::MarketDataStream& stream) override;
  void OnSubscribeResponse(const com::tazq::wyq::gateway::MDSubscribeResponse& response) override;
  void OnQueryResponse(const com::tazq::wyq::gateway::MDQueryResponse& response) override;
  void OnGeneralError(const com::tazq::wyq::gateway::NembrixErrorContext& error) override;
  void OnLoginSuccess() override;
  void OnNoConnections() override;
  void OnReconnect() override;

 private:
  python_binding::NotifyShare registered_;  // read and replaced atomically
};
