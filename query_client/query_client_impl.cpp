// QueryClientImpl: log-in and query exchanges with the query service over one QueryChannel,
// an answer held within its bounds. Login and Query run on the callers' threads under
// session_mutex_; the settings are read under settings_mutex_ once per operation.
#include "query_client_impl.h"

#include <google/protobuf/stubs/common.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <new>
#include <thread>

#include "query_frame.h"
#include "query_interrupt.h"
#include "query_log.h"
#include "transport/ssl_context.h"

namespace com::tazq::wyq::query {

namespace {

constexpr int kMaxPort = 65535;

// OpenSSL is set up when the library is loaded, without its clean-up at exit: that clean-up
// would free what a query connection of another thread still uses while the process exits.
// A process that set up OpenSSL before loading the library keeps its own choice.
[[maybe_unused]] const bool g_openssl_set_up =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

struct ServiceAddress {
  std::string host;
  int port = 0;
};

// "host:port" or "[IPv6]:port" split, or false when malformed.
bool ParseAddress(const std::string& address, ServiceAddress* out) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= address.size()) return false;
  std::string host = address.substr(0, colon);
  const std::string port_text = address.substr(colon + 1);
  if (host.front() == '[') {
    // "[]" and a host opening with "[" but not closing with "]" are refused.
    if (host.size() < 3 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return false;  // an IPv6 address needs brackets
  }
  // More than five digits are refused before summing, so the value cannot overflow int; leading
  // zeros pass, "00080" being port 80.
  if (port_text.size() > 5) return false;
  int port = 0;
  for (const char c : port_text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    port = port * 10 + (c - '0');
  }
  // Port 0 and values such as 99999 fail here.
  if (port < 1 || port > kMaxPort) return false;
  out->host = std::move(host);
  out->port = port;
  return true;
}

bool IsUtf8(const std::string& text) {
  return google::protobuf::internal::IsStructurallyValidUTF8(text.data(),
                                                             static_cast<int>(text.size()));
}

// The first text of a query that is not valid UTF-8 (the service takes only UTF-8 text), or
// null when all are.
const char* FirstInvalidText(const wire::QueryRequest& request) {
  // Names the kind of text that is bad, never the text itself, so the log line carries none of its
  // bytes; source types are enum values and are not checked.
  for (const auto& [key, value] : request.params()) {
    if (!IsUtf8(key) || !IsUtf8(value)) return "a parameter";
  }
  for (const auto& id : request.securityids().ids()) {
    if (!IsUtf8(id)) return "a security id";
  }
  if (!IsUtf8(request.application())) return "the application text";
  return nullptr;
}

Clock::time_point Earlier(Clock::time_point a, Clock::time_point b) {
  return a < b ? a : b;
}

// Pause between two tries of the session lock while another thread's Login or Query of the
// same client runs, so that an interrupt check is asked regularly. (A plain mutex tried in
// turns: timed waits on a mutex are not seen by the thread sanitizer of the tests.)
constexpr std::chrono::milliseconds kSessionWaitSlice{10};

// Runs `body`; an exception it throws ends the call named `call` with an error line instead of
// leaving the library. A thread's cancellation unwind passes on.
template <typename Body>
void RunGuarded(const char* call, Body&& body) {
  try {
    body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    query_error("%s failed: out of memory", call);
  } catch (const std::exception& e) {
    query_error("%s failed: %s", call, e.what());
  } catch (...) {
    query_error("%s failed: unexpected failure", call);
  }
}

}  // namespace

void TlsContextFree::operator()(ssl_ctx_st* context) const {
  SSL_CTX_free(context);
}

TlsContext MakeTlsContext(const std::string& ca_file, std::string* error) {
  TlsContext context(SSL_CTX_new(TLS_client_method()), TlsContextFree());
  if (!context) {
    *error = gateway::TlsFailureText(nullptr, "cannot create a TLS context");
    return nullptr;
  }
  // TLS 1.2 is the lowest version offered.
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  // The handshake fails unless the service's certificate chains to the CA certificates loaded
  // below; no callback alters the verdict.
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  // An empty path is refused before loading: with no CA loaded, no service certificate could be
  // verified.
  if (ca_file.empty() ||
      SSL_CTX_load_verify_locations(context.get(), ca_file.c_str(), nullptr) != 1) {
    *error = "cannot load the CA certificates of [" + ca_file +
             "]: " + gateway::TlsFailureText(nullptr, "no such file");
    return nullptr;
  }
  // Drops what loading left queued, so a later failure text of this thread is not mixed with it.
  ERR_clear_error();
  return context;
}

// ssl_ is fixed by whether a context was given; a plain client stays plain for its life.
QueryClientImpl::QueryClientImpl(TlsContext tls) : ssl_(tls != nullptr), tls_(std::move(tls)) {}

