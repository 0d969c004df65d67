// Decision values, answers and probability estimates of many instances at once, with the bits of
// the single-instance functions.
#include "predict/batch_predict.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "base/parallel.h"
#include "corvafit/svm.h"
#include "kernel/batch_kernel.h"
#include "predict/probability.h"

namespace corvafit {

namespace {

// Kernel values of this many vectors are held for a block at a time (128 kB), so that the sums
// read them from the cache they were written to.
constexpr int vectors_per_pass = 512;

// Blocks one parallel item predicts: enough to outweigh handing it out.
constexpr int blocks_per_item = 4;

typedef double lane4 __attribute__((vector_size(32), aligned(8)));
constexpr int lane_groups = batch_lanes / 4;

// acc[b] += coef[i] * K[i][b] for the n terms i in order, every lane on its own; K[i] is row
// positions[i] - offset of `values` (or row i without positions), batch_lanes doubles each.
__attribute__((always_inline)) inline void add_terms_any(const double* values, const int* positions,
                                                         int offset, const double* coef, int n,
                                                         double* acc) {
  lane4 a[lane_groups];
  for (int g = 0; g < lane_groups; ++g) std::memcpy(&a[g], acc + 4 * g, sizeof(lane4));
  for (int i = 0; i < n; ++i) {
    const double c = coef[i];
    const lane4 c4 = {c, c, c, c};
    const double* row =
        values +
        static_cast<size_t>(positions != nullptr ? positions[i] - offset : i) * batch_lanes;
    for (int g = 0; g < lane_groups; ++g) {
      lane4 k;
      std::memcpy(&k, row + 4 * g, sizeof k);
      a[g] = a[g] + c4 * k;
    }
  }
  for (int g = 0; g < lane_groups; ++g) std::memcpy(acc + 4 * g, &a[g], sizeof(lane4));
}

void add_terms_plain(const double* values, const int* positions, int offset, const double* coef,
                     int n, double* acc) {
  add_terms_any(values, positions, offset, coef, n, acc);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define CORVAFIT_SUMS_X86 1
__attribute__((target("avx2"))) void add_terms_avx2(const double* values, const int* positions,
                                                    int offset, const double* coef, int n,
                                                    double* acc) {
  add_terms_any(values, positions, offset, coef, n, acc);
}
#endif

void add_terms(const double* values, const int* positions, int offset, const double* coef, int n,
               double* acc) {
#ifdef CORVAFIT_SUMS_X86
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  if (avx2) {
    add_terms_avx2(values, positions, offset, coef, n, acc);
    return;
  }
#endif
  add_terms_plain(values, positions, offset, coef, n, acc);
}

// Whether none of the n values (a multiple of four) is infinite or not a number: none has every
// exponent bit set.
__attribute__((always_inline)) inline bool all_finite_any(const double* values, size_t n) {
  typedef uint64_t word4 __attribute__((vector_size(32), aligned(8)));
  constexpr uint64_t exponent = 0x7ff0000000000000ULL;
  const word4 mask = {exponent, exponent, exponent, exponent};
  word4 bad = {0, 0, 0, 0};
  for (size_t q = 0; q < n; q += 4) {
    word4 v;
    std::memcpy(&v, values + q, sizeof v);
    bad |= (v & mask) == mask;
  }
  return (bad[0] | bad[1] | bad[2] | bad[3]) == 0;
}

bool all_finite_plain(const double* values, size_t n) { return all_finite_any(values, n); }

#ifdef CORVAFIT_SUMS_X86
__attribute__((target("avx2"))) bool all_finite_avx2(const double* values, size_t n) {
  return all_finite_any(values, n);
}
#endif

bool all_finite(const double* values, size_t n) {
#ifdef CORVAFIT_SUMS_X86
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  if (avx2) return all_finite_avx2(values, n);
#endif
  return all_finite_plain(values, n);
}

// Scratch of one thread.
struct batch_scratch {
  instance_block block;
  std::vector<double> values;       // kernel values of one pass, vectors_per_pass rows
  std::vector<double> sums;         // pair p's lanes at p * batch_lanes
  std::vector<double> decision;     // one block's decision values, instance after instance
  std::vector<size_t> list_cursor;  // per row of coef, the next term of its list
  // By pairs: which of the block's passes (vectors_per_pass of a class) hold a value that is
  // not finite, one pair's sums and the votes of every lane.
  std::vector<unsigned char> pass_finite;
  std::vector<int> votes;  // class c of lane b at b * nr_class + c
  coupling_workspace coupling;
};

// From this many decision values on, an instance's sums are taken one pair at a time, so that
// scratch follows the classes rather than the pairs times the lanes (a block's sums of 2 000
// classes would be half a gigabyte).
constexpr int pairs_one_at_a_time = 4096;

// Decision values of one block held for probabilities, at most (about 8 MB).
constexpr size_t held_decision_values = size_t{1} << 20;

}  // namespace

struct prepared_model {
  const model* m;
  batch_kernel kernel;
  bool classification;
  int outputs;  // decision values of an instance
  // Groups of consecutive vectors whose sums advance together: the classes (classification) or
  // all vectors. Group c's vectors in row r of coef, for the r-th other class, go to the sum
  // pair_of[c * rows + r].
  std::vector<int> group_start;
  std::vector<int> group_count;
  int rows;
  std::vector<int> pair_of;
  // The nonzero coefficients of group c's vectors in row r of coef, positions relative to the
  // group's first vector: list c * rows + r spans [list_begin[list], list_begin[list + 1]).
  std::vector<size_t> list_begin;
  std::vector<int> list_positions;
  std::vector<double> list_coefs;
  bool by_pairs = false;
  std::vector<int> pass_first;  // group c's first pass in a block's passes

