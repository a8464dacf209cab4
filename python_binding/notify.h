// Notify: the callback interface a Python program subclasses (through the module's director
// class) to receive what the gateway delivers. The library calls it from its handle threads,
// its heartbeat thread and the threads inside the module's functions, several at a time.
#pragma once

// Every (void* data, int len) callback gets JSON text in UTF-8: `len` bytes followed by a zero
// byte, lent for the duration of the call. Each default body writes its name to standard
// output (no line end) and does nothing else. The library never deletes a Notify.
class Notify {
 public:
  Notify();
  virtual ~Notify();

  virtual void OnMarketData(void* data, int len);
  virtual void OnPlaybackPayload(void* data, int len);
  virtual void OnPlaybackStatus(void* data, int len);
  virtual void OnPlaybackResponse(void* data, int len);
  virtual void OnPlaybackControlResponse(void* data, int len);
  virtual void OnServiceMessage(void* data, int len);
  virtual void OnSubscribeResponse(void* data, int len);
  virtual void OnQueryResponse(void* data, int len);
  virtual void OnGeneralError(void* data, int len);
  virtual void OnFinInfoQueryResponse(void* data, int len);
  virtual void OnLoginSuccess();
  // Part of the interface only: login failures reach Python as the result of python_login.
  virtual void OnLoginFailed(int code, void* text);
  virtual void OnNoConnections();
  virtual void OnReconnect();
};
