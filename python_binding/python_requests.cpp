// The market-data requests of the binding: subscription, playback and query, each built from
// one JSON text and handed to the factory's client. Run on the calling Python thread with the
// interpreter lock released; they block while the client waits for its replies.
#include <string>

#include "MDPlayback.pb.h"
#include "MDQuery.pb.h"
#include "MDSubscribe.pb.h"
#include "SecuritySourceType.pb.h"
#include "base_define.h"
#include "binding_state.h"
#include "client/wyq_gateway_client.h"
#include "json_request.h"
#include "log_define.h"
#include "python_wrapper.h"
#include "result_sum.h"

namespace gw = com::tazq::wyq::gateway;
namespace md = com::tazq::wyq::nembrix::model;
namespace model = com::tazq::wyq::model;

using namespace python_binding;

namespace {

// The subscription action of "DataType": 1 to 4 name the four actions, any other number is
// passed on unchanged.
md::ESubscribeActionType SubscribeAction(int data_type) {
  // Maps the request's numbering onto the enum, e.g. 2 gives ADD; a number outside 1 to 4, such as
  // 7, is cast through as enum value 7 for the client to judge.
  switch (data_type) {
    case 1:
      return md::COVERAGE;
    case 2:
      return md::ADD;
    case 3:
      return md::DECREASE;
    case 4:
      return md::CANCEL;
    default:
      return static_cast<md::ESubscribeActionType>(data_type);
  }
}

// Unlike SubscribeAction, 0 is mapped here too, to DEFAULT_EXRIGHTS_TYPE; 5 would pass through as
// value 5.
md::EPlaybackExrightsType ExrightsType(int value) {
  switch (value) {
    case 0:
      return md::DEFAULT_EXRIGHTS_TYPE;
    case 1:
      return md::NO_EXRIGHTS;
    case 2:
      return md::FORWARD_EXRIGHTS;
    case 3:
      return md::BACKWARD_EXRIGHTS;
    default:
      return static_cast<md::EPlaybackExrightsType>(value);
  }
}

// Returns a plain int because the query message takes its type as an int; 9, for example, is sent
// as query type 9.
int QueryType(int data_type) {
  switch (data_type) {
    case 1:
      return gw::QUERY_TYPE_BASE_INFORMATION;
    case 2:
      return gw::QUERY_TYPE_LATEST_BASE_INFORMATION;
    case 3:
      return gw::QUERY_TYPE_STATUS;
    case 4:
      return gw::QUERY_TYPE_ETF_BASE_INFORMATION;
    default:
      return data_type;
  }
}

// An integer member with its trace line when taken.
int TracedInt(const json_t* object, const char* key, const char* format) {
  // A key given with the value -999 is indistinguishable from one not given, so {"Sort": -999} is
  // traced and treated exactly as if Sort were absent.
  const int value = IntMember(object, key);
  if (value != EFFECTIVE_DATA && gw::is_trace()) gw::debug_print(format, value);
  return value;
}

// A string member with its trace line when taken; empty when not given.
std::string TracedString(const json_t* object, const char* key, const char* format) {
  // A string given as "" comes back the same as one not given, and callers treat both as missing.
  std::string value;
  if (StringMember(object, key, &value) && gw::is_trace()) gw::debug_print(format, value.c_str());
  return value;
}

void TraceError(const char* line) {
  if (gw::is_trace()) gw::error_print("%s", line);
}

// Builds one detail per array element, each with exactly one security source type and one market
// data type. An element that is not an object, or lacks any of the three integers, is skipped with
// an error line. The message is sent even when every element was skipped.
int SubscribeBySourceType(gw::WyqGatewayClient* client, md::ESubscribeActionType action,
                          const json_t* elements) {
  md::SubscribeBySourceType message;
  std::size_t index;
  const json_t* element;
  json_array_foreach(elements, index, element) {
    const int source = TracedInt(element, "ESecurityIDSource", "ESecurityIDSource: %d \r\n");
    const int type = TracedInt(element, "ESecurityType", "ESecurityType: %d \r\n");
    const int kind = TracedInt(element, "EMarketDataType", "EMarketDataType: %d \r\n");
    if (source == EFFECTIVE_DATA || type == EFFECTIVE_DATA || kind == EFFECTIVE_DATA) {
      TraceError("subscribe parameter non conformance");
      continue;
    }
    md::SubscribeBySourceTypeDetail* detail = message.add_subscribebysourcetypedetail();
    md::SecuritySourceType* source_type = detail->mutable_securitysourcetypes();
    source_type->set_securitytype(static_cast<model::ESecurityType>(type));
    source_type->set_securityidsource(static_cast<model::ESecurityIDSource>(source));
    detail->add_marketdatatypes(static_cast<md::EMarketDataType>(kind));
  }
  // Returns the client's result unchanged for python_subscribe to add to its sum.
  return client->SubscribeBySourceType(action, &message);
}

// One detail per element, each holding one security ID and one market data type; the rules for
// skipping elements are the same as for source types.
int SubscribeByID(gw::WyqGatewayClient* client, md::ESubscribeActionType action,
                  const json_t* elements) {
  md::SubscribeByID message;
  std::size_t index;
  const json_t* element;
  json_array_foreach(elements, index, element) {
    const std::string id = TracedString(element, "TAZQSecurityID", "TAZQSecurityID: %s \r\n");
    const int kind = TracedInt(element, "EMarketDataType", "EMarketDataType: %d \r\n");
    if (id.empty() || kind == EFFECTIVE_DATA) {
      TraceError("subscribe parameter non conformance");
      continue;
    }
    md::SubscribeByIDDetail* detail = message.add_subscribebyiddetails();
    detail->set_tazqsecurityid(id);
    detail->add_marketdatatypes(static_cast<md::EMarketDataType>(kind));
  }
  return client->SubscribeByID(action, &message);
}

}  // namespace