  explicit prepared_model(const model* model_in)
      : m(model_in),
        kernel(model_in->total_sv, model_in->SV, model_in->params),
        classification(is_classification(model_in->params.svm_type)) {
    const int k = m->nr_class;
    if (classification) {
      outputs = k >= 2 ? k * (k - 1) / 2 : 0;
      rows = k >= 2 ? k - 1 : 0;
      for (int c = 0, start = 0; c < k && k >= 2; ++c) {
        group_start.push_back(start);
        group_count.push_back(m->nr_sv[c]);
        start += m->nr_sv[c];
      }
    } else {
      outputs = 1;
      rows = 1;
      group_start.push_back(0);
      group_count.push_back(m->total_sv);
    }
    const int groups = static_cast<int>(group_start.size());
    by_pairs = classification && outputs >= pairs_one_at_a_time;
    if (!by_pairs) pair_of.assign(static_cast<size_t>(groups) * rows, 0);
    list_begin.reserve(static_cast<size_t>(groups) * rows + 1);
    for (int c = 0, passes = 0; c < groups; ++c) {
      pass_first.push_back(passes);
      passes += (group_count[c] + vectors_per_pass - 1) / vectors_per_pass;
      for (int r = 0; r < rows; ++r) {
        if (!by_pairs && classification) {
          // Row r of class c's coefficients pairs it with class o.
          const int o = r < c ? r : r + 1;
          const int i = std::min(c, o);
          const int j = std::max(c, o);
          pair_of[static_cast<size_t>(c) * rows + r] = i * k - i * (i + 1) / 2 + (j - i - 1);
        }
        list_begin.push_back(list_positions.size());
        const double* coef = m->coef[r] + group_start[c];
        for (int t = 0; t < group_count[c]; ++t) {
          if (coef[t] == 0) continue;
          list_positions.push_back(t);
          list_coefs.push_back(coef[t]);
        }
      }
    }
    list_begin.push_back(list_positions.size());
  }

