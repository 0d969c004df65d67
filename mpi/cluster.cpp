#include "cluster.h"

#include <mpi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "random.h"
#include "reader.h"

namespace corvafit::mpi {
namespace {

enum message_tag : int {
  tag_job = 1,      // 0 -> worker: a job_header
  tag_request = 2,  // worker -> 0: wants a chunk
  tag_chunk = 3,    // 0 -> worker: items [begin, end); begin == end: no more
  tag_results = 4,  // worker -> 0: finished items
  tag_failure = 5,  // worker -> 0: why this rank cannot go on
};

struct job_header {
  int32_t kind;  // 0: let go, 1: a cross-validation plan
  int32_t fold_count;
  int32_t count;
  int32_t point_count;
  int32_t weight_count;
  uint32_t random_state;
  int64_t entry_count;
};

int world_rank = 0;
int world_size = 1;
std::vector<int> rank_threads;  // thread count of every rank
int total_threads = 1;
bool workers_released = false;

// One message naming the rank and the cause, then the whole job ends with exit code 1.
[[noreturn]] void fail_job(int rank, const std::string& cause) {
  std::fprintf(stderr, "Error: rank %d failed: %s\n", rank, cause.c_str());
  std::fflush(stderr);
  MPI_Abort(MPI_COMM_WORLD, 1);
  std::_Exit(1);
}

void check(int code, const char* call) {
  if (code == MPI_SUCCESS) return;
  char text[MPI_MAX_ERROR_STRING];
  int length = 0;
  MPI_Error_string(code, text, &length);
  fail_job(world_rank, std::string(call) + ": " + std::string(text, length));
}

std::string cause_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Blocking MPI calls spin at full speed; a rank that waits sleeps between polls instead, so that
// the cores stay with the threads that run items.
class backoff {
 public:
  void idle() {
    std::this_thread::sleep_for(std::chrono::microseconds(wait_));
    wait_ = std::min(wait_ * 2, 1000);
  }
  void reset() { wait_ = 20; }