// The request is parsed and traced before the client is leased, so the text appears in the trace
// even when the call ends with INVALID_CLIENT.
int python_subscribe(const char* json, int unused) {
  (void)unused;
  ResultSum sum;
  JsonRequest request(json, "subscribe json:%s\r\n", "load subscribe json failed: %s");
  const json_t* root = request.root();
  const RequestClient lease("python_subscribe");
  gw::WyqGatewayClient* const client = lease.get();
  if (client == nullptr) return gw::INVALID_CLIENT;
  md::ESubscribeActionType action = md::COVERAGE;
  const int data_type = IntMember(root, "DataType");
  // The trace line shows the mapped action's number; DataType 3, for example, logs DECREASE's
  // value. Without DataType the action stays COVERAGE.
  if (data_type != EFFECTIVE_DATA) {
    action = SubscribeAction(data_type);
    if (gw::is_trace()) gw::debug_print("DataType: %d \r\n", static_cast<int>(action));
  }
  // Both arrays may be given: each sends its own request, source types first, and both results go
  // into the one sum.
  if (const json_t* types = ArrayMember(root, "MarketdataTypes")) {
    sum.Add(SubscribeBySourceType(client, action, types));
  }
  if (const json_t* ids = ArrayMember(root, "TAZQSecurityIDs")) {
    sum.Add(SubscribeByID(client, action, ids));
  }
  return sum.value();
}

