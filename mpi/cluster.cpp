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

enum job_kind : int32_t {
  let_go = 0,
  new_data = 1,   // a plan on data that follows
  same_data = 2,  // a plan on the data of the previous job
  same_plan = 3,  // more items of the plan of the previous job
};

enum plan_kind : int32_t {
  cross_validation_plan = 0,
  training_plan = 1,
};

struct job_header {
  int32_t kind;
  int32_t fold_count;
  int32_t count;
  int32_t point_count;
  int32_t weight_count;
  uint32_t random_state;
  int64_t entry_count;
  int32_t cv_kind;
  int32_t stratified;
  int32_t plan = cross_validation_plan;
};

int world_rank = 0;
int world_size = 1;
std::vector<int> rank_threads;  // thread count of every rank
int total_threads = 1;
bool workers_released = false;
// Rank 0: the data and the plan that the other ranks hold, and whether they are taking its
// items now.
corvafit::problem sent_data{};
corvafit::cv_plan* shared_plan = nullptr;
long long shared_unit = 1;
bool workers_in_run = false;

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

// Both sides decide alike, from what every rank knows. With a unit for every thread, each unit
// runs on one thread, as in the plain build's parallel loop; with fewer, a rank runs one unit at
// a time on all of its threads.
int runners_of(int rank, long long units) {
  return units >= total_threads ? rank_threads[rank] : 1;
}

// Items that run best together: the points of a plan that share a kernel setting take one
// neighbour search per held-out instance for all of them when they run in one call, and their
// items for one instance are consecutive. Results never depend on it.
long long unit_of(const corvafit::train_params& params, const corvafit::cv_point* points, int point_count,
                  int count, long long items) {
  if (point_count < 1 || items != static_cast<long long>(point_count) * count) return 1;
  const bool gamma_matters = params.kernel_type != corvafit::linear;
  for (int k = 1; k < point_count; ++k)
    if (gamma_matters && std::memcmp(&points[k].gamma, &points[0].gamma, sizeof(double)) != 0)
      return 1;
  return point_count;
}

// --- the job: data, parameters and points, from rank 0 to every other rank -------------------

bool same_problem(const corvafit::problem& a, const corvafit::problem& b) {
  return a.count == b.count && a.targets == b.targets && a.rows == b.rows;
}

// The data go out once for every job on the same training set (a grid has one job per column).
void send_job(const cv_job& job, uint32_t state, plan_kind kind) {
  const corvafit::problem& prob = *job.prob;
  const bool known = same_problem(prob, sent_data);
  std::vector<corvafit::sparse_entry> entries;
  if (!known) {
    for (int i = 0; i < prob.count; ++i) {
      const corvafit::sparse_entry* e = prob.rows[i];
      while (e->feature_index != -1) entries.push_back(*e++);
      entries.push_back(*e);
    }
  }
  const job_header header{known ? same_data : new_data,
                          job.fold_count,
                          prob.count,
                          job.point_count,
                          job.params->weight_count,
                          state,
                          static_cast<int64_t>(entries.size()),
                          job.kind.kind,
                          job.kind.stratified,
                          kind};
  for (int rank = 1; rank < world_size; ++rank)
    check(MPI_Send(&header, sizeof header, MPI_BYTE, rank, tag_job, MPI_COMM_WORLD), "MPI_Send");

  corvafit::train_params params = *job.params;
  params.weight_labels = nullptr;
  params.weight = nullptr;
  broadcast(&params, sizeof params);
  if (!known) {
    broadcast(prob.targets, sizeof(double) * prob.count);
    broadcast(entries.data(), sizeof(corvafit::sparse_entry) * entries.size());
    sent_data = prob;
  }
  broadcast(job.params->weight_labels, sizeof(int) * params.weight_count);
  broadcast(job.params->weight, sizeof(double) * params.weight_count);
  broadcast(const_cast<corvafit::cv_point*>(job.points), sizeof(corvafit::cv_point) * job.point_count);
}

struct received_job {
  training_set set;  // kept from one job to the next
  corvafit::train_params params{};
  std::vector<int> weight_labels;
  std::vector<double> weights;
  std::vector<corvafit::cv_point> points;
  int fold_count = 0;
  corvafit::cv_options kind{};
};