 private:
  int wait_ = 20;
};

void wait_polling(MPI_Request& request) {
  backoff pause;
  for (;;) {
    int done = 0;
    check(MPI_Test(&request, &done, MPI_STATUS_IGNORE), "MPI_Test");
    if (done) return;
    pause.idle();
  }
}

void broadcast(void* data, size_t bytes) {
  char* at = static_cast<char*>(data);
  while (bytes > 0) {
    const int piece = static_cast<int>(std::min<size_t>(bytes, size_t{1} << 30));
    check(MPI_Bcast(at, piece, MPI_BYTE, 0, MPI_COMM_WORLD), "MPI_Bcast");
    at += piece;
    bytes -= static_cast<size_t>(piece);
  }
}

// Both sides decide alike, from what every rank knows. With an item for every thread, each item
// runs on one thread, as in the plain build's parallel loop; with fewer, a rank runs one item at
// a time on all of its threads.
bool one_thread_per_item(long long items) { return items >= total_threads; }

int runners_of(int rank, long long items) {
  return one_thread_per_item(items) ? rank_threads[rank] : 1;
}

// --- the job: data, parameters and points, from rank 0 to every other rank -------------------

void send_job(const cv_job& job, uint32_t state) {
  const svm::problem& prob = *job.prob;
  std::vector<svm::sparse_entry> entries;
  for (int i = 0; i < prob.count; ++i) {
    const svm::sparse_entry* e = prob.rows[i];
    while (e->feature_index != -1) entries.push_back(*e++);
    entries.push_back(*e);
  }
  const job_header header{1,
                          job.fold_count,
                          prob.count,
                          job.point_count,
                          job.params->weight_count,
                          state,
                          static_cast<int64_t>(entries.size())};
  for (int rank = 1; rank < world_size; ++rank)
    check(MPI_Send(&header, sizeof header, MPI_BYTE, rank, tag_job, MPI_COMM_WORLD), "MPI_Send");

  svm::train_params params = *job.params;
  params.weight_labels = nullptr;
  params.weight = nullptr;
  broadcast(&params, sizeof params);
  broadcast(prob.targets, sizeof(double) * prob.count);
  broadcast(entries.data(), sizeof(svm::sparse_entry) * entries.size());
  broadcast(job.params->weight_labels, sizeof(int) * params.weight_count);
  broadcast(job.params->weight, sizeof(double) * params.weight_count);
  broadcast(const_cast<svm::cv_point*>(job.points), sizeof(svm::cv_point) * job.point_count);
}

struct received_job {
  training_set set;
  svm::train_params params{};
  std::vector<int> weight_labels;
  std::vector<double> weights;
  std::vector<svm::cv_point> points;
  int fold_count = 0;
};

// Every rank must take part in every broadcast, so a rank that cannot hold the data reports it
// itself.
void receive_job(const job_header& header, received_job& job) {
  try {
    job.set.targets.resize(header.count);
    job.set.entries.resize(header.entry_count);
    job.set.rows.resize(header.count);
    job.weight_labels.resize(header.weight_count);
    job.weights.resize(header.weight_count);
    job.points.resize(header.point_count);
  } catch (...) {
    fail_job(world_rank, cause_of(std::current_exception()));
  }
  broadcast(&job.params, sizeof job.params);
  broadcast(job.set.targets.data(), sizeof(double) * job.set.targets.size());
  broadcast(job.set.entries.data(), sizeof(svm::sparse_entry) * job.set.entries.size());
  broadcast(job.weight_labels.data(), sizeof(int) * job.weight_labels.size());
  broadcast(job.weights.data(), sizeof(double) * job.weights.size());
  broadcast(job.points.data(), sizeof(svm::cv_point) * job.points.size());

  size_t at = 0;
  for (int i = 0; i < header.count; ++i) {
    if (at >= job.set.entries.size()) fail_job(world_rank, "the data received is incomplete");
    job.set.rows[i] = &job.set.entries[at];
    while (at < job.set.entries.size() && job.set.entries[at].feature_index != -1) ++at;
    ++at;
  }
  job.set.prob = {header.count, job.set.targets.data(), job.set.rows.data()};
  job.params.weight_labels = job.weight_labels.data();
  job.params.weight = job.weights.data();
  job.fold_count = header.fold_count;
}

// For the tests of the failure path: CORVAFIT_MPI_FAIL_RANK=r makes rank r run out of memory in
// its first item.
bool fails_for_testing() {
  static const bool fails = [] {
    const char* rank = std::getenv("CORVAFIT_MPI_FAIL_RANK");
    return rank != nullptr && *rank != '\0' && std::atoi(rank) == world_rank;
  }();
  return fails;
}

// --- running items on this rank's threads ----------------------------------------------------

struct finished_item {
  long long item;
  svm::cv_item_result result;
};

// Threads that take items one at a time from the chunks handed to this rank. With several of
// them, the library runs on one thread while they run, so that no item opens a nested team.
class engine {
 public:
  engine(const svm::cv_plan* plan, int runners) : plan_(plan), saved_threads_(svm::thread_count()) {
    if (runners > 1) svm::set_thread_count(1);
    for (int t = 0; t < runners; ++t) threads_.emplace_back([this] { work(); });
  }
  ~engine() {
    close();
    for (std::thread& t : threads_) t.join();
    svm::set_thread_count(saved_threads_);
  }
  engine(const engine&) = delete;
  engine& operator=(const engine&) = delete;

