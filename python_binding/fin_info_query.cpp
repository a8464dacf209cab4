// The financial-information queries over the query library: the synchronous form answers in the
// process's one result buffer, the asynchronous form through Notify::OnFinInfoQueryResponse on
// the caller's thread. Also the query library's log switches. Entered by Python threads with
// the interpreter lock released; synchronous queries run one at a time. A Ctrl-C ends a query's
// waits, and a KeyboardInterrupt raised by a callback ends the deliveries (KeyboardInterrupt
// follows on return); no exception leaves an entry. In a process forked from one in which a
// client lived or these queries ran, both entries refuse at once, taking none of their locks.
#include <cxxabi.h>
#include <jansson.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SecuritySourceType.pb.h"
#include "base/base_define_internal.h"
#include "base/process_fork.h"
#include "base_define.h"
#include "binding_state.h"
#include "callback_bridge.h"
#include "json/json2pb.h"
#include "json_request.h"
#include "log_define.h"
#include "notify.h"
#include "python_interrupt.h"
#include "python_wrapper.h"
#include "query_result_buffer.h"
#include "wyq_query_client.h"

namespace gw = com::tazq::wyq::gateway;
namespace q = com::tazq::wyq::query;
namespace model = com::tazq::wyq::model;

namespace python_binding {

void query_library_log_switch(QueryLogSwitch which) {
  switch (which) {
    case QueryLogSwitch::kOpenFile:
      q::open_query_file_log();
      break;
    case QueryLogSwitch::kCloseFile:
      q::close_query_file_log();
      break;
    case QueryLogSwitch::kOpenCout:
      q::open_query_cout_log();
      break;
    case QueryLogSwitch::kCloseCout:
      q::close_query_cout_log();
      break;
  }
}

}  // namespace python_binding

using namespace python_binding;

namespace {

// The text given to the query library as the calling application's name.
const char kApplication[] = "101";

// Which of the two functions runs: their log lines and a few steps differ.
enum class Form { kSync, kAsync };

// The log lines of one form.
struct FormTexts {
  const char* text_format;
  const char* parse_failure_format;
  const char* creation_failed;
  const char* login_failed;
  const char* ids_skipped;
  const char* query_failed;
};

const FormTexts& Texts(Form form) {
  static const FormTexts sync_texts{
      "request sync query json:%s\r\n",
      "load request sync query json failed: %s",
      "request sync query client creation  failed",
      "request sync query login failed",
      " request sync query parameter TAZQSecurityIDs  non conformance",
      "request sync query failed"};
  static const FormTexts async_texts{
      "request async query json:%s\r\n",
      "load request async query json failed: %s",
      "request async query client creation  failed",
      "request async query login failed",
      " request async query parameter TAZQSecurityIDs  non conformance",
      "request async query failed"};
  return form == Form::kSync ? sync_texts : async_texts;
}

void TraceError(const char* line) {
  if (gw::is_trace()) gw::error_print("%s", line);
}

// The fork generation of the process in which the queries first ran, kNoQueries before. A
// process forked from that one holds copies of their query clients (whose connections are the
// parent's) and of the locks below and of the result buffer's, any of which a thread of the
// parent may have held at the fork.
constexpr std::uint64_t kNoQueries = UINT64_MAX;
std::atomic<std::uint64_t> g_queries_generation{kNoQueries};

// True when the queries may run in this process, which it then records as one where they ran;
// otherwise false with the error line "<entry> refused: ...". In a process forked from one in
// which a client lived, the library's threads may have held the TLS library's locks as well.
bool QueriesUsableHere(const char* entry) {
  const std::uint64_t here = gw::fork_generation();
  std::uint64_t first = kNoQueries;
  const bool ran_elsewhere =
      !g_queries_generation.compare_exchange_strong(first, here) && first != here;
  if (!ran_elsewhere && !gw::forked_from_live_clients()) return true;
  gw::error_print(
      "%s refused: this process was forked from one in which %s; query from that process or "
      "from one started afresh",
      entry, ran_elsewhere ? "financial-information queries ran" : "a client lived");
  return false;
}

// The synchronous queries share the one result buffer: the whole query, from the log-in to the
// last byte written, runs under this lock, so a returned buffer is never one that another query
// is still clearing or filling.
std::mutex& SyncQueryMutex() {
  static std::mutex mutex;
  return mutex;
}

// Takes the synchronous queries' lock, trying in short turns so that a Ctrl-C is seen; false
// when the calling thread's interrupt check asked to give up first. (A plain mutex tried in
// turns: timed waits on a mutex are not seen by the thread sanitizer of the tests.)
bool LockSyncQueries(std::unique_lock<std::mutex>* lock, q::ScopedInterruptCheck* interrupt) {
  constexpr std::chrono::milliseconds kTurn{10};
  while (!lock->try_lock()) {
    if (interrupt->Ask()) return false;
    std::this_thread::sleep_for(kTurn);
  }
  return true;
}

// Runs the body of an entry; an exception it throws (memory) is logged and gives `failed`.
template <typename Result, typename Body>
Result NoThrow(const char* entry, Result failed, Body&& body) {
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;  // a thread's cancellation unwind passes on
  } catch (const std::bad_alloc&) {
    gw::error_print("%s failed: out of memory", entry);
  } catch (const std::exception& e) {
    gw::error_print("%s failed: %s", entry, e.what());
  } catch (...) {
    gw::error_print("%s failed: unexpected failure", entry);
  }
  return failed;
}

