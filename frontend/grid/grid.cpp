#include "grid/grid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/cv_report.h"
#include "common/data_warnings.h"
#include "common/help.h"
#include "common/metrics.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/output_file.h"
#include "common/program_failure.h"
#include "common/progress.h"
#include "common/reader.h"
#include "common/training.h"
#include "grid/grid_clock.h"
#include "grid/grid_options.h"
#include "grid/grid_table.h"
#include "grid/html_report.h"
#include "grid/svg.h"

namespace corvafit {

bool grid_executor::output_is_terminal() const { return ::isatty(STDOUT_FILENO) == 1; }

namespace {
// The library reports the instances of one cv_run_items call through a plain function.
std::atomic<long long> predicted_before{0};
std::atomic<long long> predicted_in_call{0};
void count_predictions(long long done, long long /*total*/) {
  long long seen = predicted_in_call.load(std::memory_order_relaxed);
  while (done > seen && !predicted_in_call.compare_exchange_weak(seen, done)) {
  }
}
}  // namespace

void local_executor::run_items(corvafit::cv_plan& plan, long long begin, long long end) {
  std::vector<corvafit::cv_item_result> results(static_cast<size_t>(end - begin));
  corvafit::set_progress_callback(count_predictions);
  corvafit::cv_run_items(&plan, begin, end, results.data());
  corvafit::set_progress_callback(nullptr);
  predicted_before.fetch_add(predicted_in_call.exchange(0));
  corvafit::cv_store_results(&plan, begin, end, results.data());
}

long long local_executor::predictions_made() const {
  return predicted_before.load() + predicted_in_call.load();
}

namespace {

using plan_ptr = cv_plan_owner;

// Finished rows reach the table file as they come, each with one write, so that a run killed
// at any moment leaves only whole rows behind.
class row_log {
 public:
  ~row_log() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Replaces the file with text (the rows known so far), then keeps it open for appending.
  bool open(const std::string& path, const std::string& text, std::string& error) {
    path_ = path;
    if (!write_output({path}, text, error)) return false;
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd_ < 0) {
      error = "can't write output file " + path + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool append(const std::string& row, std::string& error) {
    if (fd_ < 0) return true;
    const ssize_t n = ::write(fd_, row.data(), row.size());
    if (n == static_cast<ssize_t>(row.size())) return true;
    error = "can't write output file " + path_ + ": " +
            (n < 0 ? std::strerror(errno) : "the disk is full");
    return false;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Points still to compute, in batches of one gamma: the library shares each held-out instance's
// neighbour search among the points of one kernel setting, whatever their C and ratio. A batch
// holds at most max_batch points, so that memory stays linear in the instance count however
// long the C axis is.
constexpr size_t max_batch = 32;

std::vector<std::vector<long long>> batches_of(const grid_axes& axes,
                                               const std::vector<long long>& pending) {
  // A plan has one epsilon: a column is one gamma at one epsilon.
  const auto ng = static_cast<long long>(axes.gamma.size());
  const auto nc = static_cast<long long>(axes.c.size());
  const auto np = static_cast<long long>(axes.p_count());
  std::vector<std::vector<long long>> columns(static_cast<size_t>(ng * np));
  for (long long i : pending)
    columns[static_cast<size_t>((i / (ng * nc)) % np * ng + i % ng)].push_back(i);
  std::vector<std::vector<long long>> batches;
  for (const std::vector<long long>& column : columns) {
    // Even parts rather than full ones and a remainder.
    const size_t parts = (column.size() + max_batch - 1) / max_batch;
    for (size_t k = 0; k < parts; ++k)
      batches.emplace_back(
          column.begin() + static_cast<std::ptrdiff_t>(column.size() * k / parts),
          column.begin() + static_cast<std::ptrdiff_t>(column.size() * (k + 1) / parts));
  }
  return batches;
}

// Redraws the progress line while a batch runs, so that it shows from the start and moves with
// every point: the points done, counting the running batch's share of its predictions, and
// the time left by the clock's measured costs.
class grid_ticker {
 public:
  grid_ticker(progress_meter& meter, const grid_executor& executor, grid_clock clock,
              long long total, long long instances)
      : meter_(meter),
        executor_(executor),
        clock_(std::move(clock)),
        total_(total),
        instances_(instances > 0 ? instances : 1) {
    if (meter_.enabled()) thread_ = std::thread([this] { loop(); });
  }
  ~grid_ticker() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  grid_ticker(const grid_ticker&) = delete;
  grid_ticker& operator=(const grid_ticker&) = delete;

  void start_batch(size_t index, long long done, long long points) {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = true;
    index_ = index;
    done_ = done;
    points_ = points;
    started_ = clock::now();
    made_at_start_ = executor_.predictions_made();
  }

  void end_batch() {
    std::lock_guard<std::mutex> lock(mutex_);
    clock_.finished(index_, std::chrono::duration<double>(clock::now() - started_).count());
    running_ = false;
  }

 private:
  using clock = std::chrono::steady_clock;

  void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stopping_; }))
      tick();
  }