QueryClientImpl::~QueryClientImpl() = default;

void QueryClientImpl::set_tls_context(TlsContext tls) {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  // A plain client ignores a context and a null one is ignored, so a TLS client never loses its
  // context; the next Login copies the new one.
  if (ssl_ && tls) tls_ = std::move(tls);
}

void QueryClientImpl::set_limits(const QueryLimits& limits) {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  // Each Login or Query copies the limits once at its start, so a change never reaches a running
  // call.
  limits_ = limits;
}

QueryLimits QueryClientImpl::limits() const {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  return limits_;
}

bool QueryClientImpl::Send(const wire::ClientMessage& message, std::uint32_t max_frame_bytes,
                           Clock::time_point deadline, std::string* error) {
  std::string frame;
  // Fails when the message cannot be framed within max_frame_bytes; the error names its size and
  // the cap.
  if (!AppendFrame(message, max_frame_bytes, &frame)) {
    *error = "request of " + std::to_string(message.ByteSizeLong()) +
             " bytes cannot be framed (cap " + std::to_string(max_frame_bytes) + ")";
    return false;
  }
  const bool sent = channel_->WriteAll(frame.data(), frame.size(), deadline, error);
  // Wiped whether or not the write worked.
  OPENSSL_cleanse(frame.data(), frame.size());  // a login frame holds the password
  return sent;
}

bool QueryClientImpl::ReceiveLength(std::uint32_t max_frame_bytes, Clock::time_point deadline,
                                    std::uint32_t* length, std::string* error) {
  unsigned char prefix[kFramePrefixBytes] = {};
  if (channel_->ReadExact(prefix, sizeof(prefix), deadline, error) != ReadStatus::kOk) {
    return false;
  }
  *length = DecodeFrameLength(prefix);
  // An empty frame breaks the wire rule N >= 1, and a length over the cap is refused before
  // payload memory is taken: with the default 64 MiB cap, a prefix announcing 100 MiB fails here.
  if (*length == 0 || *length > max_frame_bytes) {
    *error = "frame of " + std::to_string(*length) + " bytes refused (cap " +
             std::to_string(max_frame_bytes) + ")";
    return false;
  }
  return true;
}

bool QueryClientImpl::ReceivePayload(std::uint32_t length, Clock::time_point deadline,
                                     wire::ServiceMessage* message, std::string* error) {
  std::string payload(length, '\0');
  const ReadStatus status = channel_->ReadExact(payload.data(), length, deadline, error);
  if (status != ReadStatus::kOk) {
    *error = "frame of " + std::to_string(length) + " bytes cut: " + *error;
    return false;
  }
  if (!message->ParseFromString(payload)) {
    *error = "frame of " + std::to_string(length) + " bytes does not hold a service message";
    return false;
  }
  return true;
}

bool QueryClientImpl::Receive(wire::ServiceMessage* message, std::uint32_t max_frame_bytes,
                              Clock::time_point deadline, std::string* error) {
  std::uint32_t length = 0;
  return ReceiveLength(max_frame_bytes, deadline, &length, error) &&
         ReceivePayload(length, deadline, message, error);
}

bool QueryClientImpl::UsableHere(const std::string& operation) const {
  if (!inherited()) return true;
  query_error(
      "%s refused: the client was made before this process was forked from its parent, whose "
      "connection and session it holds; query from the parent",
      operation.c_str());
  return false;
}

// Tries the lock in turns, pausing kSessionWaitSlice after each miss and asking InterruptRequested
// first; false leaves the lock untaken.
bool QueryClientImpl::LockSession(std::unique_lock<std::mutex>* session) {
  while (!session->try_lock()) {
    if (InterruptRequested()) return false;
    std::this_thread::sleep_for(kSessionWaitSlice);
  }
  return true;
}

// The password is owned here so it is wiped after every outcome, an exception caught by RunGuarded
// included.
bool QueryClientImpl::Login(std::string user, std::string password, std::string address) {
  bool logged_in = false;
  RunGuarded("login", [&] { logged_in = LoginOrThrow(user, &password, address); });
  OPENSSL_cleanse(password.data(), password.size());
  return logged_in;
}