// Every rank must take part in every broadcast, so a rank that cannot hold the data reports it
// itself.
void receive_job(const job_header& header, received_job& job) {
  const bool known = header.kind == same_data;
  if (known && header.count != job.set.prob.count)
    fail_job(world_rank, "a job came for data that this rank does not hold");
  try {
    if (!known) {
      job.set = training_set();
      job.set.targets.resize(header.count);
      job.set.entries.resize(header.entry_count);
      job.set.rows.resize(header.count);
    }
    job.weight_labels.resize(header.weight_count);
    job.weights.resize(header.weight_count);
    job.points.resize(header.point_count);
  } catch (...) {
    fail_job(world_rank, cause_of(std::current_exception()));
  }
  broadcast(&job.params, sizeof job.params);
  if (!known) {
    broadcast(job.set.targets.data(), sizeof(double) * job.set.targets.size());
    broadcast(job.set.entries.data(), sizeof(corvafit::sparse_entry) * job.set.entries.size());
  }
  broadcast(job.weight_labels.data(), sizeof(int) * job.weight_labels.size());
  broadcast(job.weights.data(), sizeof(double) * job.weights.size());
  broadcast(job.points.data(), sizeof(corvafit::cv_point) * job.points.size());
  job.params.weight_labels = job.weight_labels.data();
  job.params.weight = job.weights.data();
  job.fold_count = header.fold_count;
  job.kind.kind = header.cv_kind;
  job.kind.stratified = header.stratified;
  if (known) return;

  size_t at = 0;
  for (int i = 0; i < header.count; ++i) {
    if (at >= job.set.entries.size()) fail_job(world_rank, "the data received is incomplete");
    job.set.rows[i] = &job.set.entries[at];
    while (at < job.set.entries.size() && job.set.entries[at].feature_index != -1) ++at;
    ++at;
  }
  job.set.prob = {header.count, job.set.targets.data(), job.set.rows.data()};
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

// The items of a cross-validation plan or of a training plan, run and stored alike.
struct work_items {
  corvafit::cv_plan* cv = nullptr;
  corvafit::train_plan* train = nullptr;

  long long count() const {
    return cv != nullptr ? corvafit::cv_item_count(cv) : corvafit::train_item_count(train);
  }
  void run(long long begin, long long end, corvafit::cv_item_result* out) const {
    if (cv != nullptr) {
      corvafit::cv_run_items(cv, begin, end, out);
    } else {
      corvafit::train_run_items(train, begin, end, out);
    }
  }
  void store(long long begin, long long end, const corvafit::cv_item_result* in) const {
    if (cv != nullptr) {
      corvafit::cv_store_results(cv, begin, end, in);
    } else {
      corvafit::train_store_results(train, begin, end, in);
    }
  }
  // Many short items go out in guided chunks; class pairs, few and long and largest first, one
  // per thread that asks.
  bool guided() const { return cv != nullptr; }
};

struct finished_item {
  long long item;
  corvafit::cv_item_result result;
};

// Threads that take items a unit at a time from the chunks handed to this rank. With several of
// them, the library runs on one thread while they run, so that no unit opens a nested team.
class engine {
 public:
  engine(const work_items& items, int runners, long long unit)
      : items_(items), unit_(unit), saved_threads_(corvafit::thread_count()) {
    if (runners > 1) corvafit::set_thread_count(1);
    for (int t = 0; t < runners; ++t) threads_.emplace_back([this] { work(); });
  }
  ~engine() {
    close();
    for (std::thread& t : threads_) t.join();
    corvafit::set_thread_count(saved_threads_);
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
    std::vector<corvafit::cv_item_result> results;
    for (;;) {
      long long first = 0;
      long long size = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return closed_ || queued_ > 0 || !failure_.empty(); });
        if (!failure_.empty() || queued_ == 0) return;
        std::pair<long long, long long>& chunk = chunks_.front();
        first = chunk.first;
        size = std::min(unit_, chunk.second - chunk.first);
        chunk.first += size;
        if (chunk.first == chunk.second) chunks_.pop_front();
        queued_ -= size;
        ++running_;
      }
      std::string cause;
      const auto start = std::chrono::steady_clock::now();
      try {
        if (fails_for_testing()) throw std::bad_alloc();
        results.assign(static_cast<size_t>(size), corvafit::cv_item_result{});
        items_.run(first, first + size, results.data());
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
      for (long long k = 0; k < size; ++k)
        finished_.push_back(finished_item{first + k, std::move(results[k])});
    }
  }

  const work_items items_;
  const long long unit_;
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
// its values, its warnings and its scores (count, then values).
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
    put(out, static_cast<int64_t>(f.result.scores.size()));
    put_bytes(out, f.result.scores.data(), sizeof(double) * f.result.scores.size());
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
    const char* value_bytes = in.take(sizeof(double) * values);
    // An empty vector's data() may be null, which memcpy must never see.
    if (values > 0) std::memcpy(f.result.values.data(), value_bytes, sizeof(double) * values);
    const int64_t length = in.get<int64_t>();
    if (length < 0) throw std::runtime_error("malformed result message");
    const char* text = in.take(static_cast<size_t>(length));
    f.result.warnings.assign(text, static_cast<size_t>(length));
    const int64_t scores = in.get<int64_t>();
    if (scores < 0 || scores > static_cast<int64_t>(bytes.size()))
      throw std::runtime_error("malformed result message");
    f.result.scores.resize(static_cast<size_t>(scores));
    const char* score_bytes = in.take(sizeof(double) * scores);
    if (scores > 0) std::memcpy(f.result.scores.data(), score_bytes, sizeof(double) * scores);
    items.push_back(std::move(f));
  }
  return busy;
}