// What one query text asks for. The parameter map always exists; each list only when its key
// holds an array (null tells the service that no list was given).
struct QueryInput {
  int query_type = EFFECTIVE_DATA;
  std::unique_ptr<std::map<std::string, std::string>> params =
      std::make_unique<std::map<std::string, std::string>>();
  std::unique_ptr<std::vector<q::SecuritySourceType>> source_types;
  std::unique_ptr<std::vector<std::string>> security_ids;
};

void ReadParams(const json_t* root, Form form, QueryInput* input) {
  const json_t* params = json_object_get(root, "Params");
  if (!json_is_object(params)) params = nullptr;
  if (form == Form::kSync) {
    gw::debug_print("params: size %d", params ? static_cast<int>(json_object_size(params)) : 0);
  }
  if (params == nullptr) return;
  const bool trace = gw::is_trace();
  const char* key;
  const json_t* value;
  json_object_foreach(const_cast<json_t*>(params), key, value) {
    if (form == Form::kSync && trace) gw::debug_print("params: key=%s \r\n", key);
    if (!json_is_string(value)) continue;
    const std::string text(json_string_value(value), json_string_length(value));
    (*input->params)[key] = text;
    if (trace) gw::debug_print("params: key=%s value=%s \r\n", key, text.c_str());
  }
}

void ReadSecurityIds(const json_t* root, Form form, QueryInput* input) {
  const json_t* ids = ArrayMember(root, "TAZQSecurityIDs");
  if (ids == nullptr) return;
  input->security_ids = std::make_unique<std::vector<std::string>>();
  std::size_t index;
  const json_t* element;
  json_array_foreach(ids, index, element) {
    if (json_is_string(element)) {
      const std::string id(json_string_value(element), json_string_length(element));
      if (form == Form::kAsync) {
        std::printf("TAZQSecurityID: %s \r\n", id.c_str());
        std::fflush(stdout);
      } else if (gw::is_trace()) {
        gw::debug_print("TAZQSecurityID: %s \r\n", id.c_str());
      }
      if (!id.empty()) {
        input->security_ids->push_back(id);
        continue;
      }
    }
    TraceError(Texts(form).ids_skipped);
  }
}

// An integer member with its trace line when taken.
int TracedInt(const json_t* object, const char* key, const char* format) {
  const int value = IntMember(object, key);
  if (value != EFFECTIVE_DATA && gw::is_trace()) gw::debug_print(format, value);
  return value;
}

