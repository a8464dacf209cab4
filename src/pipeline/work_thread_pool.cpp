// WorkThreadPool: routing of received messages to the handle threads and the handle threads'
// loop. PublishMessage: dispatch thread; RunThread: each handle thread; Start/Close: the
// client's logging-in or closing thread (Close also from a handler callback).
#include "pipeline/work_thread_pool.h"

#include <ace/OS_NS_Thread.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/Thread.h>

#include <cxxabi.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <new>
#include <string>
#include <string_view>

#include "MessageBody.pb.h"
#include "base/base_utilities.h"
#include "base/out_of_memory.h"
#include "base/thread_spawn.h"
#include "base_define.h"
#include "log_define.h"
#include "message_handle.h"
#include "pipeline/batch_decompress.h"
#include "pipeline/pipeline_stage.h"

namespace com::tazq::wyq::gateway {

namespace {

namespace model = ::com::tazq::wyq::nembrix::model;

// The traffic line of a handle thread reads the clock every this many messages.
constexpr std::uint64_t kTrafficEvery = 1000;

std::size_t HashIndex(const std::string& text, std::size_t thread_count) {
  return static_cast<std::size_t>(get_hash_code(text) % thread_count);
}

// A pushed record goes by its channel number when it has one, else by its security id.
// `security_id` is hashed as get_hash_code hashes the same text.
int RouteByRecordKey(std::int64_t channel, std::string_view security_id, std::size_t thread_count) {
  if (channel > 0) return static_cast<int>(static_cast<std::uint64_t>(channel) % thread_count);
  return static_cast<int>(std::hash<std::string_view>{}(security_id) % thread_count);
}

int RoutePushedRecord(const model::MarketData& record, std::size_t thread_count) {
  return RouteByRecordKey(record.messagechannelnumber(), get_tazq_security_id(record),
                          thread_count);
}

// The pool whose handle thread the calling thread is, or null.
thread_local const WorkThreadPool* t_pool = nullptr;

// A valid count (1 to "thread_pool_max_size") cut to kMaxHandleThreads, with a line when cut.
int CutToHandleThreadLimit(int count) {
  if (count <= kMaxHandleThreads) return count;
  error_print("work thread count %d is above the limit of %d threads, set to [%d]", count,
              kMaxHandleThreads, kMaxHandleThreads);
  return kMaxHandleThreads;
}

}  // namespace

// The limit property is raised to at least 1, so the clamp below always has a valid range. For
// example, with max_size 8 and requested 20, an init size of 4 gives 4, and an init size property
// of 70000 keeps its low 16 bits (4464) and is clamped to 8.
int EffectiveHandleThreadCount(int requested) {
  const int max_size =
      std::max(get_int_property_value(TAZQ_NEMBRIX_CONFIG_THREAD_POOL_MAX_SIZE), 1);
  // An in-range request is used as given, apart from the kMaxHandleThreads cut; only an
  // out-of-range request falls back to the init size property.
  if (requested >= 1 && requested <= max_size) return CutToHandleThreadLimit(requested);
  // Only the low 16 bits of the init size count, as for set_init_count.
  const auto init_size =
      static_cast<short>(get_int_property_value(TAZQ_NEMBRIX_CONFIG_THREAD_POOL_INIT_SIZE));
  const int count =
      std::clamp(static_cast<int>(init_size), 1, std::min(max_size, kMaxHandleThreads));
  error_print("invalid work thread count, set to [%d]", count);
  return count;
}

int RouteToHandleThread(const NembrixMessage& message, std::size_t thread_count) {
  // With no threads there is no index to pick; PublishMessage never reaches this case because it
  // passes at least 1.
  if (thread_count == 0) return -1;
  // An unparsed record of a pushed batch: the key the walk read, as the parsed record's.
  if (const BatchRecordMessage* record = BatchRecordMessage::Of(&message)) {
    // A batch record routes by the same key rule as a parsed PUSH_MARKET_DATA record, so both
    // forms of one security land on the same thread and stay in order.
    return RouteByRecordKey(record->channel(), record->security_id(), thread_count);
  }
  const MessageBody* body = message.const_message_body();
  if (body == nullptr) {
    error_print("========= message body is NULL!");
    return -1;
  }
  // Types with no routing key go to thread 0, and -1 tells the caller to free the message. A
  // playback response without its own part falls back to its control part's task id, so one task
  // id always maps to one thread.
  switch (body->type()) {
    case model::GENERAL_ERROR_MESSAGE:
      return body->has_generalerrormessage() ? 0 : -1;
    case model::PUSH_MARKET_DATA:
      return body->has_pushmarketdata() ? RoutePushedRecord(body->pushmarketdata(), thread_count)
                                        : -1;
    case model::MD_QUERY_RESPONSE:
      return 0;
    case model::PLAYBACK_RESPONSE:
      if (body->has_playbackresponse()) {
        return static_cast<int>(HashIndex(body->playbackresponse().taskid(), thread_count));
      }
      if (body->has_playbackcontrolresponse()) {
        return static_cast<int>(HashIndex(body->playbackcontrolresponse().taskid(), thread_count));
      }
      return 0;
    case model::PLAYBACK_CONTROL_RESPONSE:
      if (body->has_playbackcontrolresponse()) {
        return static_cast<int>(HashIndex(body->playbackcontrolresponse().taskid(), thread_count));
      }
      return 0;
    case model::PLAYBACK_STATUS:
      return body->has_playbackstatus()
                 ? static_cast<int>(HashIndex(body->playbackstatus().taskid(), thread_count))
                 : -1;
    case model::PLAYBACK_PAYLOAD:
      return body->has_playbackpayload()
                 ? static_cast<int>(HashIndex(body->playbackpayload().taskid(), thread_count))
                 : -1;
    case model::PUSH_MARKET_DATA_STREAM:
      error_print("illegal push market data stream");
      return -1;
    default:
      return 0;
  }
}

// This is strictly "more than" the gap. With last 10000 and gap 5, a now of 15001 gives true and a
// now of 15000 gives false. A now at or before `last` gives false, so an unsigned wrap cannot give
// a huge gap.
bool ExceedTimeGap(std::uint64_t last, short gap) {
  const auto now = static_cast<std::uint64_t>(NowMs());
  return now > last && now - last > static_cast<std::uint64_t>(gap) * 1000;
}

// The init size property keeps only its low 16 bits through the short cast; it is not
// range-checked until Start passes it to EffectiveHandleThreadCount.
WorkThreadPool::WorkThreadPool()
    : init_count_(
          static_cast<short>(get_int_property_value(TAZQ_NEMBRIX_CONFIG_THREAD_POOL_INIT_SIZE))) {}

// Close stops and joins every thread it can; the parked queues in parked_ are then freed with the
// members.
WorkThreadPool::~WorkThreadPool() {
  Close();
  JoinRetired();
}

void WorkThreadPool::set_init_count(short n) {
  // Unlike EffectiveHandleThreadCount, the limit property is not raised to 1 here. With max_size
  // 1000 and n 300, the stored count is 256; with max_size 8 and n 9, the old count stays.
  const int max_size = get_int_property_value(TAZQ_NEMBRIX_CONFIG_THREAD_POOL_MAX_SIZE);
  if (n < 1 || n > max_size) return;
  init_count_.store(static_cast<short>(CutToHandleThreadLimit(n)), std::memory_order_relaxed);
}

int WorkThreadPool::Start(MessageHandle* handle) {
  return Start(handle, init_count());
}

// Each env points at its own queue, its own expire queue and the run's stop flag. Those addresses
// stay fixed while the unique_ptr to the Run is moved, because the Run itself lives on the heap.
// On bad_alloc the entries built so far are freed with the Run by the caller.
int WorkThreadPool::BuildRun(Run* run, MessageHandle* handle, int n) {
  const ACE_Time_Value now = ACE_OS::gettimeofday();
  try {
    for (int i = 0; i < n; ++i) {
      auto queue = std::make_unique<MessageQueue>();
      queue->set_name("work thread[" + std::to_string(i) + "]");
      auto expire_queue = std::make_unique<MessageQueue>();
      expire_queue->set_name("work thread expire[" + std::to_string(i) + "]");
      auto env = std::make_unique<PoolThreadEnv>();
      env->index = i;
      env->pool = this;
      env->queue = queue.get();
      env->expire_queue = expire_queue.get();
      env->handle = handle;
      // The first traffic line measures its rate from this Start time.
      env->last_tv = now;
      env->stop = &run->stop;
      // A snapshot of clear requests made before this run, so a new thread does not clear at its
      // first pass for a request it never parked under.
      env->clears_seen = clear_requests_.load(std::memory_order_acquire);
      run->queues.push_back(std::move(queue));
      run->expire_queues.push_back(std::move(expire_queue));
      run->envs.push_back(std::move(env));
    }
  } catch (const std::bad_alloc&) {
    log_out_of_memory();
    return OUT_OF_MEMORY;
  }
  return 0;
}

int WorkThreadPool::Start(MessageHandle* handle, short n) {
  if (is_start()) return 0;  // a second set of threads would share the queues
  handle_ = handle;
  // The effective count, not `n`, is stored, so a later Start(handle) reuses what actually ran.
  const int count = EffectiveHandleThreadCount(n);
  init_count_.store(static_cast<short>(count), std::memory_order_relaxed);

  auto run = std::make_unique<Run>();
  const int built = BuildRun(run.get(), handle, count);
  // No thread was spawned yet, so returning drops the whole partly built run.
  if (built != 0) return built;

  int result = 0;
  for (int i = 0; i < count; ++i) {
    ACE_thread_t thread_id{};
    ACE_hthread_t thread_handle{};
    // Each thread gets its own env; envs of threads never spawned stay unused in the run.
    const int spawned = SpawnAceThread(&WorkThreadPool::WorkFunc, run->envs[i].get(),
                                       THR_NEW_LWP | THR_JOINABLE, &thread_id, &thread_handle);
    if (spawned == -1) {
      error_print("start [%d] thread failed! ret=%d\n", i, spawned);
      result = START_HANDLE_THREAD_FAILED;
      break;
    }
    run->thread_ids.push_back(thread_id);
    run->thread_handles.push_back(thread_handle);
  }
  // After a partial failure only the first `started` queues are routed to, since routing uses
  // thread_ids.size() rather than the queue count.
  const std::size_t started = run->thread_ids.size();
  if (started == 0) return result;  // nothing runs: the run is released here
  {
    // Publishing current_ and the count under route_mutex_ keeps PublishMessage from seeing a run
    // without its count, or a count without its run.
    std::lock_guard<std::mutex> lock(route_mutex_);
    current_ = std::move(run);
    thread_count_.store(started, std::memory_order_release);
  }
  if (result != 0) return result;
  debug_print("=== threadPool starts successfully! count=%d", count);
  return 0;
}

std::size_t WorkThreadPool::count() const {
  return thread_count_.load(std::memory_order_acquire);
}

// t_pool is set only at the top of RunThread, so every other thread reads null.
bool WorkThreadPool::RunsOnPoolThread() const {
  return t_pool == this;
}

bool WorkThreadPool::RunsOnAnyPoolThread() {
  return t_pool != nullptr;
}

int WorkThreadPool::PublishMessage(NembrixMessage* message) {
  if (message == nullptr) return 0;
  // `owned` is declared before the lock guard, so it is destroyed after the guard. A message freed
  // here never runs its destructor while route_mutex_ is held.
  std::unique_ptr<NembrixMessage> owned(message);  // freed after the lock is released
  std::lock_guard<std::mutex> lock(route_mutex_);
  const std::size_t thread_count = current_ ? current_->thread_ids.size() : 0;
  // Routing is asked with at least 1 thread, so it never divides by zero. For example, a stopped
  // pool routes as if it had one thread and then frees the message on the next line.
  const int index = RouteToHandleThread(*message, std::max<std::size_t>(thread_count, 1));
  if (index < 0 || thread_count == 0) return 0;
  NembrixMessage* queued = owned.release();
  // Counted before the put, so that the count never reads below the true number.
  unfinished_.fetch_add(1, std::memory_order_seq_cst);
  // If the put fails, the count is undone and `owned` takes the message back, so it is freed
  // rather than leaked.
  if (current_->queues[static_cast<std::size_t>(index)]->PutMessage(queued) != 0) {
    unfinished_.fetch_sub(1, std::memory_order_seq_cst);
    log_out_of_memory();
    owned.reset(queued);
  }
  return 0;
}

std::size_t WorkThreadPool::unfinished() const {
  // Unlike AllQueueEmpty, this reads one atomic and takes no lock. A transient negative value is
  // read as 0.
  return static_cast<std::size_t>(
      std::max<std::int64_t>(0, unfinished_.load(std::memory_order_seq_cst)));
}

void WorkThreadPool::FlushFinished(PoolThreadEnv* env) {
  // Lowering unfinished_ in bunches keeps the shared counter's contention to one atomic per bunch
  // rather than one per message.
  if (env->finished == 0) return;
  unfinished_.fetch_sub(env->finished, std::memory_order_seq_cst);
  env->finished = 0;
  // A run being stopped (its client may be closing from this very thread's callback) wakes
  // nobody: its reader is stopped too.
  if (finished_hook_ && !env->stop->load(std::memory_order_acquire)) finished_hook_();
}

void WorkThreadPool::Close() {
  std::unique_ptr<Run> run;
  {
    std::lock_guard<std::mutex> lock(route_mutex_);
    // Once current_ is null, any further PublishMessage frees its message instead of queueing it
    // for threads that are stopping.
    run = std::move(current_);
    thread_count_.store(0, std::memory_order_release);
  }
  if (run) {
    // Each thread sees the flag at its next pass, which is at most kTakeWaitMs after an idle take
    // began, or after the callback it is in returns.
    run->stop.store(true, std::memory_order_release);
    const ACE_thread_t self = ACE_Thread::self();
    for (ACE_thread_t thread_id : run->thread_ids) {
      if (ACE_OS::thr_equal(thread_id, self)) {
        run->self_join_pending = true;  // a handler callback closes: this thread ends later
        continue;
      }
      // This is a blocking join, done outside both mutexes so that a publishing or clearing thread
      // is not held up.
      JoinAceThread(thread_id);
    }
    if (run->self_join_pending) {
      // Only the calling thread is left to join. JoinRetired skips any run that lists the calling
      // thread, so this thread is never joined by itself; a later Start's Close or the destructor,
      // on another thread, joins it.
      run->thread_ids.assign(1, self);  // the others are joined
      std::lock_guard<std::mutex> lock(lifecycle_mutex_);
      retired_.push_back(std::move(run));
    } else {
      KeepParked(std::move(run));
    }
  }
  // This also joins runs retired by earlier self-closes whose threads are not the caller.
  JoinRetired();
}

void WorkThreadPool::KeepParked(std::unique_ptr<Run> run) {
  // Every thread of the run has ended: what its queues still hold is freed unhandled.
  for (const auto& queue : run->queues) {
    // Whatever the normal queues still hold is counted out of unfinished_ before it is freed
    // unhandled, so unfinished() can drop to 0.
    unfinished_.fetch_sub(static_cast<std::int64_t>(queue->count()), std::memory_order_seq_cst);
  }
  std::vector<std::unique_ptr<MessageQueue>> kept;
  for (auto& queue : run->expire_queues) {
    // Only expire queues that hold records outlive the run; empty ones are freed with it.
    if (!queue->empty()) kept.push_back(std::move(queue));
  }
  run.reset();  // the normal queues free what was never delivered
  if (kept.empty()) return;
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  for (auto& queue : kept) parked_.push_back(std::move(queue));
}

std::size_t WorkThreadPool::parked_after_close() const {
  // This takes lifecycle_mutex_, so it is not lock-free like unfinished().
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  std::size_t parked = 0;
  for (const auto& queue : parked_) parked += queue->count();
  return parked;
}

void WorkThreadPool::JoinRetired() {
  const ACE_thread_t self = ACE_Thread::self();
  std::vector<std::unique_ptr<Run>> ended;
  {
    std::lock_guard<std::mutex> lock(lifecycle_mutex_);
    auto joinable = [&](const std::unique_ptr<Run>& run) {
      return std::none_of(run->thread_ids.begin(), run->thread_ids.end(),
                          [&](ACE_thread_t id) { return ACE_OS::thr_equal(id, self); });
    };
    // The stable partition moves runs that contain the calling thread to the front, where they
    // stay retired. The joinable ones are moved out and joined after the lock is released.
    auto split = std::stable_partition(retired_.begin(), retired_.end(),
                                       [&](const auto& run) { return !joinable(run); });
    std::move(split, retired_.end(), std::back_inserter(ended));
    retired_.erase(split, retired_.end());
  }
  for (auto& run : ended) {
    // The thread that closed it ends at its next pass.
    for (ACE_thread_t thread_id : run->thread_ids) {
      JoinAceThread(thread_id);
    }
    KeepParked(std::move(run));
  }
}

void WorkThreadPool::ClearExpireMessage() {
  // Live threads compare this counter with their clears_seen at their next pass and clear their
  // own expire queue. Bumping it first also covers a run that closes after this call.
  clear_requests_.fetch_add(1, std::memory_order_acq_rel);
  std::vector<std::unique_ptr<MessageQueue>> cleared;
  {
    std::lock_guard<std::mutex> lock(lifecycle_mutex_);
    // The swap lets the parked queues be destroyed after lifecycle_mutex_ is released, when
    // `cleared` leaves scope.
    cleared.swap(parked_);
  }
  // Each queue frees its records as it is destroyed here.
}

bool WorkThreadPool::AllExpireQueueEmpty() const {
  std::lock_guard<std::mutex> lock(route_mutex_);
  if (!current_) return true;
  // A queue at or under kExpireQueueSlack still counts as empty, so a few parked records do not
  // make this false.
  return std::none_of(current_->expire_queues.begin(), current_->expire_queues.end(),
                      [](const auto& queue) { return queue->count() > kExpireQueueSlack; });
}

bool WorkThreadPool::AllQueueEmpty() const {
  std::lock_guard<std::mutex> lock(route_mutex_);
  if (!current_) return true;
  return std::all_of(current_->queues.begin(), current_->queues.end(),
                     [](const auto& queue) { return queue->empty(); });
}

void WorkThreadPool::QueuedPerThread(std::vector<std::size_t>* out) const {
  out->clear();
  std::lock_guard<std::mutex> lock(route_mutex_);
  if (!current_) return;
  for (const auto& queue : current_->queues) out->push_back(queue->count());
}

void WorkThreadPool::Clear() {
  JoinRetired();
}

ACE_THR_FUNC_RETURN WorkThreadPool::WorkFunc(void* argument) {
  auto* env = static_cast<PoolThreadEnv*>(argument);
  // WorkFunc only checks the env and hands it to RunThread; a thread with a bad env returns at
  // once and handles nothing.
  if (env == nullptr) {
    error_print("invalid pool env point... thread quit....\n");
    return 0;
  }
  const long thread_id = get_tid();
  debug_print("=== work pool thread[%d, %d] start....\n", env->index, static_cast<int>(thread_id));
  if (env->pool == nullptr || env->stop == nullptr) {
    error_print("invalid pool env handle... thread[%d, %d] quit....\n", env->index,
                static_cast<int>(thread_id));
    return 0;
  }
  env->pool->RunThread(env, thread_id);
  return 0;
}

void WorkThreadPool::RunThread(PoolThreadEnv* env, long thread_id) {
  // Set on the thread itself, so RunsOnPoolThread and RunsOnAnyPoolThread answer for the calling
  // thread only.
  t_pool = this;
  const int gap_ms = ReadTrafficGapMs();
  for (;;) {
    // Stop is checked first in each pass, so finished messages are counted out before the thread
    // ends. That count happens without the finished hook, since FlushFinished skips the hook once
    // the run is stopping.
    if (env->stop->load(std::memory_order_acquire)) {
      FlushFinished(env);
      debug_print("work pool quit... thread[%d] quit....\n", env->index);
      return;
    }
    // A clear request: free what this thread parked. No waiting for the other threads, so a
    // thread inside a long callback holds up nobody.
    const std::uint64_t clears = clear_requests_.load(std::memory_order_acquire);
    if (clears != env->clears_seen) {
      clearExpireQueue(env->expire_queue);
      env->clears_seen = clears;
    }
    // Counting out before the idle sleep means unfinished() reaches 0 as soon as a thread runs
    // dry, not only after a bunch of kFinishedBunch.
    if (env->queue->empty()) {
      FlushFinished(env);
      SleepPipelineIdle();
    }
    NembrixMessage* message = nullptr;
    // A timed-out take loops back, so the stop flag and clear requests are rechecked at least
    // every kTakeWaitMs.
    if (!env->queue->GetAMessage(message, kTakeWaitMs)) continue;
    // env->count therefore counts only the messages handled while tracing was on.
    if (is_trace()) LogTraffic(env, static_cast<std::uint64_t>(thread_id), gap_ms);
    HandleOne(env, message);
    if (++env->finished >= kFinishedBunch) FlushFinished(env);
  }
}

bool WorkThreadPool::CallHandler(PoolThreadEnv* env, const MessageHeader* header,
                                 const MessageBody* body) {
  try {
    env->handle->ProcessMessage(header, body);
    return true;
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended inside the callback (pthread_exit): let it unwind
  } catch (const std::exception& e) {
    error_print("handler callback threw on message type[%d]: %s; message dropped",
                static_cast<int>(body->type()), e.what());
  } catch (...) {
    error_print("handler callback threw on message type[%d]; message dropped",
                static_cast<int>(body->type()));
  }
  return false;
}

void WorkThreadPool::HandleOne(PoolThreadEnv* env, NembrixMessage* message) {
  // The message is freed when it is dropped, whether because the handler threw or because it is
  // not parked.
  std::unique_ptr<NembrixMessage> owned(message);
  if (const BatchRecordMessage* record = BatchRecordMessage::Of(message)) {
    HandleBatchRecord(env, std::move(owned), *record);
    return;
  }
  const MessageBody* body = message->const_message_body();
  if (body == nullptr) {
    debug_print("!!!!!!!!!!!!!!!!!!!!!!!!!! invalid NULL body !!!!!!!!!!!!!!!!!!!!!");
  } else if (env->handle == nullptr) {
    error_print("handle is NULL");
  } else if (!CallHandler(env, message->const_message_header(), body)) {
    return;
  }
  // Under forbid_destruct, a PUSH_MARKET_DATA message whose handler returned normally is moved to
  // this thread's expire queue instead of being freed. The same happens when the handle was null.
  // A null body is never parked.
  if (body != nullptr && body->type() == model::PUSH_MARKET_DATA && is_forbid_destruct()) {
    NembrixMessage* parked = owned.release();
    // If the put fails, `owned` takes the message back and frees it.
    if (env->expire_queue->PutMessage(parked) != 0) owned.reset(parked);
  }
}

void WorkThreadPool::HandleBatchRecord(PoolThreadEnv* env, std::unique_ptr<NembrixMessage> owned,
                                       const BatchRecordMessage& record) {
  // A record to be parked keeps its parsed body; any other is parsed on the thread's arena.
  const bool park = is_forbid_destruct();
  const MessageBody* body = nullptr;
  try {
    // The parked record owns its parsed body through set_message_body, so the body lives as long
    // as the parked message.
    if (park) {
      auto parsed = std::make_unique<MessageBody>();
      if (record.ParseInto(parsed.get())) {
        body = parsed.get();
        owned->set_message_body(parsed.release());
      }
    } else {
      // The parser is made lazily per thread and reused, so records that are not parked reuse one
      // parser rather than a new body each.
      if (!env->parser) env->parser = std::make_unique<RecordParser>();
      body = env->parser->Parse(record);
    }
  } catch (const std::bad_alloc&) {
    log_out_of_memory();
    return;
  }
  if (body == nullptr) {
    if (record.from_single_frame()) {
      // The lines of the frame's decoding, which used to fail on the message thread.
      error_print("body ParseFromArray faiuled!!");
      error_print("invalid buf, parse to nembrix message failed!");
    } else {
      // The index is shown 1-based. For example, the first record of a 50-record batch logs
      // "record 1 of 50".
      error_print(
          "pushed market data record %u of %lld (marketDataType %d) does not parse; record "
          "dropped",
          record.index() + 1, static_cast<long long>(record.batch_size()),
          static_cast<int>(record.kind()));
    }
    return;
  }
  if (env->handle == nullptr) {
    error_print("handle is NULL");
  } else if (!CallHandler(env, record.batch_header(), body)) {
    return;
  }
  if (park) {
    NembrixMessage* parked = owned.release();
    if (env->expire_queue->PutMessage(parked) != 0) owned.reset(parked);
  }
}

void WorkThreadPool::LogTraffic(PoolThreadEnv* env, std::uint64_t thread_id, int gap) {
  ++env->count;
  // Only every 1000th counted message goes on to read the clock.
  if (env->count % kTrafficEvery != 0) return;
  const ACE_Time_Value now = ACE_OS::gettimeofday();
  // A clock at or before the last line skips the line without moving last_tv.
  if (now <= env->last_tv) return;
  const ACE_Time_Value elapsed = now - env->last_tv;
  const auto elapsed_ms =
      static_cast<double>(elapsed.sec()) * 1000.0 + static_cast<double>(elapsed.usec()) / 1000.0;
  // When the gap has not passed, last_tv and last_count are kept, so the next line covers the
  // longer span. For example, a 1000 ms gap at 600 ms per 1000 messages gives one line per 2000
  // messages.
  if (elapsed_ms < gap) return;
  const std::uint64_t processed = env->count - env->last_count;
  // For example, 1000 messages over 2000 ms give a tps of about 500.
  const double tps = (static_cast<double>(processed) + 1e-8) / (elapsed_ms + 1e-8) * 1000.0;
  debug_print(
      "=== work pool thread[%d, %d] tps[%f] processed[%lld] total[%llu] queue size[%llu]....",
      env->index, static_cast<int>(thread_id), tps, static_cast<long long>(processed),
      static_cast<unsigned long long>(env->count),
      static_cast<unsigned long long>(env->queue->count()));
  env->last_tv = now;
  env->last_count = env->count;
}

}  // namespace com::tazq::wyq::gateway