  void add(long long begin, long long end) {
    std::lock_guard<std::mutex> lock(mutex_);
    chunks_.emplace_back(begin, end);
    queued_ += end - begin;
    wake_.notify_all();
  }
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    wake_.notify_all();
  }
  long long queued() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queued_;
  }
  // Closed, and every item taken has finished.
  bool drained() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_ && queued_ == 0 && running_ == 0;
  }
  void take_finished(std::vector<finished_item>& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (finished_item& f : finished_) out.push_back(std::move(f));
    finished_.clear();
  }
  bool failed(std::string& cause) {
    std::lock_guard<std::mutex> lock(mutex_);
    cause = failure_;
    return !failure_.empty();
  }
  // Time this rank's threads spent on items, per thread.
  double busy_seconds() const {
    return static_cast<double>(busy_ns_.load()) * 1e-9 / static_cast<double>(threads_.size());
  }

 private:
  void work() {
    for (;;) {
      finished_item done{};
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return closed_ || queued_ > 0 || !failure_.empty(); });
        if (!failure_.empty() || queued_ == 0) return;
        std::pair<long long, long long>& chunk = chunks_.front();
        done.item = chunk.first++;
        if (chunk.first == chunk.second) chunks_.pop_front();
        --queued_;
        ++running_;
      }
      std::string cause;
      const auto start = std::chrono::steady_clock::now();
      try {
        if (fails_for_testing()) throw std::bad_alloc();
        svm::cv_run_items(plan_, done.item, done.item + 1, &done.result);
      } catch (...) {
        cause = cause_of(std::current_exception());
      }
      busy_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
      std::lock_guard<std::mutex> lock(mutex_);
      --running_;
      if (!cause.empty()) {
        if (failure_.empty()) failure_ = cause;
        wake_.notify_all();
        return;
      }
      finished_.push_back(std::move(done));
    }
  }

  const svm::cv_plan* plan_;
  const int saved_threads_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<long long, long long>> chunks_;  // guarded by mutex_
  long long queued_ = 0;                                // guarded by mutex_
  int running_ = 0;                                     // guarded by mutex_
  bool closed_ = false;                                 // guarded by mutex_
  std::vector<finished_item> finished_;                 // guarded by mutex_
  std::string failure_;                                 // guarded by mutex_
  std::atomic<long long> busy_ns_{0};
};

// --- result messages -------------------------------------------------------------------------

template <class T>
void put(std::vector<char>& out, const T& value) {
  const char* bytes = reinterpret_cast<const char*>(&value);
  out.insert(out.end(), bytes, bytes + sizeof value);
}

void put_bytes(std::vector<char>& out, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  out.insert(out.end(), bytes, bytes + size);
}

class message_reader {
 public:
  message_reader(const std::vector<char>& bytes) : at_(bytes.data()), end_(at_ + bytes.size()) {}
  template <class T>
  T get() {
    T value;
    std::memcpy(&value, take(sizeof value), sizeof value);
    return value;
  }
  const char* take(size_t size) {
    if (static_cast<size_t>(end_ - at_) < size)
      throw std::runtime_error("malformed result message");
    const char* start = at_;
    at_ += size;
    return start;
  }

 private:
  const char* at_;
  const char* end_;
};

// Layout: busy time (double seconds), item count, then per item its number, its value count,
// its values and its warnings.
std::vector<char> encode_results(const std::vector<finished_item>& items, double busy) {
  std::vector<char> out;
  put(out, busy);
  put(out, static_cast<int64_t>(items.size()));
  for (const finished_item& f : items) {
    put(out, static_cast<int64_t>(f.item));
    put(out, static_cast<int64_t>(f.result.values.size()));
    put_bytes(out, f.result.values.data(), sizeof(double) * f.result.values.size());
    put(out, static_cast<int64_t>(f.result.warnings.size()));
    put_bytes(out, f.result.warnings.data(), f.result.warnings.size());
  }
  return out;
}

double decode_results(const std::vector<char>& bytes, std::vector<finished_item>& items) {
  message_reader in(bytes);
  const double busy = in.get<double>();
  const int64_t count = in.get<int64_t>();
  for (int64_t k = 0; k < count; ++k) {
    finished_item f{};
    f.item = in.get<int64_t>();
    const int64_t values = in.get<int64_t>();
    if (values < 0 || values > static_cast<int64_t>(bytes.size()))
      throw std::runtime_error("malformed result message");
    f.result.values.resize(static_cast<size_t>(values));
    std::memcpy(f.result.values.data(), in.take(sizeof(double) * values), sizeof(double) * values);
    const int64_t length = in.get<int64_t>();
    if (length < 0) throw std::runtime_error("malformed result message");
    const char* text = in.take(static_cast<size_t>(length));
    f.result.warnings.assign(text, static_cast<size_t>(length));
    items.push_back(std::move(f));
  }
  return busy;
}

