// ConnectionOwner: what a connection (ConnectionWrapper) asks of the session that owns it:
// whether a close is running, and a re-login after a failed send or receive. Entered by every
// thread that connects, sends or receives on the connection.
#pragma once

namespace com::tazq::wyq::gateway {

// Implemented by the connection's owner, which outlives the connection.
class ConnectionOwner {
 public:
  // True while the owner's close runs: every wait of the connection then ends early.
  virtual bool closing() const = 0;
  // Asks for a re-login (true) or withdraws the request (false).
  virtual void set_need_relogin(bool value) = 0;

 protected:
  ~ConnectionOwner() = default;
};

}  // namespace com::tazq::wyq::gateway