void ReadSourceTypes(const json_t* root, QueryInput* input) {
  const json_t* types = ArrayMember(root, "MarketdataTypes");
  if (types == nullptr) return;
  input->source_types = std::make_unique<std::vector<q::SecuritySourceType>>();
  std::size_t index;
  const json_t* element;
  json_array_foreach(types, index, element) {
    const int source = TracedInt(element, "ESecurityIDSource", "ESecurityIDSource: %d \r\n");
    const int type = TracedInt(element, "ESecurityType", "ESecurityType: %d \r\n");
    if (source == EFFECTIVE_DATA || type == EFFECTIVE_DATA) continue;
    q::SecuritySourceType& added = input->source_types->emplace_back();
    added.set_securitytype(static_cast<model::ESecurityType>(type));
    added.set_securityidsource(static_cast<model::ESecurityIDSource>(source));
  }
}

QueryInput ReadQueryKeys(const json_t* root, Form form) {
  QueryInput input;
  input.query_type = TracedInt(root, "DataType", "DataType: %d \r\n");
  ReadParams(root, form, &input);
  ReadSecurityIds(root, form, &input);
  ReadSourceTypes(root, &input);
  return input;
}

// A query client of the current settings, logged in to the query service; null (with the
// form's trace line) when it cannot be made or the log-in fails.
q::QueryClient* LoggedInClient(Form form) {
  q::QueryClient* client =
      q::QueryClientFactory::Instance()->CreateClient(isquerySSL, query_cert_string);
  if (client == nullptr) {
    TraceError(Texts(form).creation_failed);
    return nullptr;
  }
  // An answer may take up to the result buffer's size, when that was raised over the
  // library's bound of one answer.
  q::QueryLimits limits = client->limits();
  const std::uint64_t answer_bytes =
      std::max<std::uint64_t>(q::QueryLimits{}.max_answer_bytes, max_query_size);
  if (limits.max_answer_bytes < answer_bytes) {
    limits.max_answer_bytes = answer_bytes;
    client->set_limits(limits);
  }
  if (!client->Login(username, password, query_use_ssl)) {
    TraceError(Texts(form).login_failed);
    return nullptr;
  }
  return client;
}

// The responses of one query, handed back to the library when the query ends.
class ResponseList {
 public:
  explicit ResponseList(q::QueryClient* client) : client_(client) {}
  ~ResponseList() { client_->ReleaseQueryResult(list_); }
  ResponseList(const ResponseList&) = delete;
  ResponseList& operator=(const ResponseList&) = delete;

  std::vector<q::NembrixQueryResponse*>*& list() { return list_; }
  std::size_t size() const { return list_ ? list_->size() : 0; }
  const q::NembrixQueryResponse& at(std::size_t i) const { return *(*list_)[i]; }

 private:
  q::QueryClient* client_;
  std::vector<q::NembrixQueryResponse*>* list_ = nullptr;
};

// True when the query succeeded; `responses` holds what arrived in either case.
bool RunQuery(q::QueryClient* client, QueryInput* input, ResponseList* responses) {
  std::map<std::string, std::string>* params = input->params.get();
  return client->Query(responses->list(), input->query_type, params, input->source_types.get(),
                       input->security_ids.get(), kApplication);
}

// The JSON text of one response; empty when it cannot be converted.
std::string ResponseText(const q::NembrixQueryResponse& response) {
  try {
    return pb2json(response);
  } catch (const std::exception&) {
    return std::string();
  }
}

bool IsEffective(const std::string& text) {
  return static_cast<long long>(text.size()) + 1 > EFFECTIVE_LENGTH;
}

