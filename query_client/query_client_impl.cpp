// QueryClientImpl: log-in and query exchanges with the query service over one QueryChannel.
// Login and Query run on the callers' threads under session_mutex_; the settings are read
// under settings_mutex_ once per operation.
#include "query_client_impl.h"

#include <google/protobuf/stubs/common.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cctype>

#include "query_frame.h"
#include "query_log.h"
#include "transport/ssl_context.h"

namespace com::tazq::wyq::query {

namespace {

constexpr int kMaxPort = 65535;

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
    if (host.size() < 3 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return false;  // an IPv6 address needs brackets
  }
  if (port_text.size() > 5) return false;
  int port = 0;
  for (const char c : port_text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    port = port * 10 + (c - '0');
  }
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
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  if (ca_file.empty() ||
      SSL_CTX_load_verify_locations(context.get(), ca_file.c_str(), nullptr) != 1) {
    *error = "cannot load the CA certificates of [" + ca_file +
             "]: " + gateway::TlsFailureText(nullptr, "no such file");
    return nullptr;
  }
  ERR_clear_error();
  return context;
}

QueryClientImpl::QueryClientImpl(TlsContext tls) : ssl_(tls != nullptr), tls_(std::move(tls)) {}

QueryClientImpl::~QueryClientImpl() = default;

void QueryClientImpl::set_tls_context(TlsContext tls) {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  if (ssl_ && tls) tls_ = std::move(tls);
}

void QueryClientImpl::set_limits(const QueryLimits& limits) {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  limits_ = limits;
}

QueryLimits QueryClientImpl::limits() const {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  return limits_;
}

bool QueryClientImpl::Send(const wire::ClientMessage& message, std::uint32_t max_frame_bytes,
                           Clock::time_point deadline, std::string* error) {
  std::string frame;
  if (!AppendFrame(message, max_frame_bytes, &frame)) {
    *error = "request of " + std::to_string(message.ByteSizeLong()) +
             " bytes cannot be framed (cap " + std::to_string(max_frame_bytes) + ")";
    return false;
  }
  const bool sent = channel_->WriteAll(frame.data(), frame.size(), deadline, error);
  OPENSSL_cleanse(frame.data(), frame.size());  // a login frame holds the password
  return sent;
}

bool QueryClientImpl::Receive(wire::ServiceMessage* message, std::uint32_t max_frame_bytes,
                              Clock::time_point deadline, std::string* error) {
  unsigned char prefix[kFramePrefixBytes] = {};
  if (channel_->ReadExact(prefix, sizeof(prefix), deadline, error) != ReadStatus::kOk) {
    return false;
  }
  const std::uint32_t length = DecodeFrameLength(prefix);
  if (length == 0 || length > max_frame_bytes) {
    *error = "frame of " + std::to_string(length) + " bytes refused (cap " +
             std::to_string(max_frame_bytes) + ")";
    return false;
  }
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

bool QueryClientImpl::Login(std::string user, std::string password, std::string address) {
  const QueryLimits limits = this->limits();
  TlsContext tls;
  {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    tls = tls_;
  }
  std::lock_guard<std::mutex> session(session_mutex_);
  channel_.reset();
  address_ = address;

  ServiceAddress target;
  if (!ParseAddress(address, &target)) {
    query_error("login: bad service address [%s], expected host:port", address.c_str());
    return false;
  }
  if (!IsUtf8(user) || !IsUtf8(password)) {
    query_error("login to [%s]: user name or password is not valid UTF-8", address.c_str());
    return false;
  }
  if (!ssl_) {
    query_warning("login to [%s] without TLS: the password travels unencrypted", address.c_str());
  }

  std::string error;
  const Clock::time_point connect_deadline = Clock::now() + limits.connect_timeout;
  channel_ = QueryChannel::Open(target.host, target.port, tls.get(), connect_deadline, &error);
  if (!channel_) {
    query_error("login to [%s] failed: %s", address.c_str(), error.c_str());
    return false;
  }

  wire::ClientMessage request;
  request.mutable_login()->set_user(user);
  request.mutable_login()->set_password(password);
  const Clock::time_point reply_deadline = Clock::now() + limits.frame_timeout;
  wire::ServiceMessage reply;
  const bool exchanged = Send(request, limits.max_frame_bytes, reply_deadline, &error) &&
                         Receive(&reply, limits.max_frame_bytes, reply_deadline, &error);
  // The request held the password: wipe its copies before anything else happens.
  request.mutable_login()->mutable_password()->assign(password.size(), '\0');
  password.assign(password.size(), '\0');
  if (!exchanged) {
    query_error("login to [%s] as [%s] failed: %s", address.c_str(), user.c_str(), error.c_str());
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
  std::uint32_t received = 0;
  for (;;) {
    const Clock::time_point frame_deadline =
        Earlier(Clock::now() + limits.frame_timeout, query_deadline);
    wire::ServiceMessage message;
    if (!Receive(&message, limits.max_frame_bytes, frame_deadline, error)) return false;
    switch (message.body_case()) {
      case wire::ServiceMessage::kResponse: {
        std::unique_ptr<NembrixQueryResponse> response(message.release_response());
        responses->push_back(response.get());
        response.release();
        ++received;
        break;
      }
      case wire::ServiceMessage::kEnd:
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
  if (responses == nullptr) responses = new std::vector<NembrixQueryResponse*>();
  const QueryLimits limits = this->limits();

  wire::ClientMessage message;
  wire::QueryRequest* request = message.mutable_query();
  request->set_querytype(query_type);
  if (params != nullptr) request->mutable_params()->insert(params->begin(), params->end());
  if (source_types != nullptr) {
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
  if (message.ByteSizeLong() > limits.max_frame_bytes) {
    query_error("type %d refused: the query takes %zu bytes, over the frame cap of %u", query_type,
                message.ByteSizeLong(), limits.max_frame_bytes);
    return false;
  }

  std::lock_guard<std::mutex> session(session_mutex_);
  if (!channel_) {
    query_error("type %d refused: not logged in", query_type);
    return false;
  }
  const Clock::time_point query_deadline = Clock::now() + limits.query_timeout;
  std::string error;
  const std::size_t before = responses->size();
  bool success = false;
  if (!Send(message, limits.max_frame_bytes,
            Earlier(Clock::now() + limits.frame_timeout, query_deadline), &error) ||
      !CollectAnswer(responses, limits, query_deadline, &success, &error)) {
    query_error("type %d to [%s] failed after %zu responses: %s; connection closed", query_type,
                address_.c_str(), responses->size() - before, error.c_str());
    channel_.reset();
    return false;
  }
  debug_query_print("type %d to [%s]: %zu responses, %s", query_type, address_.c_str(),
                    responses->size() - before, success ? "success" : "failure");
  return success;
}

void QueryClientImpl::ReleaseQueryResult(std::vector<NembrixQueryResponse*>*& responses) {
  if (responses == nullptr) return;
  for (NembrixQueryResponse* response : *responses) delete response;
  delete responses;
  responses = nullptr;
}

}  // namespace com::tazq::wyq::query
