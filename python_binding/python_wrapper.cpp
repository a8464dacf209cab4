// The binding's module-level state, set-up and tear-down, the login from one JSON text, the
// logout and the pass-through functions. Entered by the Python thread that calls the module
// (interpreter lock released); the login also runs OnLoginSuccess on that thread.
#include "python_wrapper.h"

#include <cstdio>
#include <string>
#include <vector>

#include "base/base_define_internal.h"
#include "base/base_utilities.h"
#include "base/never_destroyed.h"
#include "base_define.h"
#include "binding_state.h"
#include "callback_bridge.h"
#include "client/client_lease.h"
#include "client/wyq_gateway_client.h"
#include "json_request.h"
#include "log_define.h"
#include "py_log.h"
#include "python_handle.h"
#include "query_result_buffer.h"
#include "registered_notify.h"
#include "wyq_client_factory.h"

namespace gw = com::tazq::wyq::gateway;

namespace python_binding {

namespace {

// The settings' texts are never destroyed: a daemon thread may still read them in a query while
// the process exits.
gw::NeverDestroyed<std::string> cert_folder_text("./cert");
gw::NeverDestroyed<std::string> query_cert_text("./cert/ZQNembrixCA.crt");
gw::NeverDestroyed<std::string> query_address_text("127.0.0.1:9552");
gw::NeverDestroyed<std::string> username_text;
gw::NeverDestroyed<std::string> password_text;
gw::NeverDestroyed<std::string> export_folder_text("./export_folder");

}  // namespace

std::string& cert_folder = *cert_folder_text;
std::string& query_cert_string = *query_cert_text;
std::string& query_use_ssl = *query_address_text;
bool isquerySSL = true;
int max_query_size = 104857600;
std::string& username = *username_text;
std::string& password = *password_text;
std::string& export_folder = *export_folder_text;

namespace {

PyLog load_time_log;
// The synchronous query's result buffer. Never destroyed: a thread may still be inside a query
// while the process exits.
gw::NeverDestroyed<QueryResultBuffer> query_data;
// The thread count of a login when the text gives none.
constexpr int kDefaultThreadCount = 4;

struct LoginParameters {
  std::string user;
  std::string credential;  // password, or token when is_token
  std::string ip;
  int port = EFFECTIVE_DATA;
  bool is_token = false;
  int thread_count = kDefaultThreadCount;
  std::vector<std::string> backups;
};

void WriteLine(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// Reads the login keys in the order of the login's key table; the settings they carry change
// whatever the outcome of the login.
void ReadLoginKeys(const json_t* root, LoginParameters* p) {
  const bool trace = gw::is_trace();
  if (StringMember(root, "UserName", &p->user) && trace) {
    gw::debug_print("UserName: %s \r\n", p->user.c_str());
  }
  username = p->user;
  if (StringMember(root, "Password", &p->credential) && trace) {
    gw::debug_print("Password: %s \r\n", masked(p->credential));
  }
  password = p->credential;
  if (StringMember(root, "MainServerIP", &p->ip) && trace) {
    gw::debug_print("MainServerIP: %s \r\n", p->ip.c_str());
  }
  p->port = IntMember(root, "MainServerPort");
  if (p->port != EFFECTIVE_DATA && trace) gw::debug_print("MainServerPort: %d \r\n", p->port);
  std::string text;
  if (StringMember(root, "QueryAddress", &text) && !text.empty()) query_use_ssl = text;
  if (StringMember(root, "QueryCert", &text)) {
    if (!text.empty()) query_cert_string = text;
    if (trace) gw::debug_print("QueryCert: %s \r\n", text.c_str());
  }
  if (BoolMember(root, "IsToken", &p->is_token) && trace) {
    gw::debug_print("is_token: %d \r\n", p->is_token ? 1 : 0);
  }
  if (BoolMember(root, "QuerySSL", &isquerySSL) && trace) {
    gw::debug_print("QuerySSL: %d \r\n", isquerySSL ? 1 : 0);
  }
  const int max_size = IntMember(root, "QueryMaxQuerySize");
  if (max_size != EFFECTIVE_DATA && max_size > max_query_size) {
    max_query_size = max_size;
    if (trace) gw::debug_print("QueryMaxQuerySize: %d \r\n", max_query_size);
  }
  const int threads = IntMember(root, "Thread_Count");
  p->thread_count = threads == EFFECTIVE_DATA ? kDefaultThreadCount : threads;
  if (threads != EFFECTIVE_DATA && trace) gw::debug_print("THREAD_COUNT: %d \r\n", threads);
  if (StringMember(root, "CertPath", &text)) {
    if (!text.empty()) cert_folder = text;
    if (trace) gw::debug_print("CertPath: %s \r\n", text.c_str());
  }
  if (const json_t* servers = ArrayMember(root, "BackServer")) {
    std::size_t index;
    const json_t* element;
    json_array_foreach(servers, index, element) {
      std::string ip;
      const int port = IntMember(element, "Port");
      if (StringMember(element, "IP", &ip) && port != EFFECTIVE_DATA) {
        p->backups.push_back(ip + ":" + std::to_string(port));
      }
    }
  }
}

// The client of a login: the factory's client made with TLS from `cert_folder`, so that the
// discovery connection always runs over TLS with the core's peer verification. A client without
// TLS (which a request makes when there is none) is replaced in one step against the requests
// on other threads: none of them can put such a client in between. Null when no client with TLS
// can be had (with an error line when the factory's client has none).
gw::WyqGatewayClient* LoginClient() {
  gw::WyqGatewayClient* client =
      gw::CreateClientOfKind<gw::ClientFactory>(true, cert_folder.c_str());
  if (client == nullptr || client->use_ssl()) return client;
  gw::error_print("python_login refused: the gateway client has no TLS for the discovery login");
  return nullptr;
}

void DestroyClient() {
  gw::ClientFactory::Uninstance();
}

}  // namespace

// Before python_init_env and after python_fini_env no client may be made: after fini_env, ACE
// is finalised and the client's first thread would crash the process.
bool EnvironmentSetUp(const char* entry) {
  if (gw::is_env_set_up()) return true;
  gw::error_print("%s refused: the environment is not set up (call python_init_env first)", entry);
  return false;
}

PyLog* g_log = &load_time_log;

QueryResultBuffer& query_result_buffer() {
  return *query_data;
}

python_binding::NotifyShare registered_notify() {
  return globalhandle(true)->registered();
}

RequestClient::RequestClient(const char* entry) {
  if (EnvironmentSetUp(entry)) lease_.emplace(false, "./cert");
}

const char* masked(const std::string& secret) {
  return secret.empty() ? "" : "******";
}

}  // namespace python_binding

using namespace python_binding;

PythonHandle* globalhandle(bool create) {
  // Never destroyed: an asynchronous query's thread may still look for the registered Notify
  // while python_fini_env runs or the process exits.
  static gw::NeverDestroyed<PythonHandle> handler;
  if (create) return &*handler;
  handler->Regist(nullptr);
  return nullptr;
}

void Notify_Regist(Notify* notify) {
  globalhandle(true)->Regist_Notify(notify);
}

void python_binding::RegistNotifyShare(NotifyShare share) {
  globalhandle(true)->Regist(std::move(share));
}

void Log_Regist(PyLog* log) {
  g_log = log;
}

void python_init_env() {
  gw::init_env();
  WriteLine("init env ...\n");
  gw::set_dll_version(version);
  globalhandle(true);
}

void python_fini_env() {
  if (InsideCallback()) {
    gw::error_print(
        "python_fini_env refused: called from a callback, whose thread it would wait for");
    return;
  }
  DestroyClient();  // a live client would keep calling the handler emptied below
  gw::fini_env();
  WriteLine("fini env ...\n");
  globalhandle(false);
  // An inherited buffer is left as it is: its lock may have been held at the fork.
  if (!fin_info_queries_inherited()) query_data->Release();
}

void python_open_file_log() {
  query_library_log_switch(QueryLogSwitch::kOpenFile);
  gw::open_file_log();
}
void python_close_file_log() {
  query_library_log_switch(QueryLogSwitch::kCloseFile);
  gw::close_file_log();
}
void python_open_cout_log() {
  query_library_log_switch(QueryLogSwitch::kOpenCout);
  gw::open_cout_log();
}
void python_close_cout_log() {
  query_library_log_switch(QueryLogSwitch::kCloseCout);
  gw::close_cout_log();
}
void python_open_trace() {
  gw::open_trace();
}
void python_close_trace() {
  gw::close_trace();
}
bool python_is_trace() {
  return gw::is_trace();
}
void python_open_compress() {
  gw::open_compress();
}
void python_close_compress() {
  gw::close_compress();
}
bool python_is_compress() {
  return gw::is_compress();
}
void python_open_response_callback() {
  gw::open_response_callback();
}
void python_close_response_callback() {
  gw::close_response_callback();
}
bool python_is_response_callback() {
  return gw::is_response_callback();
}
void python_debug_print(const char* text) {
  gw::debug_print("%s", text ? text : "");
}
void python_warning_print(const char* text) {
  gw::warning_print("%s", text ? text : "");
}
void python_error_print(const char* text) {
  gw::error_print("%s", text ? text : "");
}

const char* python_get_version() {
  return version;
}

// Python threads call these at the same time, and the generated glue copies the text into a
// Python string after the call returns: each thread keeps its own text, valid until its own
// next call.
const char* python_get_error_code_value(int code) {
  thread_local std::string error_text;
  error_text = gw::get_error_code_value(code);
  return error_text.c_str();
}

const char* python_get_task_id() {
  thread_local std::string task_id_text;
  task_id_text = gw::get_task_id("");
  if (task_id_text.size() > kTaskIdBufferSize - 1) task_id_text.resize(kTaskIdBufferSize - 1);
  return task_id_text.c_str();
}

int python_login(const char* json, int unused) {
  (void)unused;
  WriteLine("try to login ...\n");
  LoginParameters p;
  {
    // The password is kept in memory (the query log-in needs it) but never logged.
    JsonRequest request(json, "login json:%s\r\n", "load login json failed: %s", "Password");
    ReadLoginKeys(request.root(), &p);
  }
  if (!EnvironmentSetUp("python_login")) return gw::LOGIN_ALL_SERVERS_FAILED;
  gw::WyqGatewayClient* client = LoginClient();
  if (client == nullptr) return gw::INVALID_CLIENT;
  client->set_handle_pool_thread_count(static_cast<short>(p.thread_count));
  client->RegistHandle(globalhandle(true));
  if (!p.ip.empty() && !p.user.empty() && !p.credential.empty() && p.port != EFFECTIVE_DATA) {
    const int result =
        client->LoginByServiceDiscovery(p.ip, p.port, p.user, p.credential, p.is_token, p.backups);
    if (result == 0) return 0;
    if (gw::is_trace()) gw::error_print("%s", gw::get_error_code_value(result).c_str());
    DestroyClient();
    return result;
  }
  if (gw::is_trace()) gw::error_print("login parameter non conformance");
  DestroyClient();
  return 1;
}

void python_logout() {
  if (InsideCallback()) {
    gw::error_print(
        "python_logout refused: called from a callback, whose thread it would wait for");
    return;
  }
  DestroyClient();
}