// Writes `text` as a JSON string (quoted; '"', '\\', \b \f \n \r \t and other bytes below
// 0x20 escaped as jansson writes them) in short pieces; false once the writer is full.
bool WriteQuoted(const std::string& text, QueryResultBuffer::SuccessWriter* out) {
  static const char kHex[] = "0123456789ABCDEF";
  constexpr std::size_t kPiece = 4096;
  constexpr std::size_t kLongestEscape = 6;
  char piece[kPiece];
  std::size_t used = 0;
  piece[used++] = '"';
  for (const char c : text) {
    if (kPiece - used < kLongestEscape + 1) {  // room for the longest escape and the last quote
      if (!out->Append(piece, used)) return false;
      used = 0;
    }
    const auto byte = static_cast<unsigned char>(c);
    const char* escape = nullptr;
    switch (c) {
      case '"':
        escape = "\\\"";
        break;
      case '\\':
        escape = "\\\\";
        break;
      case '\b':
        escape = "\\b";
        break;
      case '\f':
        escape = "\\f";
        break;
      case '\n':
        escape = "\\n";
        break;
      case '\r':
        escape = "\\r";
        break;
      case '\t':
        escape = "\\t";
        break;
      default:
        break;
    }
    if (escape != nullptr) {
      piece[used++] = escape[0];
      piece[used++] = escape[1];
    } else if (byte < 0x20) {
      const char code[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
      std::memcpy(piece + used, code, sizeof(code));
      used += sizeof(code);
    } else {
      piece[used++] = c;
    }
  }
  piece[used++] = '"';
  return out->Append(piece, used);
}

// Writes the JSON array of the responses' texts (one string element each, in order, as
// json_dumps writes it) straight into the result buffer. Stops at once when the text passes the
// buffer's size: the buffer then holds the too-large form, and no more of the answer is
// converted, so an answer's text never takes more memory than the buffer and one response.
void WriteResponsesArray(const ResponseList& responses, QueryResultBuffer* buffer) {
  QueryResultBuffer::SuccessWriter out(buffer);
  if (!out.Append("[", 1)) return;
  const bool trace = gw::is_trace();
  bool first = true;
  for (std::size_t i = 0; i < responses.size(); ++i) {
    const std::string text = ResponseText(responses.at(i));
    if (IsEffective(text)) {
      if (!first && !out.Append(", ", 2)) return;
      if (!WriteQuoted(text, &out)) return;
      first = false;
    } else {
      TraceError("DerviteQueryResponse change jasson failed!");
    }
    if (trace) q::debug_query_print("%s", responses.at(i).resultdata().DebugString().c_str());
  }
  if (!out.Append("]", 1)) return;
  if (gw::is_trace()) {
    gw::debug_print("data size: %d \r\n",
                    static_cast<int>(std::min<std::size_t>(out.length(), INT_MAX)));
  }
  out.Finish();
}

void WriteFailure(const ResponseList& responses, QueryResultBuffer* buffer) {
  TraceError(Texts(Form::kSync).query_failed);
  for (std::size_t i = 0; i < responses.size(); ++i) {
    const q::NembrixQueryResponse& response = responses.at(i);
    if (!response.issuccess()) {
      buffer->WriteFailure(true, response.errorcontext().errorcode(),
                           response.errorcontext().message());
      return;
    }
  }
  buffer->WriteFailure(false, 0, std::string());
}

void WriteSuccess(const ResponseList& responses, QueryResultBuffer* buffer) {
  if (gw::is_trace())
    q::debug_query_print("sync response size %d", static_cast<int>(responses.size()));
  WriteResponsesArray(responses, buffer);
}

// Makes (when missing or smaller than the configured size) and clears the result buffer. A
// size the process cannot get is refused with an error line, never a crash.
bool PrepareResultBuffer(QueryResultBuffer* buffer) {
  if ((buffer->data() == nullptr || buffer->size() < max_query_size) && gw::is_trace()) {
    gw::debug_print("create query data, data size is %d", max_query_size);
  }
  if (buffer->Prepare(max_query_size)) return true;
  gw::error_print("request sync query: cannot make a result buffer of %d bytes", max_query_size);
  return false;
}

// Calls OnFinInfoQueryResponse once per response, in order. A KeyboardInterrupt raised by a
// callback ends the deliveries: it is kept for the entry to raise.
void DeliverResponses(const ResponseList& responses) {
  // The share keeps the Notify alive through the callbacks, even if another thread registers a
  // new one meanwhile.
  const python_binding::NotifyShare registered = registered_notify();
  if (!registered) return;
  Notify* const notify = registered->notify();
  for (std::size_t i = 0; i < responses.size(); ++i) {
    std::string text = ResponseText(responses.at(i));
    if (!IsEffective(text)) {
      TraceError("python_request_fin_info_query_async change jasson failed!");
      continue;
    }
    const bool carry_on = DeliverCallback(
        [&] { notify->OnFinInfoQueryResponse(&text[0], static_cast<int>(text.size())); },
        /*keep_interrupt=*/true);
    if (!carry_on) return;
  }
}

// Runs the query and writes its answer into the result buffer, under the buffer's hold from
// making the buffer to its last byte. Null when the buffer cannot be had, or when
// python_fini_env released it meanwhile.
void* AnswerIntoBuffer(q::QueryClient* client, QueryInput* input) {
  QueryResultBuffer& buffer = query_result_buffer();
  {
    const std::unique_lock<std::mutex> hold = buffer.Hold();
    if (!PrepareResultBuffer(&buffer)) return nullptr;
  }
  ResponseList responses(client);
  const bool succeeded = RunQuery(client, input, &responses);
  const std::unique_lock<std::mutex> hold = buffer.Hold();
  if (buffer.data() == nullptr || !gw::is_env_set_up()) return nullptr;
  if (succeeded) {
    WriteSuccess(responses, &buffer);
  } else {
    WriteFailure(responses, &buffer);
  }
  return buffer.data();
}

}  // namespace