  // The terms of group c's vectors a ... b - 1 (a pass) in row r of coef into acc, from the
  // pass's kernel values; from: the pass's first term in the list, then the next pass's.
  // A zero coefficient adds +-0, which changes no sum, as long as its kernel value is finite;
  // otherwise every term of the pass is added.
  void add_pass(const double* values, bool finite, int c, int r, int a, int b, size_t& from,
                double* acc) const {
    const size_t end = list_begin[static_cast<size_t>(c) * rows + r + 1];
    size_t to = from;
    while (to < end && list_positions[to] < b) ++to;
    if (!finite) {
      add_terms(values, nullptr, 0, m->coef[r] + group_start[c] + a, b - a, acc);
    } else if (to > from) {
      add_terms(values, list_positions.data() + from, a, list_coefs.data() + from,
                static_cast<int>(to - from), acc);
    }
    from = to;
  }

  // By pairs: the kernel values of every vector for the block, and which passes are finite.
  void block_values(batch_scratch& s) const {
    s.values.resize(static_cast<size_t>(m->total_sv) * batch_lanes);
    s.pass_finite.clear();
    const int groups = static_cast<int>(group_start.size());
    for (int c = 0; c < groups; ++c) {
      for (int a = 0; a < group_count[c]; a += vectors_per_pass) {
        const int b = std::min(group_count[c], a + vectors_per_pass);
        const int first = group_start[c] + a;
        double* v = s.values.data() + static_cast<size_t>(first) * batch_lanes;
        kernel.compute(s.block, first, first + (b - a), v);
        s.pass_finite.push_back(all_finite(v, static_cast<size_t>(b - a) * batch_lanes) ? 1 : 0);
      }
    }
  }

  // By pairs: the sums of pair (i, j), class i's terms and then class j's, as decide adds them.
  void pair_sums(const batch_scratch& s, int i, int j, double* acc) const {
    std::fill(acc, acc + batch_lanes, 0.0);
    for (const auto& [c, r] : {std::pair{i, j - 1}, std::pair{j, i}}) {
      size_t from = list_begin[static_cast<size_t>(c) * rows + r];
      int pass = pass_first[c];
      for (int a = 0; a < group_count[c]; a += vectors_per_pass, ++pass) {
        const int b = std::min(group_count[c], a + vectors_per_pass);
        const double* v = s.values.data() + static_cast<size_t>(group_start[c] + a) * batch_lanes;
        add_pass(v, s.pass_finite[pass] != 0, c, r, a, b, from, acc);
      }
    }
  }

  // By pairs: the block's decision values into out (`outputs` per instance) or, with out null,
  // the answers of predict into labels.
  void decide_by_pairs(batch_scratch& s, double* out, double* labels) const {
    const int used = s.block.used;
    const int k = m->nr_class;
    block_values(s);
    if (out == nullptr) s.votes.assign(static_cast<size_t>(used) * k, 0);
    double acc[batch_lanes];
    int p = 0;
    for (int i = 0; i < k; ++i) {
      for (int j = i + 1; j < k; ++j, ++p) {
        pair_sums(s, i, j, acc);
        for (int b = 0; b < used; ++b) {
          const double value = acc[b] - m->rho[p];
          if (out != nullptr) {
            out[static_cast<size_t>(b) * outputs + p] = value;
          } else {
            ++s.votes[static_cast<size_t>(b) * k + (value > 0 ? i : j)];
          }
        }
      }
    }
    if (out != nullptr) return;
    // As answer_from_votes: strictly greater only, the class earliest in label wins ties.
    for (int b = 0; b < used; ++b) {
      const int* votes = s.votes.data() + static_cast<size_t>(b) * k;
      int best = 0;
      for (int c = 1; c < k; ++c)
        if (votes[c] > votes[best]) best = c;
      labels[b] = m->label[best];
    }
  }

