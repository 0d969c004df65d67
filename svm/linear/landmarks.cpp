/*
 * Trains a kernel model through a linear one: each row becomes a short vector of features built
 * from its kernel values against a few chosen rows, the landmarks. The landmark_map constructor
 * decomposes the landmarks' kernel matrix into a projection, features() applies it to the training
 * rows, solve_landmarks runs dual coordinate descent on the result, and coefficients() turns the
 * weights into one coefficient per landmark. The two train functions choose the landmarks, call
 * solve_landmarks and fill the model, whose support vectors point at the caller's rows, so those
 * must outlive its use. Both take all their draws from the shared generator before any solve
 * starts, which keeps the result independent of the order in which pairs run.
 */
#include "linear/landmarks.h"

// The eigendecomposition is the only use of Eigen: no threads of its own (the features are
// spread over the run's), and fixed cache sizes, since its blocking (and with it the order of
// its sums) would otherwise follow the processor it runs on.
#define EIGEN_DONT_PARALLELIZE
#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/parallel.h"
#include "kernel/kernel.h"
#include "kernel/kernel_values.h"
#include "linear/dual_cd.h"
#include "linear/solve_parts.h"

namespace corvafit {

namespace {

// Beyond this many values the landmarks stay sparse and each kernel value merges two vectors.
constexpr size_t dense_landmark_limit = size_t{32} << 20;
// Rows per parallel task. It bounds a task's float buffer to 64 * m values, and as a multiple of
// the 4-row tile it leaves odd rows to the last block alone.
constexpr int feature_block = 64;

// Eigen keeps these sizes as process-wide state, and pairs trained side by side may build their
// maps at the same moment, hence the once_flag.
void fix_eigen_cache_sizes() {
  static std::once_flag once;
  std::call_once(once, [] { Eigen::setCpuCacheSizes(32 << 10, 256 << 10, 2 << 20); });
}

double squared_norm(const sparse_entry* x) {
  double sum = 0;
  for (const sparse_entry* e = x; e->feature_index != -1; ++e)
    sum += e->feature_value * e->feature_value;
  return sum;
}

// Four doubles side by side: element-wise operations, so the same bits on registers of any
// width (two of SSE2's, one of AVX2's).
using lanes4 = double __attribute__((vector_size(32)));

using lanes8f = float __attribute__((vector_size(32)));

// out (nr rows of r) = k (nr rows of m) times p (m rows of r) in float32, each value summed over
// the landmarks in order by one accumulator of its own; tiles of 4 rows and 16 columns keep the
// sums in registers.
__attribute__((always_inline)) inline void project_tiles(const float* k, int nr, int m,
                                                         const float* p, int r, float* out) {
  constexpr int tr = 4;
  int c0 = 0;
  for (; c0 + 16 <= r; c0 += 16) {
    // p is read one landmark row at a time, so a 16-column strip needs just two vectors of each
    // row; four rows of k share those loads.
    int r0 = 0;
    for (; r0 + tr <= nr; r0 += tr) {
      lanes8f acc[tr][2] = {};
      for (int l = 0; l < m; ++l) {
        const float* pl = p + static_cast<size_t>(l) * r + c0;
        lanes8f p0;
        lanes8f p1;
        // p is only aligned as floats, so memcpy does the load; reading through a lanes8f pointer
        // would assume 32-byte alignment.
        std::memcpy(&p0, pl, sizeof p0);
        std::memcpy(&p1, pl + 8, sizeof p1);
        for (int a = 0; a < tr; ++a) {
          const float kv = k[static_cast<size_t>(r0 + a) * m + l];
          const lanes8f kb = {kv, kv, kv, kv, kv, kv, kv, kv};
          acc[a][0] += kb * p0;
          acc[a][1] += kb * p1;
        }
      }
      // Column b sits in vector b / 8, lane b % 8: column 11 is lane 3 of the second vector.
      for (int a = 0; a < tr; ++a)
        for (int b = 0; b < 16; ++b)
          out[static_cast<size_t>(r0 + a) * r + c0 + b] = acc[a][b / 8][b % 8];
    }
    // The nr % 4 rows left over, with the same additions in the same order as in a tile.
    for (; r0 < nr; ++r0) {
      lanes8f acc[2] = {};
      for (int l = 0; l < m; ++l) {
        const float* pl = p + static_cast<size_t>(l) * r + c0;
        const float kv = k[static_cast<size_t>(r0) * m + l];
        const lanes8f kb = {kv, kv, kv, kv, kv, kv, kv, kv};
        lanes8f p0;
        lanes8f p1;
        std::memcpy(&p0, pl, sizeof p0);
        std::memcpy(&p1, pl + 8, sizeof p1);
        acc[0] += kb * p0;
        acc[1] += kb * p1;
      }
      for (int b = 0; b < 16; ++b) out[static_cast<size_t>(r0) * r + c0 + b] = acc[b / 8][b % 8];
    }
  }
  // The r % 16 columns left over, one value at a time: with r = 37 the strips cover columns 0 to
  // 31 and this loop 32 to 36.
  for (; c0 < r; ++c0) {
    for (int row = 0; row < nr; ++row) {
      float acc = 0;
      for (int l = 0; l < m; ++l)
        acc += k[static_cast<size_t>(row) * m + l] * p[static_cast<size_t>(l) * r + c0];
      out[static_cast<size_t>(row) * r + c0] = acc;
    }
  }
}

void project_plain(const float* k, int nr, int m, const float* p, int r, float* out) {
  project_tiles(k, nr, m, p, r, out);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define CORVAFIT_LANDMARKS_X86 1
// The body is inlined here under the avx2 target, so a lanes8f fits one register. It may run only
// after the processor check in project_block.
__attribute__((target("avx2"))) void project_avx2(const float* k, int nr, int m, const float* p,
                                                  int r, float* out) {
  project_tiles(k, nr, m, p, r, out);
}
#endif

void project_block(const float* k, int nr, int m, const float* p, int r, float* out) {
#ifdef CORVAFIT_LANDMARKS_X86
  // The processor is asked once, but dense_lane_width() is read on each call, so a changed width
  // takes effect at the next block.
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  // The lane width that tests and benchmarks choose applies here too.
  if (avx2 && dense_lane_width() >= 4) {
    project_avx2(k, nr, m, p, r, out);
    return;
  }
#endif
  project_plain(k, nr, m, p, r, out);
}

}  // namespace

// Order matters: kernel_row reads norms_, dim_ and dense_, so they are filled before the kernel
// matrix is built with it. With no landmarks, a failed decomposition or no positive eigenvalue,
// rank_ stays 0: features() then writes nothing and coefficients() returns zeros.
landmark_map::landmark_map(std::vector<const sparse_entry*> landmarks, const train_params& params,
                           int threads)
    : landmarks_(std::move(landmarks)), params_(params) {
  const int m = size();
  norms_.resize(static_cast<size_t>(m));
  int largest = -1;
  for (int l = 0; l < m; ++l) {
    norms_[l] = squared_norm(landmarks_[l]);
    for (const sparse_entry* e = landmarks_[l]; e->feature_index != -1; ++e)
      largest = std::max(largest, e->feature_index);
  }
  // The limit is 33554432 doubles, 256 MiB: 1000 landmarks stay dense up to 33554 feature columns.
  // Above it dim_ keeps its -1, which sends kernel_row to the sparse merge. Landmarks without
  // entries give dim_ = 0, still the dense route.
  if (static_cast<size_t>(largest + 1) * static_cast<size_t>(m) <= dense_landmark_limit) {
    dim_ = largest + 1;
    dense_.assign(static_cast<size_t>(dim_) * m, 0.0);
    for (int l = 0; l < m; ++l)
      for (const sparse_entry* e = landmarks_[l]; e->feature_index != -1; ++e)
        dense_[static_cast<size_t>(e->feature_index) * m + l] = e->feature_value;
  }
  if (m == 0) return;

  Eigen::MatrixXd gram(m, m);
  // Each task has its own buffer and writes only row i of the lower triangle, so tasks never touch
  // the same element.
  parallel_for(threads, m, [&](int i) {
    std::vector<double> row(static_cast<size_t>(m));
    kernel_row(landmarks_[i], row.data());
    for (int j = 0; j <= i; ++j) gram(i, j) = row[j];
  });
  // Copying the lower triangle makes the matrix exactly symmetric, even if K(a, b) and K(b, a)
  // were rounded differently.
  for (int i = 0; i < m; ++i)
    for (int j = i + 1; j < m; ++j) gram(i, j) = gram(j, i);
  fix_eigen_cache_sizes();
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(gram);
  if (eigen.info() != Eigen::Success) return;
  const Eigen::VectorXd& values = eigen.eigenvalues();  // ascending
  const double largest_value = values(m - 1);
  // Written as a negation so that a NaN also ends here.
  if (!(largest_value > 0)) return;
  std::vector<int> kept;
  // Walks down from the end, so feature 0 belongs to the largest eigenvalue. With a largest of 4
  // the cut is 4e-6: 1e-3 stays and 1e-6 goes. Tiny or slightly negative values are mostly
  // rounding, and the inverse root below would blow them up or be undefined.
  for (int c = m - 1; c >= 0; --c)
    if (values(c) > eigenvalue_floor * largest_value) kept.push_back(c);
  rank_ = static_cast<int>(kept.size());
  project_.resize(static_cast<size_t>(m) * rank_);
  const Eigen::MatrixXd& vectors = eigen.eigenvectors();
  for (int c = 0; c < rank_; ++c) {
    // An eigenvalue of 4 scales its column by 0.5. With this scaling the dot product of two
    // landmarks' features gives back their kernel value, up to the dropped eigenvalues and
    // rounding.
    const double scale = 1 / std::sqrt(values(kept[c]));
    for (int l = 0; l < m; ++l)
      project_[static_cast<size_t>(l) * rank_ + c] = vectors(l, kept[c]) * scale;
  }
  // The double copy stays for coefficients(), where precision costs little; the float one serves
  // the product over all rows.
  project_float_.assign(project_.begin(), project_.end());
}

landmark_map::~landmark_map() = default;

// Fills k with the dot products of x and each landmark, makes squared distances of them for rbf,
// and lets kernel_from_sums turn the sums into kernel values in place. k must hold size() values.
void landmark_map::kernel_row(const sparse_entry* x, double* k) const {
  const int m = size();
  if (dim_ >= 0) {
    std::fill(k, k + m, 0.0);
    for (const sparse_entry* e = x; e->feature_index != -1; ++e) {
      // No landmark has this feature, so it adds nothing to a dot product. For rbf it still
      // counts, through the norm of x below.
      if (e->feature_index >= dim_) continue;
      const double v = e->feature_value;
      const double* column = dense_.data() + static_cast<size_t>(e->feature_index) * m;
      for (int l = 0; l < m; ++l) k[l] += v * column[l];
    }
  } else {
    for (int l = 0; l < m; ++l) k[l] = sparse_dot(x, landmarks_[l]);
  }
  if (params_.kernel_type == rbf) {
    // The squared distance from the norms; rounding may leave it just below 0.
    const double xx = squared_norm(x);
    // For x = (1, 2) and a landmark (1, 3): 5 + 10 - 2 * 7 = 1.
    for (int l = 0; l < m; ++l) k[l] = std::max(xx + norms_[l] - 2 * k[l], 0.0);
  }
  kernel_from_sums(params_, k, m);
}

void landmark_map::features(const sparse_entry* const* rows, int n, float* out, int threads) const {
  const int m = size();
  // Rounded up: 130 rows make blocks of 64, 64 and 2, and n = 0 makes none.
  const int blocks = (n + feature_block - 1) / feature_block;
  parallel_for(threads, blocks, [&](int b) {
    const int begin = b * feature_block;
    const int count = std::min(n, begin + feature_block) - begin;
    std::vector<double> k(static_cast<size_t>(m));
    std::vector<float> kf(static_cast<size_t>(count) * m);
    for (int r = 0; r < count; ++r) {
      kernel_row(rows[begin + r], k.data());
      for (int l = 0; l < m; ++l) kf[static_cast<size_t>(r) * m + l] = static_cast<float>(k[l]);
    }
    // Each block writes its own range of out, so the tasks need no lock.
    project_block(kf.data(), count, m, project_float_.data(), rank_,
                  out + static_cast<size_t>(begin) * rank_);
  });
}

// Reads the first rank() weights only. The bias weight that follows them in w is left to the
// caller, which makes rho of it.
std::vector<double> landmark_map::coefficients(const double* w) const {
  const int m = size();
  std::vector<double> beta(static_cast<size_t>(m), 0.0);
  for (int l = 0; l < m; ++l) {
    double sum = 0;
    for (int c = 0; c < rank_; ++c) sum += project_[static_cast<size_t>(l) * rank_ + c] * w[c];
    beta[l] = sum;
  }
  return beta;
}

namespace {

struct landmark_decision {
  std::vector<double> beta;  // one per landmark of the decision
  double rho = 0;
  long long updates = 0;
};

// Solves one decision from its rows and landmarks. It touches no shared generator: the visiting
// order comes from `seed` alone, so several calls may run at once.
landmark_decision solve_landmarks(const problem& prob, std::vector<const sparse_entry*> landmarks,
                                  const train_params& params, double cost_pos, double cost_neg,
                                  uint32_t seed, int threads, const training_context& ctx) {
  const landmark_map map(std::move(landmarks), params, threads);
  const int r = map.rank();
  // new float[] leaves the memory unset, where a vector would first write zeros over what may be
  // the largest buffer of the run; features() fills every value.
  std::unique_ptr<float[]> features(new float[static_cast<size_t>(prob.count) * r]);
  map.features(prob.rows, prob.count, features.get(), threads);
  // One weight more than the features, for the bias, and all at 0 as the solvers require.
  std::vector<double> w(static_cast<size_t>(r) + 1, 0.0);
  const std::vector<double> upper = upper_bounds(prob, cost_pos, cost_neg, ctx);
  const large::float_rows rows{features.get(), static_cast<size_t>(r)};
  const large::dcd_settings settings = settings_of(params);
  generator random(seed);
  const large::dcd_outcome out = params.svm_type == epsilon_svr
                                     ? large::solve_svr(rows, prob.count, prob.targets,
                                                        upper.data(), w.data(), random, settings)
                                     : large::solve_svc(rows, prob.count, prob.targets,
                                                        upper.data(), w.data(), random, settings);
  if (!out.converged) large::warn_unconverged(settings);
  landmark_decision d;
  d.beta = map.coefficients(w.data());
  // The solver adds the bias to its decision value; rho carries it with the opposite sign.
  d.rho = -(large::bias_feature * w[r]);
  d.updates = out.updates;
  return d;
}

// `want` positions of [0, n), drawn without replacement, in ascending order.
std::vector<int> draw_positions(int n, int want, generator& random) {
  // The first `want` steps of a Fisher-Yates shuffle: step t picks from the positions not yet
  // taken. With n = 10 and t = 3 the remainder is 0 to 6, so j runs from 3 to 9. A `want` above n
  // takes every position.
  std::vector<int> all(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) all[i] = i;
  want = std::min(want, n);
  for (int t = 0; t < want; ++t) {
    const int j = t + static_cast<int>(large::draw_wide(random) % static_cast<uint32_t>(n - t));
    std::swap(all[t], all[j]);
  }
  all.resize(static_cast<size_t>(want));
  std::sort(all.begin(), all.end());
  return all;
}

}  // namespace

void train_landmark_single(const problem& prob, const train_params& params, model& m,
                           std::vector<long long>* updates, generator& random,
                           const training_context& ctx) {
  const int n = std::max(prob.count, 0);
  // The landmarks are drawn before the seed; swapping the two would change the model a given
  // generator state produces.
  const std::vector<int> chosen = draw_positions(n, params.landmarks, random);
  const uint32_t seed = draw_seed(random);
  std::vector<const sparse_entry*> landmarks;
  for (const int i : chosen) landmarks.push_back(prob.rows[i]);
  landmark_decision d;
  // Without rows d keeps its defaults, and the model below gets rho 0 and no support vectors.
  if (n > 0)
    d = solve_landmarks(prob, landmarks, params, params.C, params.C, seed, ctx.threads, ctx);
  const int total = static_cast<int>(landmarks.size());
  m.rho = new double[1];
  m.rho[0] = d.rho;
  m.coef = new double*[1];
  m.coef[0] = new double[total];
  m.total_sv = total;
  m.SV = new const sparse_entry*[total];
  m.owns_vectors = 0;
  for (int s = 0; s < total; ++s) {
    m.SV[s] = landmarks[s];
    m.coef[0][s] = d.beta[s];
  }
  if (updates != nullptr) updates->assign(1, d.updates);
}

void train_landmark_classes(const class_layout& c, const train_params& params, model& m,
                            std::vector<long long>* updates, generator& random,
                            const training_context& ctx) {
  const int k = static_cast<int>(c.labels.size());
  const int pair_count = c.pair_count();
  // Positions in the grouped order, class by class.
  std::vector<std::vector<int>> chosen(static_cast<size_t>(k));
  if (k < 2) {
    // No pair: nothing to approximate.
  } else if (k == 2) {
    // Two classes draw from all rows together, so each gets landmarks roughly in proportion to its
    // size. Positions before start[1] belong to class 0.
    for (const int t : draw_positions(c.count, params.landmarks, random))
      chosen[t < c.start[1] ? 0 : 1].push_back(t);
  } else {
    // With more classes each draws once, and its landmarks serve every pair it is in. Half the
    // setting per class keeps a pair within the setting: 101 gives 50 each, 100 per pair. A
    // setting of 1 still gives each class one.
    const int share = std::max(1, params.landmarks / 2);
    for (int j = 0; j < k; ++j)
      for (const int t : draw_positions(c.class_counts[j], share, random))
        chosen[j].push_back(c.start[j] + t);
  }
  std::vector<uint32_t> seeds(static_cast<size_t>(pair_count));
  for (int p = 0; p < pair_count; ++p) seeds[p] = draw_seed(random);

  std::vector<landmark_decision> decisions(static_cast<size_t>(pair_count));
  size_t largest_pair = 0;
  for (int p = 0; p < pair_count; ++p)
    largest_pair = std::max(largest_pair, size_t(c.pair_size(p)));
  // Small pairs train side by side; large ones one after another, each on every thread, so that
  // one pair's features are in memory at a time.
  const int threads = loop_threads(ctx.threads);
  // Bounds the features of all running pairs by 1 GiB, taking the landmark setting as the feature
  // count. A largest pair of 20000 rows with 1000 landmarks needs 80 MB: 8 threads make 640 MB and
  // run side by side, 16 make 1.28 GB and do not.
  const bool side_by_side =
      largest_pair * static_cast<size_t>(params.landmarks) * sizeof(float) * threads <=
      (size_t{1} << 30);
  // The landmarks of class i come first, then those of class j; the copy into m.coef at the end
  // splits beta by that order. Each call writes only decisions[p], so pairs can run in parallel.
  const auto train = [&](int p) {
    const int i = c.pair_first[p];
    const int j = c.pair_second[p];
    std::vector<const sparse_entry*> landmarks;
    for (const int t : chosen[i]) landmarks.push_back(c.grouped[t]);
    for (const int t : chosen[j]) landmarks.push_back(c.grouped[t]);
    std::vector<double> targets;
    std::vector<const sparse_entry*> rows;
    const problem sub = c.subset(p, targets, rows);
    decisions[p] = solve_landmarks(sub, std::move(landmarks), params, c.cost[i], c.cost[j],
                                   seeds[p], side_by_side ? 1 : ctx.threads, ctx);
  };
  if (side_by_side) {
    parallel_for(ctx.threads, pair_count, train);
  } else {
    for (int p = 0; p < pair_count; ++p) train(p);
  }

  m.rho = new double[pair_count];
  for (int p = 0; p < pair_count; ++p) m.rho[p] = decisions[p].rho;
  m.nr_sv = new int[k];
  int total = 0;
  // sv_start[j] is where class j's landmarks begin in m.SV, which the loop below fills class by
  // class in the same order.
  std::vector<int> sv_start(static_cast<size_t>(k));
  for (int j = 0; j < k; ++j) {
    sv_start[j] = total;
    m.nr_sv[j] = static_cast<int>(chosen[j].size());
    total += m.nr_sv[j];
  }
  m.total_sv = total;
  m.owns_vectors = 0;
  m.SV = new const sparse_entry*[total];
  for (int j = 0, s = 0; j < k; ++j)
    for (const int t : chosen[j]) m.SV[s++] = c.grouped[t];
  // A class meets k - 1 others, so each support vector has k - 1 coefficients, one per row.
  const int rows = k > 0 ? k - 1 : 0;
  m.coef = new double*[rows]();
  for (int r = 0; r < rows; ++r) m.coef[r] = new double[total]();
  for (int p = 0; p < pair_count; ++p) {
    const int i = c.pair_first[p];
    const int j = c.pair_second[p];
    const std::vector<double>& beta = decisions[p].beta;
    const int ni = m.nr_sv[i];
    // For i < j, class i's coefficients go to row j - 1 and class j's to row i, so no two pairs
    // share a slot. With three classes, pair (0, 2) fills row 1 for class 0 and row 0 for class 2.
    for (int s = 0; s < ni; ++s) m.coef[j - 1][sv_start[i] + s] = beta[s];
    for (int s = 0; s < m.nr_sv[j]; ++s) m.coef[i][sv_start[j] + s] = beta[ni + s];
  }
  if (updates != nullptr) {
    updates->resize(static_cast<size_t>(pair_count));
    for (int p = 0; p < pair_count; ++p) (*updates)[p] = decisions[p].updates;
  }
}

}  // namespace corvafit
