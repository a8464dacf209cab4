// The Python callback path end to end: the simulated server's high-rate mode writes LZ4 batches
// of stock snapshots into a loopback socket; a logged-in client decodes, expands and routes
// them to its handle threads, which convert each record to JSON text and call a Python
// Notify.OnMarketData that does nothing. The interpreter is embedded in this program and
// imports the module from the build tree. Arguments: records per batch, handle threads. Items
// are records delivered to Python, timed from the first to the last of each run of 2 M
// records; the bare loop is timed right after each run, for the ratio.
#include <Python.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "base_define.h"
#include "callback_bridge.h"
#include "client/wyq_gateway_client.h"
#include "json/json2pb.h"
#include "log_define.h"
#include "message_handle.h"
#include "notify.h"
#include "pipeline_bench_support.h"
#include "python_handle.h"
#include "python_wrapper.h"
#include "sim_bench_support.h"

#include "support/sim_server.h"

namespace {

using namespace pipeline_bench;
constexpr std::int64_t kRecordsPerRun = 2000000;

// The Python side: a Notify subclass whose OnMarketData does nothing, registered with the
// binding's handler.
constexpr char kPythonSetUp[] = R"(
import sys
sys.path.insert(0, MODULE_DIR)
import wyq_gateway_client as wyq

class Sink(wyq.Notify):
    def OnMarketData(self, data, length):
        pass

wyq.python_close_cout_log()
sink = Sink()
wyq.Notify_Regist(sink)
)";

// Starts the interpreter, registers the Python sink, and releases the interpreter lock for the
// library threads. Once per program.
bool StartPython() {
  static const bool ok = [] {
    Py_InitializeEx(0);
    PyObject* main = PyImport_AddModule("__main__");
    PyObject* globals = PyModule_GetDict(main);
    PyObject* dir = PyUnicode_FromString(WYQ_MODULE_DIR);
    PyDict_SetItemString(globals, "MODULE_DIR", dir);
    Py_XDECREF(dir);
    PyObject* result = PyRun_String(kPythonSetUp, Py_file_input, globals, globals);
    const bool started = result != nullptr;
    if (!started) PyErr_Print();
    Py_XDECREF(result);
    PyEval_SaveThread();
    return started;
  }();
  return ok;
}

// Hands each record to the binding's handler (on to Python) and counts it.
class CountingHandle : public gw::MessageHandle {
 public:
  void OnMarketData(const md::MarketData& data) override {
    globalhandle(true)->OnMarketData(data);
    records_.Add();
  }
  std::int64_t count() const { return records_.count(); }

 private:
  ThreadSlotCounter records_;
};

void BM_PythonCallback(benchmark::State& state) {
  const int batch_size = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  if (!StartPython()) {
    state.SkipWithError("the Python module could not be imported");
    return;
  }
  CountingHandle handler;
  SimClient sim = LoginSimClient(&handler, threads);
  if (!sim.error.empty()) {
    state.SkipWithError(sim.error.c_str());
    return;
  }
  FeedPlan feed;
  feed.records_per_frame = batch_size;
  feed.records = kRecordsPerRun;
  const std::string label = "BM_PythonCallback batch:" + std::to_string(batch_size) +
                            " threads:" + std::to_string(threads);
  FeedAndCount(
      state, label, sim.conn, feed, [&] { return handler.count(); }, batch_size);
  state.counters["threads"] = threads;
}
BENCHMARK(BM_PythonCallback)
    ->ArgNames({"batch", "threads"})
    ->Args({100, 5})
    ->Args({100, 1})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The parts of one delivery, on the benchmark's thread: the JSON text of a stock snapshot
// alone, then the handler's whole forward (text, interpreter lock, the Python call).
void BM_JsonText(benchmark::State& state) {
  const md::MarketData record = SampleStock(7);
  for (auto _ : state) benchmark::DoNotOptimize(pb2json(record));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsonText)->Threads(1)->Threads(5)->UseRealTime();

void BM_HandlerForward(benchmark::State& state) {
  if (!StartPython()) {
    state.SkipWithError("the Python module could not be imported");
    return;
  }
  const md::MarketData record = SampleStock(7);
  PythonHandle* handle = globalhandle(true);
  for (auto _ : state) handle->OnMarketData(record);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandlerForward)->Threads(1)->Threads(5)->UseRealTime();

// The bridge alone: one Notify.OnMarketData call with a ready text from threads that Python
// did not start (as the library's threads), the interpreter lock taken per call.
void BM_PythonCall(benchmark::State& state) {
  if (!StartPython()) {
    state.SkipWithError("the Python module could not be imported");
    return;
  }
  std::string text = pb2json(SampleStock(7));
  Notify* notify = globalhandle(true)->notify();
  const int length = static_cast<int>(text.size());
  for (auto _ : state) {
    python_binding::DeliverCallback([&] { notify->OnMarketData(&text[0], length); });
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PythonCall)->Threads(1)->Threads(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