bool python_binding::fin_info_queries_inherited() {
  const std::uint64_t first = g_queries_generation.load();
  return first != kNoQueries && first != gw::fork_generation();
}

void* python_request_fin_info_query_sync(const char* json, int unused) {
  (void)unused;
  return NoThrow("request sync query", static_cast<void*>(nullptr), [&]() -> void* {
    q::ScopedInterruptCheck ctrl_c(&PythonInterruptPending, nullptr);
    const FormTexts& texts = Texts(Form::kSync);
    std::optional<JsonRequest> request;
    request.emplace(json, texts.text_format, texts.parse_failure_format);
    if (!EnvironmentSetUp("python_request_fin_info_query_sync")) return nullptr;
    if (!QueriesUsableHere("python_request_fin_info_query_sync")) return nullptr;
    std::unique_lock<std::mutex> one_at_a_time(SyncQueryMutex(), std::defer_lock);
    if (!LockSyncQueries(&one_at_a_time, &ctrl_c)) return nullptr;
    q::QueryClient* client = LoggedInClient(Form::kSync);
    if (client == nullptr) return nullptr;
    QueryInput input = ReadQueryKeys(request->root(), Form::kSync);
    request.reset();
    return AnswerIntoBuffer(client, &input);
  });
}

int python_request_fin_info_query_async(const char* json, int unused) {
  (void)unused;
  return NoThrow("request async query", INIT_DATA, [&]() -> int {
    q::ScopedInterruptCheck ctrl_c(&PythonInterruptPending, nullptr);
    const FormTexts& texts = Texts(Form::kAsync);
    std::optional<JsonRequest> request;
    request.emplace(json, texts.text_format, texts.parse_failure_format);
    if (!EnvironmentSetUp("python_request_fin_info_query_async")) return gw::INVALID_CLIENT;
    if (!QueriesUsableHere("python_request_fin_info_query_async")) return gw::INVALID_CLIENT;
    q::QueryClient* client = LoggedInClient(Form::kAsync);
    if (client == nullptr) return gw::INVALID_CLIENT;
    QueryInput input = ReadQueryKeys(request->root(), Form::kAsync);
    ResponseList responses(client);
    const bool succeeded = RunQuery(client, &input, &responses);
    if (!succeeded) TraceError(texts.query_failed);
    request.reset();
    if (gw::is_trace()) {
      q::debug_query_print("async response size %d", static_cast<int>(responses.size()));
    }
    // After a Ctrl-C, KeyboardInterrupt comes first: no callback runs before it.
    if (!ctrl_c.interrupted()) DeliverResponses(responses);
    return succeeded ? 1 : INIT_DATA;
  });
}