// --- rank 0 ----------------------------------------------------------------------------------

// Guided chunks of whole units: a share of what remains, proportional to the rank's threads, so
// that the first chunks are large (few messages) and the last ones small (an even finish).
class dispatcher {
 public:
  dispatcher(long long begin, long long end, long long unit, int runners, bool guided)
      : next_(begin), end_(end), unit_(unit), runners_(runners), guided_(guided) {}
  std::pair<long long, long long> take(int threads) {
    const long long remaining = (end_ - next_ + unit_ - 1) / unit_;
    if (remaining <= 0) return {end_, end_};
    const long long per_thread = guided_ ? std::max(1LL, remaining / (2LL * runners_)) : 1;
    const long long units = std::min(remaining, per_thread * threads);
    const long long begin = next_;
    next_ = std::min(end_, next_ + units * unit_);
    return {begin, next_};
  }

 private:
  long long next_;
  long long end_;
  long long unit_;
  int runners_;
  bool guided_;
};

// Stores results as they come, and writes each item's warnings once every earlier item's have
// been written.
class collector {
 public:
  collector(const work_items& items, long long begin, long long end,
            const progress_function& progress, bool write_warnings)
      : items_(items),
        begin_(begin),
        total_(end - begin),
        done_(total_, 0),
        warnings_(write_warnings ? total_ : 0),
        progress_(progress) {}

  void store(int rank, finished_item& f) {
    const long long at = f.item - begin_;
    if (at < 0 || at >= total_ || done_[at]) fail_job(rank, "sent a result out of turn");
    items_.store(f.item, f.item + 1, &f.result);
    done_[at] = 1;
    ++stored_count_;
    if (warnings_.empty()) return;
    warnings_[at] = std::move(f.result.warnings);
    while (cursor_ < total_ && done_[cursor_]) {
      const std::string text = corvafit::warnings_to_write(warnings_[cursor_]);
      if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stderr);
      std::string().swap(warnings_[cursor_]);
      ++cursor_;
    }
  }
  void report_progress() {
    if (progress_) progress_(stored_count_, total_);
  }
  long long stored_count() const { return stored_count_; }

 private:
  work_items items_;
  long long begin_;
  long long total_;
  std::vector<char> done_;
  std::vector<std::string> warnings_;
  long long cursor_ = 0;
  long long stored_count_ = 0;
  const progress_function& progress_;
};

struct rank_record {
  long long items = 0;
  long long chunks = 0;
  long long messages = 0;  // of results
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
    std::fprintf(file,
                 "rank %zu threads %d items %lld chunks %lld busy %.6f wall %.6f messages %lld\n",
                 r, rank_threads[r], ranks[r].items, ranks[r].chunks, ranks[r].busy, seconds,
                 ranks[r].messages);
  std::fclose(file);
}

