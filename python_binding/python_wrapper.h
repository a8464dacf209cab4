// The free functions of the Python module: set-up and tear-down, the login from one JSON text,
// the logout, switches, log lines, version, error texts, task ids and the JSON-driven requests.
// Python calls them with the interpreter lock released; the application calls set-up, login,
// logout and tear-down while no other function of the module runs. Declared in the order of
// the module's method table.
#pragma once

class Notify;
class PyLog;
class PythonHandle;

// The binding's one handler (never destroyed): made (create true) when missing and returned, or
// emptied (create false: its Notify is released) and null returned.
PythonHandle* globalhandle(bool create);

// Registers `notify` (null: none) with the handler, making the handler when missing.
void Notify_Regist(Notify* notify);
// Stores the sink pointer; the gateway's log sink is not changed.
void Log_Regist(PyLog* log);

void python_init_env();
// Logs out a client that is still there, then tears the environment down.
void python_fini_env();

void python_open_file_log();
void python_close_file_log();
void python_open_cout_log();
void python_close_cout_log();
void python_open_trace();
void python_close_trace();
bool python_is_trace();
void python_open_compress();
void python_close_compress();
bool python_is_compress();
void python_open_response_callback();
void python_close_response_callback();
bool python_is_response_callback();
// The text is logged as it stands (it is never used as a format).
void python_debug_print(const char* text);
void python_warning_print(const char* text);
void python_error_print(const char* text);

const char* python_get_version();
// Valid until the calling thread's next call (each thread has its own text).
const char* python_get_error_code_value(int code);
// A fresh task id, never repeated in the process (at most 1023 characters); valid until the
// calling thread's next call. Needs no python_init_env.
const char* python_get_task_id();

// 0, 1 (a required key missing), -1023 (no client) or the login's result code; -1007, with an
// error line, before python_init_env or after python_fini_env (the settings of the text are
// taken all the same).
int python_login(const char* json, int unused);
// Destroys the client, closing it first and waiting for the requests of other threads to leave
// it; refused (with an error line) from inside a callback, where it would wait for its own
// thread.
void python_logout();

// The sum of the client calls' results (clamped to the int range, so that failures stay
// negative), or -1023 when no client can be had (also while a python_logout of another thread
// is under way, and, with an error line, before python_init_env and after python_fini_env). A
// logout meanwhile ends the call early and deletes the client only once the call is out.
int python_subscribe(const char* json, int unused);
// The result of the one query call, or -1023 (as python_subscribe).
int python_request_mdquery(const char* json, int unused);
// The result buffer, or null when the query library's client cannot be made or logged in.
void* python_request_fin_info_query_sync(const char* json, int unused);
// 1 success, 0 failure, -1023 when the query library's client cannot be made or logged in.
int python_request_fin_info_query_async(const char* json, int unused);
// The sum of the playback calls' results (clamped as python_subscribe's), or -1023 (as
// python_subscribe).
int python_request_playback(const char* json, int unused);