int python_request_playback(const char* json, int unused) {
  (void)unused;
  ResultSum sum;
  JsonRequest request(json, "request playback json:%s\r\n",
                      "load request playback json failed: %s");
  const json_t* root = request.root();
  const RequestClient lease("python_request_playback");
  gw::WyqGatewayClient* const client = lease.get();
  if (client == nullptr) return gw::INVALID_CLIENT;
  // DataType has no effect on the playback request.
  TracedInt(root, "DataType", "DataType: %d \r\n");  // logged only
  const std::string start_time = TracedString(root, "StartTime", "StartTime: %s \r\n");
  const std::string stop_time = TracedString(root, "EndTime", "EndTime: %s \r\n");
  std::string task_id;
  // TaskID is read without a trace line; when it is not given, every request carries an empty task
  // ID.
  StringMember(root, "TaskID", &task_id);
  md::EPlaybackExrightsType exrights = md::DEFAULT_EXRIGHTS_TYPE;
  const int exrights_given = TracedInt(root, "ExrightsType", "ExrightsType: %d \r\n");
  if (exrights_given != EFFECTIVE_DATA) exrights = ExrightsType(exrights_given);
  int sort = TracedInt(root, "Sort", "Sort: %d \r\n");
  if (sort == EFFECTIVE_DATA) sort = 0;

  const json_t* ids = ArrayMember(root, "TAZQSecurityIDs");
  std::size_t index;
  const json_t* element;
  // ArrayMember gives null for a missing array; jansson reports its size as zero, so the loop does
  // not run, nothing is sent and the empty sum is returned.
  json_array_foreach(ids, index, element) {
    const std::string id = TracedString(element, "TAZQSecurityID", "TAZQSecurityID: %s \r\n");
    const int kind = TracedInt(element, "EMarketDataType", "EMarketDataType: %d \r\n");
    if (id.empty() || kind == EFFECTIVE_DATA) {
      TraceError("request playback parameter non conformance");
      continue;
    }
    // A fresh message for each element: one playback request per security, each sharing the
    // top-level task ID, times, exrights type and sort.
    md::PlaybackRequest playback;
    playback.set_taskid(task_id);
    playback.add_tazqsecurityids(id);
    playback.set_replaydatatype(static_cast<md::EMarketDataType>(kind));
    playback.set_exrightstype(exrights);
    playback.set_starttime(start_time);
    playback.set_stoptime(stop_time);
    playback.set_sorttype(sort);
    sum.Add(client->RequestPlayback(&playback));
  }
  return sum.value();
}

// Exactly one query is sent and its result is returned directly, even when both arrays are missing
// or empty.
int python_request_mdquery(const char* json, int unused) {
  (void)unused;
  JsonRequest request(json, "request mdquery json:%s\r\n", "load request mdquery json failed: %s");
  const json_t* root = request.root();
  const RequestClient lease("python_request_mdquery");
  gw::WyqGatewayClient* const client = lease.get();
  if (client == nullptr) return gw::INVALID_CLIENT;
  int query_type = gw::QUERY_TYPE_LATEST_BASE_INFORMATION;
  const int data_type = TracedInt(root, "DataType", "DataType: %d \r\n");
  if (data_type != EFFECTIVE_DATA) query_type = QueryType(data_type);
  md::MDQueryRequest query;
  query.set_querytype(query_type);
  std::size_t index;
  const json_t* element;
  const json_t* types = ArrayMember(root, "MarketdataTypes");
  json_array_foreach(types, index, element) {
    const int source = TracedInt(element, "ESecurityIDSource", "ESecurityIDSource: %d \r\n");
    const int type = TracedInt(element, "ESecurityType", "ESecurityType: %d \r\n");
    // An incomplete element is skipped here without an error line, unlike the subscription and
    // playback requests.
    if (source == EFFECTIVE_DATA || type == EFFECTIVE_DATA) continue;
    md::SecuritySourceType* source_type = query.add_securitysourcetype();
    source_type->set_securitytype(static_cast<model::ESecurityType>(type));
    source_type->set_securityidsource(static_cast<model::ESecurityIDSource>(source));
  }
  const json_t* ids = ArrayMember(root, "TAZQSecurityIDs");
  json_array_foreach(ids, index, element) {
    // Here the IDs are plain strings, not objects. A non-string element is skipped, and an empty
    // string is traced but not added.
    if (!json_is_string(element)) continue;
    const std::string id(json_string_value(element), json_string_length(element));
    if (gw::is_trace()) gw::debug_print("TAZQSecurityID: %s \r\n", id.c_str());
    if (!id.empty()) query.add_tazqsecurityids(id);
  }
  return client->RequestMDQuery(&query);
}