  // The decision values of the block's instances into out, `outputs` per instance.
  void decide(batch_scratch& s, double* out) const {
    const int used = s.block.used;
    s.sums.assign(static_cast<size_t>(std::max(outputs, 1)) * batch_lanes, 0.0);
    s.values.resize(static_cast<size_t>(vectors_per_pass) * batch_lanes);
    s.list_cursor.resize(static_cast<size_t>(rows));
    const int groups = static_cast<int>(group_start.size());
    for (int c = 0; c < groups; ++c) {
      for (int r = 0; r < rows; ++r)
        s.list_cursor[static_cast<size_t>(r)] = list_begin[static_cast<size_t>(c) * rows + r];
      // Classes in order, and each class's vectors in order: every sum takes its first class's
      // terms, then its second's, as decision_values adds them.
      for (int a = 0; a < group_count[c]; a += vectors_per_pass) {
        const int b = std::min(group_count[c], a + vectors_per_pass);
        const int first = group_start[c] + a;
        kernel.compute(s.block, first, first + (b - a), s.values.data());
        const bool finite = all_finite(s.values.data(), static_cast<size_t>(b - a) * batch_lanes);
        for (int r = 0; r < rows; ++r) {
          double* acc = s.sums.data() + static_cast<size_t>(pair_of[c * rows + r]) * batch_lanes;
          add_pass(s.values.data(), finite, c, r, a, b, s.list_cursor[r], acc);
        }
      }
    }
    for (int b = 0; b < used; ++b) {
      for (int p = 0; p < outputs; ++p) {
        out[static_cast<size_t>(b) * outputs + p] =
            s.sums[static_cast<size_t>(p) * batch_lanes + b] - m->rho[p];
      }
    }
  }

  // The answer of predict from an instance's decision values.
  double answer(const double* values) const {
    const int type = m->params.svm_type;
    if (!classification) return type == one_class ? (values[0] > 0 ? 1 : -1) : values[0];
    const int k = m->nr_class;
    if (k < 1) return 0;
    // The votes in a fixed array where the classes are few.
    int few[64];
    std::vector<int> many(k > 64 ? static_cast<size_t>(k) : 0);
    return answer_from_votes(m, values, k > 64 ? many.data() : few);
  }