  void tick() {
    if (!running_) {
      meter_.refresh();
      return;
    }
    const double elapsed = std::chrono::duration<double>(clock::now() - started_).count();
    const long long made = executor_.predictions_made();
    double part = 0;
    if (made >= 0 && made_at_start_ >= 0 && points_ > 0)
      part = std::clamp(static_cast<double>(made - made_at_start_) /
                            (static_cast<double>(points_) * static_cast<double>(instances_)),
                        0.0, 1.0);
    meter_.set_time_left(clock_.seconds_left(index_, elapsed, part));
    meter_.update(done_ + static_cast<long long>(static_cast<double>(points_) * part), total_);
    meter_.refresh();
  }

  progress_meter& meter_;
  const grid_executor& executor_;
  grid_clock clock_;  // guarded by mutex_
  long long total_;
  long long instances_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;         // guarded by mutex_
  bool running_ = false;          // guarded by mutex_
  size_t index_ = 0;              // guarded by mutex_
  long long done_ = 0;            // guarded by mutex_
  long long points_ = 0;          // guarded by mutex_
  long long made_at_start_ = -1;  // guarded by mutex_
  clock::time_point started_;     // guarded by mutex_
  std::thread thread_;
};

// The clock's view of the batches: their kernel setting and C.
grid_clock clock_of(const grid_axes& axes, const std::vector<std::vector<long long>>& batches) {
  const auto finite = [](double v) { return std::isfinite(v) ? v : 0.0; };
  std::vector<grid_clock::batch> keys;
  for (const std::vector<long long>& batch : batches) {
    const grid_point first = point_at(axes, batch.front());
    double c_sum = 0;
    for (long long i : batch) c_sum += finite(point_at(axes, i).c.log2);
    keys.push_back({finite(first.gamma.log2), axes.p_searched ? finite(first.p.log2) : 0.0,
                    c_sum / static_cast<double>(batch.size()),
                    static_cast<long long>(batch.size())});
  }
  return grid_clock(std::move(keys));
}

// Every C and gamma of the grid through the library's checks, so that no refusal comes after
// hours of work.
bool check_points(const corvafit::problem& prob, const corvafit::train_params& base,
                  const grid_axes& axes, std::string& error) {
  corvafit::train_params p = base;
  for (const axis_value& c : axes.c) {
    p.C = c.value;
    if (const char* message = corvafit::check_params(prob, p)) {
      error = std::string("Error: ") + message;
      return false;
    }
  }
  p.C = base.C;
  for (const axis_value& g : axes.gamma) {
    p.gamma = g.value;
    if (const char* message = corvafit::check_params(prob, p)) {
      error = std::string("Error: ") + message;
      return false;
    }
  }
  return true;
}

// After the grid options: the training options and what the trainer says about them.
std::string help_details_text() {
  const std::string trainer = usage_text;
  const size_t options_line = trainer.find("options:\n");
  std::string text = std::string("--metric names (the table's figures rank without one):\n") +
                     metric_names_text + "\n\ntraining options:\n";
  if (options_line != std::string::npos) text.append(trainer.substr(options_line + 9));
  // The trainer's notes speak of its -v; here -v gives the folds and --cv the estimate.
  text.append(
      "\nIn corvafit-grid -v n sets the folds (default 5) and --cv=global|local the estimate\n"
      "(global by default); corvafit's notes follow.\n\n");
  text.append(help_details);
  return text;
}

heat_map heat_map_of(const grid_table& table, const std::string& data_name, long long best) {
  const grid_axes& a = table.axes;
  heat_map map;
  const std::string what = table.has_metric   ? table.metric.name
                           : table.regression ? "mean squared error"
                                              : "accuracy (%)";
  std::string title = what + ", " + data_name + ": " + std::to_string(table.fold_count) + "-fold " +
                      (table.local_cv ? "local" : "global") + " cross-validation";
  if (table.local_cv && a.ratios.size() == 1) {
    std::string ratio;
    append_real(ratio, a.ratios[0]);
    title += ", ratio " + ratio;
  }
  map.title = title;
  map.x_label = "log2 C";
  map.y_label = a.gamma_collapsed ? "" : "log2 gamma";
  map.value_label = what;
  map.higher_is_better = table.has_metric ? table.metric.higher_is_better : !table.regression;
  const std::string base = table.metric.name.substr(0, table.metric.name.find(':'));
  map.ideal = !map.higher_is_better ? 0 : !table.has_metric || base == "accuracy" ? 100 : 1;
  const size_t nc = a.c.size(), ng = a.gamma.size(), np = a.p_count();
  // Rows are gamma values, the largest at the top as on a plot's axis; columns C values.
  const bool ascending = ng > 1 && a.gamma.front().log2 < a.gamma.back().log2;
  for (size_t r = 0; r < a.ratios.size(); ++r) {
    for (size_t e = 0; e < np; ++e) {
      heat_map_panel panel;
      std::vector<std::string> parts;
      if (a.ratios.size() > 1) {
        std::string ratio;
        append_real(ratio, a.ratios[r]);
        parts.push_back("ratio " + ratio);
      }
      if (a.p_searched) {
        std::string p;
        append_real(p, a.p[e].log2);
        parts.push_back("log2 epsilon " + p);
      }
      for (size_t k = 0; k < parts.size(); ++k) panel.title += (k ? ", " : "") + parts[k];
      for (const axis_value& c : a.c) {
        panel.column_labels.push_back(axis_label(c.log2));
      }
      for (size_t row = 0; row < ng; ++row) {
        const size_t g = ascending ? ng - 1 - row : row;
        std::string s;
        if (!a.gamma_collapsed) s = axis_label(a.gamma[g].log2);
        panel.row_labels.push_back(s);
      }
      for (size_t row = 0; row < ng; ++row) {
        const size_t g = ascending ? ng - 1 - row : row;
        for (size_t c = 0; c < nc; ++c) {
          const size_t i = ((r * np + e) * nc + c) * ng + g;
          const double v =
              std::strtod(ranked_figure(table, static_cast<long long>(i)).c_str(), nullptr);
          panel.values.push_back(v);
          panel.texts.push_back(short_figure(v));
          panel.points.push_back(static_cast<long long>(i));
          if (static_cast<long long>(i) == best) {
            map.best_panel = static_cast<int>(r * np + e);
            map.best_row = static_cast<int>(row);
            map.best_column = static_cast<int>(c);
          }
        }
      }
      map.panels.push_back(std::move(panel));
    }
  }
  return map;
}

std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

class grid_run {
 public:
  grid_run(grid_request& request, grid_executor& executor)
      : request_(request), executor_(executor), leads_(executor.leads()) {}