// --- rank 0 ----------------------------------------------------------------------------------

// Guided chunks: a share of what remains, proportional to the rank's threads, so that the first
// chunks are large (few messages) and the last ones small (an even finish).
class dispatcher {
 public:
  dispatcher(long long total, int runners) : total_(total), runners_(runners) {}
  std::pair<long long, long long> take(int threads) {
    const long long remaining = total_ - next_;
    if (remaining <= 0) return {next_, next_};
    const long long per_thread = std::max(1LL, remaining / (2LL * runners_));
    const long long size = std::min(remaining, per_thread * threads);
    const long long begin = next_;
    next_ += size;
    return {begin, next_};
  }

 private:
  long long total_;
  int runners_;
  long long next_ = 0;
};

// Stores results as they come, and writes each item's warnings once every earlier item's have
// been written.
class collector {
 public:
  collector(svm::cv_plan* plan, long long total, const progress_function& progress,
            const stored_function& stored)
      : plan_(plan),
        total_(total),
        done_(total, 0),
        warnings_(total),
        progress_(progress),
        stored_(stored) {}

  void store(int rank, finished_item& f) {
    if (f.item < 0 || f.item >= total_ || done_[f.item]) fail_job(rank, "sent a result twice");
    warnings_[f.item] = f.result.warnings;
    svm::cv_store_results(plan_, f.item, f.item + 1, &f.result);
    done_[f.item] = 1;
    ++stored_count_;
    if (stored_) stored_(plan_, f.item);
    while (cursor_ < total_ && done_[cursor_]) {
      std::string& text = warnings_[cursor_];
      if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stderr);
      std::string().swap(text);
      ++cursor_;
    }
  }
  void report_progress() {
    if (progress_) progress_(stored_count_, total_);
  }
  long long stored_count() const { return stored_count_; }

 private:
  svm::cv_plan* plan_;
  long long total_;
  std::vector<char> done_;
  std::vector<std::string> warnings_;
  long long cursor_ = 0;
  long long stored_count_ = 0;
  const progress_function& progress_;
  const stored_function& stored_;
};

struct rank_record {
  long long items = 0;
  long long chunks = 0;
  double busy = 0;
};

// For bench/mpi_bench.sh: the share of every rank, appended to the file that
// CORVAFIT_MPI_STATS names.
void write_stats(const std::vector<rank_record>& ranks, double seconds) {
  const char* path = std::getenv("CORVAFIT_MPI_STATS");
  if (path == nullptr || *path == '\0') return;
  std::FILE* file = std::fopen(path, "a");
  if (file == nullptr) return;
  for (size_t r = 0; r < ranks.size(); ++r)
    std::fprintf(file, "rank %zu threads %d items %lld chunks %lld busy %.6f wall %.6f\n", r,
                 rank_threads[r], ranks[r].items, ranks[r].chunks, ranks[r].busy, seconds);
  std::fclose(file);
}

void run_locally(svm::cv_plan* plan, long long total, collector& results) {
  std::vector<svm::cv_item_result> out;
  try {
    out.resize(total);
    svm::cv_run_items(plan, 0, total, out.data());
  } catch (...) {
    fail_job(0, cause_of(std::current_exception()));
  }
  for (long long i = 0; i < total; ++i) {
    finished_item f{i, std::move(out[i])};
    results.store(0, f);
  }
  results.report_progress();
}