bool QueryClientImpl::LoginOrThrow(const std::string& user, std::string* password,
                                   const std::string& address) {
  if (!UsableHere("login to [" + address + "]")) return false;
  // Limits and TLS context are copied before waiting for the session lock, under the settings lock
  // only.
  const QueryLimits limits = this->limits();
  TlsContext tls;
  {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    // The copy keeps this login's context alive even if set_tls_context replaces tls_ while the
    // login runs.
    tls = tls_;
  }
  std::unique_lock<std::mutex> session(session_mutex_, std::defer_lock);
  if (!LockSession(&session)) {
    query_error("login to [%s]: interrupted while another call of this client ran",
                address.c_str());
    return false;
  }
  // The old connection is dropped before the address is even checked, so a Login that fails for
  // any reason leaves the client not logged in and later Queries are refused.
  channel_.reset();
  address_ = address;

  ServiceAddress target;
  if (!ParseAddress(address, &target)) {
    query_error("login: bad service address [%s], expected host:port", address.c_str());
    return false;
  }
  if (!IsUtf8(user) || !IsUtf8(*password)) {
    query_error("login to [%s]: user name or password is not valid UTF-8", address.c_str());
    return false;
  }
  if (!ssl_) {
    query_warning("login to [%s] without TLS: the password travels unencrypted", address.c_str());
  }

  std::string error;
  // Covers every connect attempt and the TLS handshake.
  const Clock::time_point connect_deadline = Clock::now() + limits.connect_timeout;
  channel_ = QueryChannel::Open(target.host, target.port, tls.get(), connect_deadline, &error);
  if (!channel_) {
    query_error("login to [%s] failed: %s", address.c_str(), error.c_str());
    return false;
  }

  wire::ServiceMessage reply;
  bool exchanged = false;
  {
    wire::ClientMessage request;
    request.mutable_login()->set_user(user);
    request.mutable_login()->set_password(*password);
    // The request holds the password: wiped on every way out, a thrown exception included.
    struct Wipe {
      std::string* text;
      ~Wipe() { OPENSSL_cleanse(text->data(), text->size()); }
    } wipe{request.mutable_login()->mutable_password()};
    // One frame_timeout covers sending the login and receiving the whole reply.
    const Clock::time_point reply_deadline = Clock::now() + limits.frame_timeout;
    exchanged = Send(request, limits.max_frame_bytes, reply_deadline, &error) &&
                Receive(&reply, limits.max_frame_bytes, reply_deadline, &error);
  }
  if (!exchanged) {
    query_error("login to [%s] as [%s] failed: %s", address.c_str(), user.c_str(), error.c_str());
    // Closing on each failure makes a later Query report not logged in instead of reusing a stream
    // in an unknown state.
    channel_.reset();
    return false;
  }
  if (reply.body_case() != wire::ServiceMessage::kLoginReply) {
    query_error("login to [%s] as [%s] failed: the service answered with message kind %d",
                address.c_str(), user.c_str(), static_cast<int>(reply.body_case()));
    channel_.reset();
    return false;
  }
  if (!reply.loginreply().accepted()) {
    query_error("login to [%s] as [%s] refused: code %d, %s", address.c_str(), user.c_str(),
                reply.loginreply().error().errorcode(),
                reply.loginreply().error().message().c_str());
    channel_.reset();
    return false;
  }
  debug_query_print("logged in to [%s] as [%s]%s", address.c_str(), user.c_str(),
                    ssl_ ? " over TLS" : "");
  return true;
}

bool QueryClientImpl::CollectAnswer(std::vector<NembrixQueryResponse*>* responses,
                                    const QueryLimits& limits, Clock::time_point query_deadline,
                                    bool* success, std::string* error) {
  std::uint64_t received = 0;
  std::uint64_t bytes = 0;
  for (;;) {
    // Asked between frames, so an interrupt ends the answer even while frames keep arriving in
    // time.
    if (InterruptRequested()) {
      *error = "interrupted";
      return false;
    }
    // Each frame gets frame_timeout but never past the query's deadline: with 30 s per frame and
    // 10 s of the query left, the frame has 10 s.
    const Clock::time_point frame_deadline =
        Earlier(Clock::now() + limits.frame_timeout, query_deadline);
    std::uint32_t length = 0;
    if (!ReceiveLength(limits.max_frame_bytes, frame_deadline, &length, error)) return false;
    // Refused before its bytes are read: a frame that would take the answer over its bound.
    if (length > limits.max_answer_bytes - std::min(bytes, limits.max_answer_bytes)) {
      *error = "the answer passed its bound of " + std::to_string(limits.max_answer_bytes) +
               " bytes (max_answer_bytes)";
      return false;
    }
    bytes += length;
    wire::ServiceMessage message;
    if (!ReceivePayload(length, frame_deadline, &message, error)) return false;
    switch (message.body_case()) {
      case wire::ServiceMessage::kResponse: {
        // Counts this answer only, not responses already in the list; a response over the bound is
        // refused before it is added.
        if (received >= limits.max_answer_responses) {
          *error = "the answer passed its bound of " + std::to_string(limits.max_answer_responses) +
                   " responses (max_answer_responses)";
          return false;
        }
        // The unique_ptr holds the response while push_back may throw, so it is deleted then; it
        // is let go only once the list owns it.
        std::unique_ptr<NembrixQueryResponse> response(message.release_response());
        responses->push_back(response.get());
        response.release();
        ++received;
        break;
      }
      case wire::ServiceMessage::kEnd:
        // A count that differs from the responses received means the stream is out of step, so the
        // whole answer fails.
        if (message.end().responsecount() != received) {
          *error = "the answer announced " + std::to_string(message.end().responsecount()) +
                   " responses, " + std::to_string(received) + " arrived";
          return false;
        }
        *success = message.end().issuccess();
        return true;
      default:
        *error =
            "unexpected message kind " + std::to_string(message.body_case()) + " inside an answer";
        return false;
    }
  }
}