  int run();

 private:
  int fail(const std::string& message) {
    if (leads_) std::fprintf(stderr, "%s\n", message.c_str());
    print_warnings();
    return 1;
  }
  // The command line's warnings come after a refusal's line and its cause, which folds those
  // about the refused value in; once the run is checked, before it starts.
  void print_warnings() {
    if (leads_ && !warned_)
      for (const std::string& warning :
           warnings_beside(request_.training, request_.training.refusal))
        std::fprintf(stderr, "%s\n", warning.c_str());
    warned_ = true;
  }
  bool load(std::string& error);
  bool compute(const std::vector<long long>& pending, std::string& error);
  void run_batch(corvafit::cv_plan& plan, long long points, long long done, progress_meter& meter);
  bool finish(std::string& error);
  bool train_best(long long best, std::string& error);

  grid_request& request_;
  grid_executor& executor_;
  bool leads_;
  bool warned_ = false;
  std::string late_error_;  // the first failed write to the table while computing
  training_set set_;
  grid_table table_;
  row_log log_;
};

bool grid_run::load(std::string& error) {
  options& opts = request_.training;
  std::vector<output_name> outputs;
  const output_name named[] = {{request_.out_path, dash_name::file, file_kind::grid_table},
                               {request_.svg_path, dash_name::file, file_kind::svg},
                               {request_.train_path, dash_name::file, file_kind::model},
                               {request_.html_path, dash_name::file, file_kind::html}};
  for (const output_name& name : named)
    if (!name.path.empty()) outputs.push_back(name);
  if (!check_outputs({{opts.input_file_name}}, outputs, error)) return false;
  uint64_t hash = 0;
  if (!read_checked_training_set(opts, set_, error, &hash)) return false;
  if (is_regression(opts.params.svm_type) && !request_.c_fixed && !request_.log2c_given)
    request_.log2c = regression_c_range(set_.prob);
  grid_axes axes;
  if (!build_axes(request_, axes, error)) {
    error = "Error: " + error;
    return false;
  }
  if (!check_points(set_.prob, opts.params, axes, error)) return false;
  // A class that no instance has gives every point an undefined figure, and nothing ranks.
  if (const size_t colon = request_.metric.find(':'); colon != std::string::npos) {
    double label = 0;
    read_real(std::string_view(request_.metric).substr(colon + 1), label);
    bool present = false;
    for (int i = 0; i < set_.prob.count && !present; ++i) present = set_.prob.targets[i] == label;
    if (!present) {
      error = "Error: --metric=" + request_.metric + ": no instance of " + opts.input_file_name +
              " has the label " + request_.metric.substr(colon + 1);
      return false;
    }
  }
  // As the trainer says them, once for the run (the default or fixed gamma, the data).
  print_warnings();
  if (leads_)
    for (const std::string& warning : training_warnings(set_.prob, opts.params))
      std::fprintf(stderr, "%s\n", warning.c_str());
  table_ = make_table(request_, axes, hash, set_.prob.count);
  return true;
}

bool grid_run::compute(const std::vector<long long>& pending, std::string& error) {
  corvafit::train_params params = request_.training.params;
  const long long total = table_.axes.point_count();
  long long done = total - static_cast<long long>(pending.size());
  progress_options progress;
  progress.show_times = true;
  progress.stream = leads_ ? stderr : nullptr;
  progress_meter meter("corvafit-grid", progress);
  meter.update(done, total);
  const std::vector<std::vector<long long>> batches = batches_of(table_.axes, pending);
  grid_ticker ticker(meter, executor_, clock_of(table_.axes, batches), total, set_.prob.count);

  corvafit::cv_outcome outcome;
  for (size_t b = 0; b < batches.size(); ++b) {
    const std::vector<long long>& batch = batches[b];
    params.p = point_at(table_.axes, batch.front()).p.value;
    std::vector<corvafit::cv_point> points;
    for (long long i : batch) {
      const grid_point p = point_at(table_.axes, i);
      points.push_back({p.c.value, p.gamma.value, p.ratio});
    }
    // Each point is what a fresh process computes, whose generator is at its start state.
    corvafit::run_options run;
    run.seed = request_.training.estimate.seed;
    const plan_ptr plan(executor_.create_plan(set_.prob, params, request_.training.fold_count,
                                              points, cv_options_of(request_.training.estimate),
                                              run));
    ticker.start_batch(b, done, static_cast<long long>(batch.size()));
    run_batch(*plan, static_cast<long long>(batch.size()), done, meter);
    ticker.end_batch();
    done += static_cast<long long>(batch.size());
    if (!leads_) continue;
    for (size_t k = 0; k < batch.size(); ++k) {
      const std::string warnings = corvafit::cv_point_warnings(plan.get(), static_cast<int>(k));
      std::fputs(corvafit::warnings_to_write(warnings).c_str(), stderr);
      corvafit::cv_point_outcome(plan.get(), static_cast<int>(k), outcome);
      auto& slot = table_.figures[static_cast<size_t>(batch[k])];
      slot = figures_from_report(
          cross_validation_report(set_.prob, params.svm_type, outcome.predictions.data()));
      if (table_.has_metric)
        slot->metric = metric_text(metric_value(table_.metric, scored_outcome(set_.prob, outcome)));
      // A table that can no longer be written stops being appended to; the run goes on, and
      // its results still reach standard output.
      if (late_error_.empty() && !log_.append(format_row(table_, batch[k]), error)) {
        late_error_ = error;
        log_.close();
      }
    }
    meter.update(done, total);
  }
  meter.finish();
  return true;
}

void grid_run::run_batch(corvafit::cv_plan& plan, long long points, long long done,
                         progress_meter& meter) {
  const long long items = corvafit::cv_item_count(&plan);
  const long long total = table_.axes.point_count();
  // Items run held-out instance by instance, each with every point of the batch. Slices of
  // whole instances bound the results held at once; each costs the pool a wait for its slowest
  // item, so there are no more than that needs. A plan of whole points (where every local
  // training draws) runs them side by side in one go.
  constexpr long long slice_items = 1 << 16;
  const long long per_instance = points;
  const long long instances = items / per_instance;
  const long long slices =
      items > points ? std::min(std::max<long long>(1, items / slice_items), instances) : 1;
  for (long long k = 0; k < slices; ++k) {
    const long long begin = instances * k / slices * per_instance;
    const long long end = k + 1 == slices ? items : instances * (k + 1) / slices * per_instance;
    executor_.run_items(plan, begin, end);
    meter.update(done + points * (k + 1) / slices, total);
  }
}

bool grid_run::train_best(long long best, std::string& error) {
  const grid_point p = point_at(table_.axes, best);
  corvafit::train_params params = request_.training.params;
  params.C = p.c.value;
  params.gamma = p.gamma.value;
  params.ratio = p.ratio;
  params.p = p.p.value;
  if (table_.local_cv)
    std::fputs(
        "note: the figures are of local cross-validation (--cv=local), an estimate of "
        "corvafit-local's predictions, not of the model written to --train\n",
        stderr);
  // As a fresh `corvafit -c C -g gamma -f ratio` would: probability training draws.
  corvafit::run_options run;
  run.seed = request_.training.estimate.seed;
  corvafit::model* trained = corvafit::train_model(set_.prob, params, {}, run);
  // Without instance weights train_model has no refusal: null means that memory ran out.
  if (trained == nullptr) {
    error = "Error: out of memory while training the model for " + request_.train_path;
    return false;
  }
  bool saved = corvafit::model_is_finite(trained);
  if (!saved)
    error = "Error: " + non_finite_training_message_for(params, set_.prob);
  else if (!(saved = save_model_file(request_.train_path, trained, error)))
    error = "Error: " + error;
  corvafit::destroy_model(trained);
  return saved;
}

bool grid_run::finish(std::string& error) {
  const long long best = best_point(table_);
  // Every output is tried, and the results reach standard output whatever failed: they cost
  // the whole run.
  std::string first;
  const auto keep_first = [&](bool ok) {
    if (!ok && first.empty()) first = error;
  };
  if (!request_.out_path.empty())
    keep_first(write_output({request_.out_path}, format_table(table_), error));
  if (!request_.svg_path.empty() || !request_.html_path.empty()) {
    const heat_map map = heat_map_of(table_, base_name(request_.training.input_file_name), best);
    if (!request_.svg_path.empty())
      keep_first(write_output({request_.svg_path}, render_heat_map(map), error));
    if (!request_.html_path.empty())
      keep_first(write_output({request_.html_path},
                              render_report(table_, request_, map, best, request_.command), error));
  }
  if (!request_.train_path.empty()) keep_first(train_best(best, error));

  std::string text = table_.header + "\n";
  for (long long i = 0; i < table_.axes.point_count(); ++i) text += format_row(table_, i);
  if (executor_.output_is_terminal()) text += format_compact(table_, best);
  text += format_best(table_, best);
  std::fputs(text.c_str(), stdout);
  if (!late_error_.empty()) first = late_error_;
  error = first;
  return first.empty();
}

int grid_run::run() {
  std::string error;
  if (!load(error)) return fail(error);
  print_warnings();

  bool proceed = true;
  std::vector<long long> pending;
  if (leads_ && !request_.out_path.empty()) {
    struct stat st {};
    if (::stat(request_.out_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      error = "Error: --out " + request_.out_path + " is not a regular file";
      proceed = false;
    } else if (const resume_status status = read_table(request_.out_path, table_, error);
               status == resume_status::refused) {
      error = "Error: " + error;
      proceed = false;
    } else if (status == resume_status::resumed) {
      long long held = 0;
      for (const auto& figures : table_.figures) held += figures ? 1 : 0;
      if (held > 0)
        std::fprintf(stderr, "resuming: %lld of %lld points already in %s\n", held,
                     table_.axes.point_count(), request_.out_path.c_str());
    }
  }
  // Every output writable before any work, so that no failure waits for the end of the run.
  for (const std::string* path :
       {&request_.out_path, &request_.svg_path, &request_.train_path, &request_.html_path})
    if (leads_ && proceed && !path->empty() && !probe_output({*path}, error)) proceed = false;
  for (long long i = 0; i < table_.axes.point_count(); ++i)
    if (!table_.figures[static_cast<size_t>(i)]) pending.push_back(i);
  executor_.share_pending(pending, proceed);
  if (!proceed) return fail(error);

  if (leads_ && !request_.out_path.empty() &&
      !log_.open(request_.out_path, format_table(table_), error))
    return fail(error);
  if (!compute(pending, error)) return fail(error);
  if (!leads_) return 0;
  if (!finish(error)) return fail(error);
  if (const std::string failure = standard_output_failure(); !failure.empty())
    return fail("Error: " + failure);
  return 0;
}

}  // namespace

int run_grid(int argc, const char* const* argv, grid_executor& executor) {
  const bool leads = executor.leads();
  const std::string details = help_details_text();
  if (leads) {
    const int answered =
        answer_help_or_version(argc, argv, {"corvafit-grid", grid_usage_text, details.c_str()});
    if (answered >= 0) return answered;
  } else {
    for (int i = 1; i < argc; ++i)
      if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "--version") == 0) return 0;
  }

  grid_request request;
  std::string error;
  // A closed standard output would be the descriptor of the first file opened, the table.
  if (leads && !check_standard_output(error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::vector<const char*> args(argv, argv + argc);
  request.command.assign(argv, argv + argc);
  estimate_words words;
  if (!take_estimate_words(args, false, words, error) ||
      !take_report_word(args, request.html_path, error)) {
    if (leads) std::fprintf(stderr, "Error: %s\n", error.c_str());
    return 1;
  }
  switch (parse_grid_options(static_cast<int>(args.size()), args.data(), request, error)) {
    case grid_parse_status::ok:
      break;
    case grid_parse_status::unknown_option:
      if (leads) std::fprintf(stderr, "%s\n", error.c_str());
      [[fallthrough]];
    case grid_parse_status::usage:
      if (leads) std::fputs(grid_usage_text, stdout);
      return 1;
    case grid_parse_status::refused:
      if (leads) std::fprintf(stderr, "Error: %s\n", error.c_str());
      return 1;
    case grid_parse_status::no_memory:
      if (leads) std::fputs("Error: not enough memory for the class weights\n", stderr);
      return 1;
  }
  request.training.estimate = words;
  apply_solver_words(words, request.training.params);
  // --cv=global: every point cross-validates the global model, as corvafit --global -v does.
  request.training.estimate.global = !request.local_cv;
  const program_step searching("searching the grid on", request.training.input_file_name);
  const int status = grid_run(request, executor).run();
  corvafit::destroy_params(&request.training.params);
  return status;
}

}  // namespace corvafit