void run_shared(svm::cv_plan* plan, long long total, collector& results) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<int> runners(world_size);
  int all_runners = 0;
  for (int r = 0; r < world_size; ++r) all_runners += runners[r] = runners_of(r, total);
  dispatcher chunks(total, all_runners);
  std::vector<rank_record> ranks(world_size);
  int released = 0;  // workers told that no chunk is left
  std::vector<char> bytes;
  std::vector<finished_item> batch;
  backoff pause;
  {
    engine local(plan, runners[0]);
    while (results.stored_count() < total || released < world_size - 1) {
      bool active = false;
      if (local.queued() < runners[0]) {
        const auto [begin, end] = chunks.take(runners[0]);
        if (begin < end) {
          local.add(begin, end);
          ranks[0].chunks += 1;
          active = true;
        }
      }

      int flag = 0;
      MPI_Status status;
      check(MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &flag, &status), "MPI_Iprobe");
      if (flag) {
        active = true;
        const int source = status.MPI_SOURCE;
        int size = 0;
        check(MPI_Get_count(&status, MPI_BYTE, &size), "MPI_Get_count");
        bytes.resize(static_cast<size_t>(size));
        check(MPI_Recv(bytes.data(), size, MPI_BYTE, source, status.MPI_TAG, MPI_COMM_WORLD,
                       MPI_STATUS_IGNORE),
              "MPI_Recv");
        if (status.MPI_TAG == tag_request) {
          const auto [begin, end] = chunks.take(runners[source]);
          const long long reply[2] = {begin, end};
          check(MPI_Send(reply, 2, MPI_LONG_LONG, source, tag_chunk, MPI_COMM_WORLD), "MPI_Send");
          if (begin < end)
            ranks[source].chunks += 1;
          else
            ++released;
        } else if (status.MPI_TAG == tag_results) {
          try {
            ranks[source].busy = decode_results(bytes, batch);
          } catch (const std::exception& e) {
            fail_job(source, e.what());
          }
          ranks[source].items += static_cast<long long>(batch.size());
          for (finished_item& f : batch) results.store(source, f);
          batch.clear();
        } else if (status.MPI_TAG == tag_failure) {
          fail_job(source, std::string(bytes.begin(), bytes.end()));
        } else {
          fail_job(source, "sent a message out of turn");
        }
      }

      local.take_finished(batch);
      if (!batch.empty()) {
        active = true;
        ranks[0].items += static_cast<long long>(batch.size());
        for (finished_item& f : batch) results.store(0, f);
        batch.clear();
      }
      std::string cause;
      if (local.failed(cause)) fail_job(0, cause);

      if (active) {
        results.report_progress();
        pause.reset();
      } else {
        pause.idle();
      }
    }
    ranks[0].busy = local.busy_seconds();
  }
  write_stats(ranks,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

// --- the other ranks -------------------------------------------------------------------------

[[noreturn]] void report_failure(const std::string& cause) {
  check(MPI_Send(cause.data(), static_cast<int>(cause.size()), MPI_BYTE, 0, tag_failure,
                 MPI_COMM_WORLD),
        "MPI_Send");
  // Rank 0 ends the job; should it not, this rank still ends.
  std::this_thread::sleep_for(std::chrono::seconds(60));
  std::_Exit(1);
}

void work_on(const svm::cv_plan* plan, long long total) {
  const int threads = runners_of(world_rank, total);
  engine local(plan, threads);
  bool asked = false;
  bool no_more = false;
  long long chunk[2] = {0, 0};
  MPI_Request reply = MPI_REQUEST_NULL;
  std::vector<finished_item> batch;
  backoff pause;
  for (;;) {
    bool active = false;
    if (!asked && !no_more && local.queued() < threads) {
      const int32_t want = threads;
      check(MPI_Send(&want, sizeof want, MPI_BYTE, 0, tag_request, MPI_COMM_WORLD), "MPI_Send");
      check(MPI_Irecv(chunk, 2, MPI_LONG_LONG, 0, tag_chunk, MPI_COMM_WORLD, &reply), "MPI_Irecv");
      asked = true;
    }
    if (asked) {
      int done = 0;
      check(MPI_Test(&reply, &done, MPI_STATUS_IGNORE), "MPI_Test");
      if (done) {
        asked = false;
        active = true;
        if (chunk[0] < chunk[1]) {
          local.add(chunk[0], chunk[1]);
        } else {
          no_more = true;
          local.close();
        }
      }
    }
    const bool finishing = no_more && local.drained();
    local.take_finished(batch);
    if (!batch.empty()) {
      std::vector<char> bytes = encode_results(batch, local.busy_seconds());
      batch.clear();
      check(MPI_Send(bytes.data(), static_cast<int>(bytes.size()), MPI_BYTE, 0, tag_results,
                     MPI_COMM_WORLD),
            "MPI_Send");
      active = true;
    }
    std::string cause;
    if (local.failed(cause)) report_failure(cause);
    if (finishing) return;
    if (active) {
      pause.reset();
    } else {
      pause.idle();
    }
  }
}

void at_exit() {
  int finalized = 0;
  MPI_Finalized(&finalized);
  if (finalized) return;
  release_workers();
  MPI_Finalize();
}

}  // namespace