void run_locally(const work_items& items, long long begin, long long end, collector& results) {
  std::vector<corvafit::cv_item_result> out;
  try {
    out.resize(static_cast<size_t>(end - begin));
    items.run(begin, end, out.data());
  } catch (...) {
    fail_job(0, cause_of(std::current_exception()));
  }
  for (long long i = begin; i < end; ++i) {
    finished_item f{i, std::move(out[i - begin])};
    results.store(0, f);
  }
  results.report_progress();
}

// Rank 0 hands out chunks, runs its own share on its threads and stores every result, until
// every other rank has been told that nothing is left.
void run_shared(const work_items& items, long long begin, long long end, long long unit,
                collector& results) {
  const auto start = std::chrono::steady_clock::now();
  const long long total = end - begin;
  const long long units = items.count() / unit;
  std::vector<int> runners(world_size);
  int all_runners = 0;
  for (int r = 0; r < world_size; ++r) all_runners += runners[r] = runners_of(r, units);
  dispatcher chunks(begin, end, unit, all_runners, items.guided());
  std::vector<rank_record> ranks(world_size);
  int released = 0;  // workers told that no chunk is left
  std::vector<char> bytes;
  std::vector<finished_item> batch;
  backoff pause;
  {
    engine local(items, runners[0], unit);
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
          ranks[source].messages += 1;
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

void work_on(const work_items& items, long long unit) {
  const int threads = runners_of(world_rank, items.count() / unit);
  engine local(items, threads, unit);
  bool asked = false;
  bool no_more = false;
  long long chunk[2] = {0, 0};
  MPI_Request reply = MPI_REQUEST_NULL;
  std::vector<finished_item> batch;
  auto last_sent = std::chrono::steady_clock::now();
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
    // Results go in batches (a unit per thread, or what finished within 20 ms), so that short
    // items do not cost rank 0 a message each.
    const auto now = std::chrono::steady_clock::now();
    if (!batch.empty() && (finishing || batch.size() >= static_cast<size_t>(threads * unit) ||
                           now - last_sent >= std::chrono::milliseconds(20))) {
      std::vector<char> bytes = encode_results(batch, local.busy_seconds());
      batch.clear();
      check(MPI_Send(bytes.data(), static_cast<int>(bytes.size()), MPI_BYTE, 0, tag_results,
                     MPI_COMM_WORLD),
            "MPI_Send");
      last_sent = now;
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
  const int mine = corvafit::thread_count();
  rank_threads.assign(size_, 1);
  check(MPI_Allgather(&mine, 1, MPI_INT, rank_threads.data(), 1, MPI_INT, MPI_COMM_WORLD),
        "MPI_Allgather");
  total_threads = 0;
  for (int t : rank_threads) total_threads += t;
  if (rank_ == 0 && size_ > 1) std::atexit(at_exit);
}

bool session::launched() const { return std::getenv("OMPI_COMM_WORLD_SIZE") != nullptr; }

session::~session() {
  if (rank_ == 0) release_workers();
  MPI_Finalize();
}

namespace {

// Ends the run of a plan that the other ranks are waiting to take items of.
void end_run() {
  const work_items items{shared_plan, nullptr};
  collector none(items, 0, 0, nullptr, false);
  run_shared(items, 0, 0, shared_unit, none);
  workers_in_run = false;
}

// A rank above 0: the class pairs that rank 0 hands out, from the plan that rank 0 built.
void train_pairs(const received_job& job) {
  corvafit::train_plan* plan = nullptr;
  try {
    plan = corvafit::create_train_plan(job.set.prob, job.params);
  } catch (...) {
    fail_job(world_rank, cause_of(std::current_exception()));
  }
  if (plan == nullptr) fail_job(world_rank, "a training came that has no class pairs");
  work_on({nullptr, plan}, 1);
  corvafit::destroy_train_plan(plan);
}

}  // namespace

corvafit::model* train_model(const corvafit::problem& prob, const corvafit::train_params& params,
                        const progress_function& progress) {
  if (workers_in_run) end_run();
  const uint32_t state = corvafit::random_state();
  corvafit::train_plan* plan = nullptr;
  try {
    plan = corvafit::create_train_plan(prob, params);
  } catch (...) {
    fail_job(0, cause_of(std::current_exception()));
  }
  const long long count = corvafit::train_item_count(plan);
  if (world_size == 1 || count < 2) {
    corvafit::destroy_train_plan(plan);
    corvafit::set_random_state(state);
    return corvafit::train_model(prob, params);
  }
  const cv_job job{&prob, &params, 0, nullptr, 0};
  send_job(job, state, training_plan);
  // The trainings inside the items stay quiet; the progress counts the pairs of every rank.
  corvafit::set_training_progress_callback(nullptr);
  const work_items items{nullptr, plan};
  collector results(items, 0, count, progress, false);
  run_shared(items, 0, count, 1, results);
  corvafit::model* m = nullptr;
  try {
    m = corvafit::train_assemble(plan);
  } catch (...) {
    fail_job(0, cause_of(std::current_exception()));
  }
  corvafit::destroy_train_plan(plan);
  if (m == nullptr) fail_job(0, "a class pair's result is missing");
  return m;
}

corvafit::cv_plan* create_plan(const cv_job& job) {
  if (workers_in_run) end_run();
  const uint32_t state = corvafit::random_state();
  if (world_size > 1) send_job(job, state, cross_validation_plan);
  corvafit::cv_plan* plan = nullptr;
  try {
    plan = corvafit::create_cv_plan_with(*job.prob, *job.params, job.fold_count, job.points,
                                    job.point_count, job.kind);
  } catch (...) {
    fail_job(0, cause_of(std::current_exception()));
  }
  if (world_size > 1) {
    shared_plan = plan;
    shared_unit = unit_of(*job.params, job.points, job.point_count, job.prob->count,
                          corvafit::cv_item_count(plan));
    workers_in_run = true;
  }
  return plan;
}

void run_items(corvafit::cv_plan* plan, long long begin, long long end,
               const progress_function& progress, bool write_warnings) {
  begin = std::max(begin, 0LL);
  end = std::max(begin, std::min(end, corvafit::cv_item_count(plan)));
  const work_items items{plan, nullptr};
  collector results(items, begin, end, progress, write_warnings);
  if (world_size == 1 || plan != shared_plan) {
    run_locally(items, begin, end, results);
    return;
  }
  if (!workers_in_run) {
    const job_header header{same_plan, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int rank = 1; rank < world_size; ++rank)
      check(MPI_Send(&header, sizeof header, MPI_BYTE, rank, tag_job, MPI_COMM_WORLD), "MPI_Send");
    workers_in_run = true;
  }
  run_shared(items, begin, end, shared_unit, results);
  workers_in_run = false;
}

void serve() {
  received_job job;
  corvafit::cv_plan* plan = nullptr;
  long long unit = 1;
  for (;;) {
    job_header header{};
    MPI_Request request = MPI_REQUEST_NULL;
    check(MPI_Irecv(&header, sizeof header, MPI_BYTE, 0, tag_job, MPI_COMM_WORLD, &request),
          "MPI_Irecv");
    wait_polling(request);
    if (header.kind == same_plan) {
      if (plan == nullptr)
        fail_job(world_rank, "items came for a plan that this rank does not hold");
      work_on({plan, nullptr}, unit);
      continue;
    }
    if (plan != nullptr) corvafit::destroy_cv_plan(plan);
    plan = nullptr;
    if (header.kind == let_go) return;

    receive_job(header, job);
    // The same permutation and draws as rank 0's: the generator starts from rank 0's state.
    corvafit::set_random_state(header.random_state);
    if (header.plan == training_plan) {
      train_pairs(job);
      continue;
    }
    try {
      plan = corvafit::create_cv_plan_with(job.set.prob, job.params, job.fold_count, job.points.data(),
                                      header.point_count, job.kind);
    } catch (...) {
      fail_job(world_rank, cause_of(std::current_exception()));
    }
    unit = unit_of(job.params, job.points.data(), header.point_count, header.count,
                   corvafit::cv_item_count(plan));
    work_on({plan, nullptr}, unit);
  }
}

void release_workers() {
  if (workers_released || world_size == 1) return;
  if (workers_in_run) end_run();
  workers_released = true;
  const job_header header{};
  for (int rank = 1; rank < world_size; ++rank)
    check(MPI_Send(&header, sizeof header, MPI_BYTE, rank, tag_job, MPI_COMM_WORLD), "MPI_Send");
}

}  // namespace corvafit::mpi