bool QueryClientImpl::Query(std::vector<NembrixQueryResponse*>*& responses, int query_type,
                            std::map<std::string, std::string>*& params,
                            std::vector<SecuritySourceType>* source_types,
                            std::vector<std::string>* security_ids, std::string application) {
  bool success = false;
  RunGuarded("query", [&] {
    success = QueryOrThrow(responses, query_type, params, source_types, security_ids, application);
  });
  return success;
}

bool QueryClientImpl::QueryOrThrow(std::vector<NembrixQueryResponse*>*& responses, int query_type,
                                   std::map<std::string, std::string>* params,
                                   std::vector<SecuritySourceType>* source_types,
                                   std::vector<std::string>* security_ids,
                                   const std::string& application) {
  // Made before any check, so responses is non-null on every return, refusals included.
  if (responses == nullptr) responses = new std::vector<NembrixQueryResponse*>();
  // (Not named by its service's address: the parent's threads may have been changing it.)
  if (!UsableHere("type " + std::to_string(query_type) + " query")) return false;
  const QueryLimits limits = this->limits();

  wire::ClientMessage message;
  wire::QueryRequest* request = message.mutable_query();
  request->set_querytype(query_type);
  // The caller's map is only read; its entries are copied into the request.
  if (params != nullptr) request->mutable_params()->insert(params->begin(), params->end());
  if (source_types != nullptr) {
    // Creating the submessage marks it present, which is how the service tells a null list from an
    // empty one.
    auto* list = request->mutable_sourcetypes();  // present even when empty
    for (const auto& type : *source_types) *list->add_types() = type;
  }
  if (security_ids != nullptr) {
    auto* list = request->mutable_securityids();  // present even when empty
    for (const auto& id : *security_ids) list->add_ids(id);
  }
  request->set_application(application);
  if (const char* invalid = FirstInvalidText(*request)) {
    query_error("type %d refused: %s is not valid UTF-8", query_type, invalid);
    return false;
  }
  // Checked here because a Send failure inside Exchange would close the connection; a query
  // refused here leaves the session as it is.
  if (message.ByteSizeLong() > limits.max_frame_bytes) {
    query_error("type %d refused: the query takes %zu bytes, over the frame cap of %u", query_type,
                message.ByteSizeLong(), limits.max_frame_bytes);
    return false;
  }
  return Exchange(message, query_type, limits, responses);
}

bool QueryClientImpl::Exchange(const wire::ClientMessage& message, int query_type,
                               const QueryLimits& limits,
                               std::vector<NembrixQueryResponse*>* responses) {
  std::unique_lock<std::mutex> session(session_mutex_, std::defer_lock);
  if (!LockSession(&session)) {
    query_error("type %d: interrupted while another call of this client ran", query_type);
    return false;
  }
  if (!channel_) {
    query_error("type %d refused: not logged in", query_type);
    return false;
  }
  // The list may hold earlier queries' responses; the log lines count only this call's.
  const std::size_t before = responses->size();
  bool exchanged = false;
  bool success = false;
  std::string error;
  try {
    // The query's time starts before sending; the send itself gets at most one frame_timeout.
    const Clock::time_point query_deadline = Clock::now() + limits.query_timeout;
    exchanged = Send(message, limits.max_frame_bytes,
                     Earlier(Clock::now() + limits.frame_timeout, query_deadline), &error) &&
                CollectAnswer(responses, limits, query_deadline, &success, &error);
  } catch (const std::bad_alloc&) {
    error = "out of memory";
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!exchanged) {
    channel_.reset();  // the rest of the answer would be read as the next one's
    query_error("type %d to [%s] failed after %zu responses: %s; connection closed", query_type,
                address_.c_str(), responses->size() - before, error.c_str());
    return false;
  }
  debug_query_print("type %d to [%s]: %zu responses, %s", query_type, address_.c_str(),
                    responses->size() - before, success ? "success" : "failure");
  return success;
}

void QueryClientImpl::ReleaseQueryResult(std::vector<NembrixQueryResponse*>*& responses) {
  if (responses == nullptr) return;
  // Each response came from release_response and is owned by the list, so each is deleted before
  // the list itself.
  for (NembrixQueryResponse* response : *responses) delete response;
  delete responses;
  responses = nullptr;
}

}  // namespace com::tazq::wyq::query
