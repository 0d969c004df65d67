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
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/reader.h"
#include "dispatch.h"
#include "distributed_solve.h"
#include "launch_settings.h"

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
  training_together = 2,  // one training, its large solves shared by every rank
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
team world;  // the thread count of every rank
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

// Items that run best together: the points of a plan that share a kernel setting take one
// neighbour search per held-out instance for all of them when they run in one call, and their
// items for one instance are consecutive. Results never depend on it.
long long unit_of(const corvafit::train_params& params, const corvafit::cv_point* points,
                  int point_count, int count, long long items) {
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
  broadcast(const_cast<corvafit::cv_point*>(job.points),
            sizeof(corvafit::cv_point) * job.point_count);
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

// --- the transport ----------------------------------------------------------------------------

// Messages as MPI carries them: the tags are the message kinds.
class mpi_coordinator final : public coordinator_link {
 public:
  bool receive(message& m) override {
    int flag = 0;
    MPI_Status status;
    check(MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &flag, &status), "MPI_Iprobe");
    if (!flag) return false;
    int size = 0;
    check(MPI_Get_count(&status, MPI_BYTE, &size), "MPI_Get_count");
    m.source = status.MPI_SOURCE;
    m.kind = status.MPI_TAG;
    m.bytes.resize(static_cast<size_t>(size));
    check(MPI_Recv(m.bytes.data(), size, MPI_BYTE, m.source, m.kind, MPI_COMM_WORLD,
                   MPI_STATUS_IGNORE),
          "MPI_Recv");
    return true;
  }
  void send_chunk(int rank, long long begin, long long end) override {
    const long long reply[2] = {begin, end};
    check(MPI_Send(reply, 2, MPI_LONG_LONG, rank, tag_chunk, MPI_COMM_WORLD), "MPI_Send");
  }
  void fail(int rank, const std::string& cause) override { fail_job(rank, cause); }
};

class mpi_worker final : public worker_link {
 public:
  mpi_worker() = default;
  mpi_worker(const mpi_worker&) = delete;
  mpi_worker& operator=(const mpi_worker&) = delete;
  ~mpi_worker() override {
    for (in_flight& s : sending_) wait_polling(s.request);
  }
  void request(int threads) override {
    const int32_t want = threads;
    check(MPI_Send(&want, sizeof want, MPI_BYTE, 0, tag_request, MPI_COMM_WORLD), "MPI_Send");
    check(MPI_Irecv(chunk_, 2, MPI_LONG_LONG, 0, tag_chunk, MPI_COMM_WORLD, &reply_), "MPI_Irecv");
  }
  bool answer(long long& begin, long long& end) override {
    retire_sent();
    int done = 0;
    check(MPI_Test(&reply_, &done, MPI_STATUS_IGNORE), "MPI_Test");
    if (!done) return false;
    begin = chunk_[0];
    end = chunk_[1];
    return true;
  }
  // Results larger than a few kilobytes wait for rank 0 to take them; a blocking send would
  // hold this rank's thread in MPI's spin until then, so they go out unfinished.
  void send_results(const std::vector<char>& bytes) override {
    retire_sent();
    in_flight& s = sending_.emplace_back();
    s.bytes = bytes;
    check(MPI_Isend(s.bytes.data(), static_cast<int>(s.bytes.size()), MPI_BYTE, 0, tag_results,
                    MPI_COMM_WORLD, &s.request),
          "MPI_Isend");
  }
  void fail(const std::string& cause) override {
    check(MPI_Send(cause.data(), static_cast<int>(cause.size()), MPI_BYTE, 0, tag_failure,
                   MPI_COMM_WORLD),
          "MPI_Send");
    // Rank 0 ends the job; should it not, this rank still ends.
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::_Exit(1);
  }

 private:
  struct in_flight {
    std::vector<char> bytes;
    MPI_Request request = MPI_REQUEST_NULL;
  };
  void retire_sent() {
    while (!sending_.empty()) {
      int done = 0;
      check(MPI_Test(&sending_.front().request, &done, MPI_STATUS_IGNORE), "MPI_Test");
      if (!done) return;
      sending_.pop_front();
    }
  }

