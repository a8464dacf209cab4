// The default bodies of Notify: each writes its name to standard output, flushed at once so
// that the text is not held back behind the interpreter's own output. Any thread.
#include "notify.h"

#include <cstdio>

namespace {

// fputs adds no line end, so the names written by successive default calls run together on one
// line, and the fflush after each one empties the stdio buffer at every call rather than when it
// fills.
void WriteDefault(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

}  // namespace

// Notify keeps no state, so both are defaulted; the virtual destructor lets a subclass be
// destroyed through a Notify pointer.
Notify::Notify() = default;
Notify::~Notify() = default;

// The default body neither reads nor keeps the lent text, so a subclass that does not override
// this callback loses the message entirely.
void Notify::OnMarketData(void* data, int len) {
  (void)data;
  (void)len;
  WriteDefault("Notify OnMarketData");
}
void Notify::OnPlaybackPayload(void* data, int len) {
  (void)data;
  (void)len;
  WriteDefault("Notify OnPlaybackPayload");
}
void Notify::OnPlaybackStatus(void* data, int len) {
  (void)data;
  (void)len;
  WriteDefault("Notify OnPlaybackStatus");
}
void Notify::OnPlaybackResponse(void* data, int len) {
  (void)data;
  (void)len;
  WriteDefault("Notify OnPlaybackResponse");
}
void Notify::OnPlaybackControlResponse(void* data, int len) {
  (void)data;
  (void)len;
  WriteDefault("Notify OnPlaybackControlResponse");
}
void Notify::OnServiceMessage(void* data, int len) {
  (void)data;
  (void)len;
  WriteDefault("Notify OnServiceMessage");
}
void Notify::OnSubscribeResponse(void* data, int len) {
  (void)data;
  (void)len;
  WriteDefault("Notify OnSubscribeResponse");
}
void Notify::OnQueryResponse(void* data, int len) {
  (void)data;
  (void)len;
  WriteDefault("Notify OnQueryResponse");
}
void Notify::OnGeneralError(void* data, int len) {
  (void)data;
  (void)len;
  WriteDefault("Notify OnGeneralError");
}
void Notify::OnFinInfoQueryResponse(void* data, int len) {
  (void)data;
  (void)len;
  // The name written here is not this method's own name, so output searched for
  // OnFinInfoQueryResponse will not find it.
  WriteDefault("Notify OnDerviteQueryResponse");
}
void Notify::OnLoginSuccess() {
  WriteDefault("Notify OnLoginSuccess");
}
// Both arguments are ignored; `text` comes with no length, unlike the (data, len) callbacks.
void Notify::OnLoginFailed(int code, void* text) {
  (void)code;
  (void)text;
  WriteDefault("Notify OnLoginFailed");
}
// The callbacks without arguments only write their names.
void Notify::OnNoConnections() {
  WriteDefault("Notify OnNoConnections");
}
void Notify::OnReconnect() {
  WriteDefault("Notify OnReconnect");
}
