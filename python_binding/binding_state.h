// Module-level state of the Python binding shared by its source units: constants, the settings
// taken from the login text, the result buffer of the synchronous financial-information query
// and the way requests fetch the gateway client. No lock: the application calls set-up, login,
// logout and tear-down while no other function of the module runs.
#pragma once

#include <optional>
#include <string>

#include "client/client_lease.h"
#include "registered_notify.h"
#include "wyq_client_factory.h"

class PyLog;

namespace python_binding {

class QueryResultBuffer;

// The binding's version string, sent as application version in every login request.
constexpr char version[] = "python_4.4.0_2023/05/31";
// The value that marks an integer key of a request text as not given.
constexpr int EFFECTIVE_DATA = -999;
// A JSON text whose length plus one is not above this counts as a failed conversion.
constexpr int EFFECTIVE_LENGTH = 1;
// Start of every result sum, and the result of a failed financial-information query.
constexpr int INIT_DATA = 0;
// The longest task-id text python_get_task_id returns, plus one (its terminating zero byte).
constexpr int kTaskIdBufferSize = 1024;

// Settings of the binding (process-wide, changed by the login text, kept across logins; the texts
// are never destroyed).
extern std::string& cert_folder;        // certificate folder of the gateway client's TLS set-up
extern std::string& query_cert_string;  // certificate file of the query client
extern std::string& query_use_ssl;      // address (host:port) of the query service
extern bool isquerySSL;                 // TLS switch of the query client
extern int max_query_size;              // size of the synchronous query's result buffer
extern std::string& username;           // user of the query log-in
extern std::string& password;           // password of the query log-in (kept, never logged)
extern std::string& export_folder;      // kept for compatibility; nothing reads it
extern PyLog* g_log;                    // the sink given to Log_Regist; nothing reads it

// The result buffer of the synchronous financial-information query, freed by python_fini_env.
QueryResultBuffer& query_result_buffer();
// True in a process forked from one in which the financial-information queries ran: their
// locks and the result buffer are copies of the parent's, perhaps held by one of its threads at
// the fork, so nothing here may take them.
bool fin_info_queries_inherited();

// The Notify registered with the handler (the handler is made when missing), held for as long
// as the share lives, so that a replacement meanwhile cannot free it; null when none.
python_binding::NotifyShare registered_notify();

// The factory's client for one market-data request, held for the request's length (a logout
// meanwhile closes it, which ends the request early, and deletes it once the request is out):
// the existing one, or a new one without TLS that is not logged in (python_login replaces such
// a client by one with TLS). Null when none can be had, while a logout is under way, and (with
// an error line naming `entry`) outside python_init_env .. python_fini_env.
class RequestClient {
 public:
  explicit RequestClient(const char* entry);
  RequestClient(const RequestClient&) = delete;
  RequestClient& operator=(const RequestClient&) = delete;

  com::tazq::wyq::gateway::WyqGatewayClient* get() const {
    return lease_ ? lease_->get() : nullptr;
  }

 private:
  std::optional<com::tazq::wyq::gateway::ClientLease<com::tazq::wyq::gateway::ClientFactory>>
      lease_;
};

// True between set-up and tear-down; otherwise false, with the error line "<entry> refused: ...".
bool EnvironmentSetUp(const char* entry);

// "******" for a non-empty secret, the empty text otherwise: what log lines show of it.
const char* masked(const std::string& secret);

}  // namespace python_binding

namespace python_binding {

// The log switches of the sibling query library, which the file-log and console-log functions
// set before the gateway's own.
enum class QueryLogSwitch { kOpenFile, kCloseFile, kOpenCout, kCloseCout };
void query_library_log_switch(QueryLogSwitch which);

}  // namespace python_binding