  long long chunk_[2] = {0, 0};
  MPI_Request reply_ = MPI_REQUEST_NULL;
  std::deque<in_flight> sending_;  // a deque keeps each buffer where MPI was told it is
};

static_assert(tag_request == static_cast<int>(message_kind::request) &&
              tag_results == static_cast<int>(message_kind::results) &&
              tag_failure == static_cast<int>(message_kind::failure));

// For the tests of the failure path: CORVAFIT_MPI_FAIL_RANK=r makes rank r run out of memory in
// its first item of a run shared among ranks.
class failing_items final : public work_items {
 public:
  explicit failing_items(const work_items& items) : items_(items) {}
  long long count() const override { return items_.count(); }
  void run(long long, long long, corvafit::cv_item_result*, int) const override {
    throw std::bad_alloc();
  }
  void store(long long begin, long long end, const corvafit::cv_item_result* in) const override {
    items_.store(begin, end, in);
  }
  bool guided() const override { return items_.guided(); }

 private:
  const work_items& items_;
};

void write_to_stderr(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

void share_items(const work_items& items, long long begin, long long end, long long unit,
                 collector& results) {
  mpi_coordinator link;
  if (fails_for_testing()) {
    run_shared(link, world, failing_items(items), begin, end, unit, results);
  } else {
    run_shared(link, world, items, begin, end, unit, results);
  }
}

void take_items(const work_items& items, long long unit) {
  mpi_worker link;
  if (fails_for_testing()) {
    work_on(link, world, world_rank, failing_items(items), unit);
  } else {
    work_on(link, world, world_rank, items, unit);
  }
}

void at_exit() {
  int finalized = 0;
  MPI_Finalized(&finalized);
  if (finalized) return;
  release_workers();
  MPI_Finalize();
}

// Before MPI starts: see preferred_pml.
void prefer_shared_memory_on_one_host() {
  const std::string pml = preferred_pml(std::getenv, [](const std::string& path) {
    std::string text;
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return text;
    char block[4096];
    size_t got = 0;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0) text.append(block, got);
    std::fclose(file);
    return text;
  });
  if (!pml.empty()) setenv("OMPI_MCA_pml", pml.c_str(), 0);
}

}  // namespace

session::session(int* argc, char*** argv) {
  prefer_shared_memory_on_one_host();
  int provided = 0;
  MPI_Init_thread(argc, argv, MPI_THREAD_FUNNELED, &provided);
  MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
  MPI_Comm_size(MPI_COMM_WORLD, &size_);
  world_rank = rank_;
  world_size = size_;
  const int mine = corvafit::thread_count();
  world.threads.assign(size_, 1);
  check(MPI_Allgather(&mine, 1, MPI_INT, world.threads.data(), 1, MPI_INT, MPI_COMM_WORLD),
        "MPI_Allgather");
  // A rank's own team already shares a solve out over its threads: sharing it over the ranks
  // pays from about the library's threshold per thread of the widest rank (bench/
  // mpi_threshold.sh: with 5 CPUs a rank, 16 000 variables shared took 1.26 times as long as
  // on rank 0's team alone, 40 000 0.94 times). Every rank computes the same value.
  const int widest = *std::max_element(world.threads.begin(), world.threads.end());
  const long long scaled =
      static_cast<long long>(corvafit::collective_threshold()) * std::max(1, widest);
  corvafit::set_collective_threshold(
      static_cast<int>(std::min<long long>(scaled, std::numeric_limits<int>::max())));
  // Tests share small solves too.
  if (const char* threshold = std::getenv("CORVAFIT_MPI_SOLVE_THRESHOLD"))
    corvafit::set_collective_threshold(std::atoi(threshold));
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
  const plan_items items(shared_plan);
  collector none(items, 0, 0, nullptr, nullptr, fail_job);
  share_items(items, 0, 0, shared_unit, none);
  workers_in_run = false;
}

// A rank above 0: the class pairs that rank 0 hands out, from the plan that rank 0 built.
void train_pairs(const received_job& job, const corvafit::run_options& run) {
  corvafit::train_plan* plan = nullptr;
  try {
    plan = corvafit::create_train_plan(job.set.prob, job.params, run);
  } catch (...) {
    fail_job(world_rank, cause_of(std::current_exception()));
  }
  if (plan == nullptr) fail_job(world_rank, "a training came that has no class pairs");
  take_items(plan_items(plan), 1);
  corvafit::destroy_train_plan(plan);
}

}  // namespace