session::session(int* argc, char*** argv) {
  int provided = 0;
  MPI_Init_thread(argc, argv, MPI_THREAD_FUNNELED, &provided);
  MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
  MPI_Comm_size(MPI_COMM_WORLD, &size_);
  world_rank = rank_;
  world_size = size_;
  const int mine = svm::thread_count();
  rank_threads.assign(size_, 1);
  check(MPI_Allgather(&mine, 1, MPI_INT, rank_threads.data(), 1, MPI_INT, MPI_COMM_WORLD),
        "MPI_Allgather");
  total_threads = 0;
  for (int t : rank_threads) total_threads += t;
  if (rank_ == 0 && size_ > 1) std::atexit(at_exit);
}

session::~session() {
  if (rank_ == 0) release_workers();
  MPI_Finalize();
}

svm::cv_plan* run_plan(const cv_job& job, const progress_function& progress,
                       const stored_function& stored) {
  const uint32_t state = svm::random_state();
  if (world_size > 1) send_job(job, state);
  svm::cv_plan* plan = nullptr;
  long long total = 0;
  try {
    plan = svm::create_cv_plan(*job.prob, *job.params, job.fold_count, job.points, job.point_count);
    total = svm::cv_item_count(plan);
  } catch (...) {
    fail_job(0, cause_of(std::current_exception()));
  }
  collector results(plan, total, progress, stored);
  if (world_size > 1)
    run_shared(plan, total, results);
  else
    run_locally(plan, total, results);
  return plan;
}

void serve() {
  for (;;) {
    job_header header{};
    MPI_Request request = MPI_REQUEST_NULL;
    check(MPI_Irecv(&header, sizeof header, MPI_BYTE, 0, tag_job, MPI_COMM_WORLD, &request),
          "MPI_Irecv");
    wait_polling(request);
    if (header.kind == 0) return;

    received_job job;
    receive_job(header, job);
    // The same permutation as rank 0's: the generator starts from rank 0's state.
    svm::set_random_state(header.random_state);
    svm::cv_plan* plan = nullptr;
    long long total = 0;
    try {
      plan = svm::create_cv_plan(job.set.prob, job.params, job.fold_count, job.points.data(),
                                 header.point_count);
      total = svm::cv_item_count(plan);
    } catch (...) {
      fail_job(world_rank, cause_of(std::current_exception()));
    }
    work_on(plan, total);
    svm::destroy_cv_plan(plan);
  }
}

void release_workers() {
  if (workers_released || world_size == 1) return;
  workers_released = true;
  const job_header header{};
  for (int rank = 1; rank < world_size; ++rank)
    check(MPI_Send(&header, sizeof header, MPI_BYTE, rank, tag_job, MPI_COMM_WORLD), "MPI_Send");
}

}  // namespace corvafit::mpi