  bool gives_probabilities() const {
    return classification && m->probA != nullptr && m->probB != nullptr && m->nr_class >= 1;
  }
};

namespace {

enum class batch_output { decision_values, labels, probabilities };

// Every instance of [0, count) in blocks, the blocks spread over `threads` threads (0:
// thread_count()); each instance's results go to its own slots.
void run_batch(const prepared_model& pm, int count, const sparse_entry* const* x, batch_output what,
               double* values, double* labels, double* estimates, int threads) {
  if (count <= 0) return;
  const size_t outputs = static_cast<size_t>(pm.outputs);
  // Instances per block: all lanes, but fewer where a block's decision values are held for
  // probabilities of many pairs.
  int width = batch_lanes;
  if (pm.by_pairs && what == batch_output::probabilities)
    width = static_cast<int>(std::clamp<size_t>(held_decision_values / outputs, 1, batch_lanes));
  const int blocks = (count + width - 1) / width;
  const int items = (blocks + blocks_per_item - 1) / blocks_per_item;
  const int k = pm.m->nr_class;
  const bool probabilities = what == batch_output::probabilities && pm.gives_probabilities();
  auto item = [&](int i) {
    batch_scratch s;
    const bool held = what != batch_output::decision_values && !(pm.by_pairs && !probabilities);
    if (held) s.decision.resize(std::max<size_t>(outputs, 1) * width);
    for (int block = i * blocks_per_item; block < std::min(blocks, (i + 1) * blocks_per_item);
         ++block) {
      const int first = block * width;
      const int n = std::min(width, count - first);
      pm.kernel.load(x + first, n, s.block);
      double* decision =
          what == batch_output::decision_values ? values + first * outputs : s.decision.data();
      if (pm.by_pairs) {
        pm.decide_by_pairs(s, held || what == batch_output::decision_values ? decision : nullptr,
                           labels != nullptr ? labels + first : nullptr);
        if (!held) continue;
      } else {
        pm.decide(s, decision);
      }
      if (what == batch_output::decision_values) continue;
      for (int b = 0; b < n; ++b) {
        const double* v = decision + static_cast<size_t>(b) * outputs;
        if (probabilities) {
          labels[first + b] = probability_answer(
              pm.m, v, estimates + static_cast<size_t>(first + b) * k, s.coupling);
        } else {
          labels[first + b] = pm.answer(v);
        }
      }
    }
  };
  // Each thread's coupling of many classes holds k * k numbers and three per pair: the threads
  // that run at once are as many as fit in about 256 MB, or one.
  if (pm.by_pairs && probabilities) {
    const size_t kk = static_cast<size_t>(k);
    const size_t per_thread = (held_decision_values + kk * kk + 3 * outputs) * sizeof(double);
    const int fit = static_cast<int>(std::max<size_t>(1, (size_t{256} << 20) / per_thread));
    threads = std::min(loop_threads(threads), fit);
  }
  if (threads != 1) {
    parallel_for(threads, items, item);
  } else {
    for (int i = 0; i < items; ++i) item(i);
  }
}

// spread: the process's threads, which the calls without run_options use.
int threads_of(batch_threads threads) { return threads == batch_threads::this_thread ? 1 : 0; }

}  // namespace

prepared_model* prepare_model(const model* m) { return new prepared_model(m); }

void destroy_prepared_model(prepared_model* prepared) { delete prepared; }

int decision_value_count(const model* m) {
  if (!is_classification(m->params.svm_type)) return 1;
  return m->nr_class >= 2 ? m->nr_class * (m->nr_class - 1) / 2 : 0;
}

void decision_values_batch(const prepared_model* prepared, int count, const sparse_entry* const* x,
                           double* values) {
  decision_values_batch(prepared, count, x, values, batch_threads::spread);
}

void decision_values_batch(const prepared_model* prepared, int count, const sparse_entry* const* x,
                           double* values, batch_threads threads) {
  run_batch(*prepared, count, x, batch_output::decision_values, values, nullptr, nullptr,
            threads_of(threads));
}

void decision_values_batch(const prepared_model* prepared, int count, const sparse_entry* const* x,
                           double* values, const run_options& run) {
  run_batch(*prepared, count, x, batch_output::decision_values, values, nullptr, nullptr,
            run.threads);
}

void predict_probability_batch(const prepared_model* prepared, int count,
                               const sparse_entry* const* x, double* labels, double* estimates,
                               batch_threads threads) {
  run_batch(*prepared, count, x, batch_output::probabilities, nullptr, labels, estimates,
            threads_of(threads));
}

void predict_probability_batch(const prepared_model* prepared, int count,
                               const sparse_entry* const* x, double* labels, double* estimates,
                               const run_options& run) {
  run_batch(*prepared, count, x, batch_output::probabilities, nullptr, labels, estimates,
            run.threads);
}

void predict_probability_batch(const prepared_model* prepared, int count,
                               const sparse_entry* const* x, double* labels, double* estimates) {
  predict_probability_batch(prepared, count, x, labels, estimates, batch_threads::spread);
}

void predict_batch(const prepared_model* prepared, int count, const sparse_entry* const* x,
                   double* labels) {
  run_batch(*prepared, count, x, batch_output::labels, nullptr, labels, nullptr,
            threads_of(batch_threads::spread));
}

void predict_batch(const prepared_model* prepared, int count, const sparse_entry* const* x,
                   double* labels, const run_options& run) {
  run_batch(*prepared, count, x, batch_output::labels, nullptr, labels, nullptr, run.threads);
}

prepared_model_owner prepare(const model& m, status& result) {
  result = status();
  try {
    return prepared_model_owner(prepare_model(&m));
  } catch (const std::bad_alloc&) {
    result.code = failure::out_of_memory;
    result.message = "out of memory";
    return prepared_model_owner();
  }
}

}  // namespace corvafit