corvafit::model* train_model(const corvafit::problem& prob, const corvafit::train_params& params,
                             const progress_function& progress) {
  if (workers_in_run) end_run();
  const uint32_t state = corvafit::next_random_seed();
  corvafit::train_plan* plan = nullptr;
  try {
    plan = corvafit::create_train_plan(prob, params);
  } catch (...) {
    fail_job(0, cause_of(std::current_exception()));
  }
  const long long count = corvafit::train_item_count(plan);
  if (world_size == 1 || count < 2) {
    corvafit::destroy_train_plan(plan);
    corvafit::set_random_seed(state);
    // Each rank's team takes its share of a large solve; a smaller one, which every rank would
    // compute whole, runs on rank 0 alone.
    // The linear solver and the landmarks share no solve between ranks: rank 0 trains on its
    // threads.
    if (world_size == 1 || prob.count < corvafit::collective_threshold() ||
        params.solver != corvafit::exact_solver || params.landmarks > 0)
      return corvafit::train_model(prob, params);
    send_job({&prob, &params, 0, nullptr, 0}, state, training_together);
    try {
      return train_together(prob, params);
    } catch (...) {
      fail_job(0, cause_of(std::current_exception()));
    }
  }
  const cv_job job{&prob, &params, 0, nullptr, 0};
  send_job(job, state, training_plan);
  // The trainings inside the items stay quiet; the progress counts the pairs of every rank.
  corvafit::set_training_progress_callback(nullptr);
  const plan_items items(plan);
  collector results(items, 0, count, progress, nullptr, fail_job);
  share_items(items, 0, count, 1, results);
  corvafit::assemble_code code = corvafit::assemble_code::ok;
  corvafit::model* m = corvafit::train_assemble(plan, nullptr, code);
  corvafit::destroy_train_plan(plan);
  if (m == nullptr) fail_job(0, corvafit::assemble_text(code));
  return m;
}

corvafit::cv_plan* create_plan(const cv_job& job) {
  if (workers_in_run) end_run();
  const uint32_t state = corvafit::next_random_seed();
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
  const plan_items items(plan);
  collector results(items, begin, end, progress,
                    write_warnings ? text_function(write_to_stderr) : nullptr, fail_job);
  if (world_size == 1 || plan != shared_plan) {
    run_locally(items, begin, end, results, fail_job);
    return;
  }
  if (!workers_in_run) {
    const job_header header{same_plan, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int rank = 1; rank < world_size; ++rank)
      check(MPI_Send(&header, sizeof header, MPI_BYTE, rank, tag_job, MPI_COMM_WORLD), "MPI_Send");
    workers_in_run = true;
  }
  share_items(items, begin, end, shared_unit, results);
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
      take_items(plan_items(plan), unit);
      continue;
    }
    if (plan != nullptr) corvafit::destroy_cv_plan(plan);
    plan = nullptr;
    if (header.kind == let_go) return;

    receive_job(header, job);
    // The same permutation and draws as rank 0's: the plan starts from rank 0's state.
    corvafit::run_options from_rank_0;
    from_rank_0.seed = header.random_state;
    if (header.plan == training_plan) {
      train_pairs(job, from_rank_0);
      continue;
    }
    if (header.plan == training_together) {
      // The training draws from this thread's generator, as rank 0's does.
      corvafit::set_random_seed(header.random_state);
      try {
        corvafit::destroy_model(train_together(job.set.prob, job.params));
      } catch (...) {
        fail_job(world_rank, cause_of(std::current_exception()));
      }
      continue;
    }
    try {
      plan =
          corvafit::create_cv_plan_with(job.set.prob, job.params, job.fold_count, job.points.data(),
                                        header.point_count, job.kind, from_rank_0);
    } catch (...) {
      fail_job(world_rank, cause_of(std::current_exception()));
    }
    unit = unit_of(job.params, job.points.data(), header.point_count, header.count,
                   corvafit::cv_item_count(plan));
    take_items(plan_items(plan), unit);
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
