// Kernel values of instance blocks against a model's support vectors, laid out as training lays
// out its rows: bit sets, rows of small whole numbers, a dense copy or a scattered walk, with the
// per-entry merge of kernel_value wherever the data fits none of them.
//
// Every layout gives kernel_value's bits: the dot product is summed over the common indices in
// ascending order, and where a layout adds a product of an absent index it is +-0 times a finite
// value, which leaves a sum that starts at +0 unchanged. For rbf kernel_value sums the squared
// differences over the union of the indices in ascending order; the dense copy adds them in that
// order (an index absent from both adds +0), and the whole-number layouts count them exactly.
#include "kernel/batch_kernel.h"

#include <cmath>
#include <cstring>

#include "kernel/kernel_values.h"

namespace corvafit {

namespace {

constexpr int64_t layout_max_slots = int64_t{1} << 27;
// Past this the rbf table of the bit sets would cost more to fill than it saves.
constexpr int64_t table_max_size = int64_t{1} << 16;

// Four doubles side by side; each lane is an ordinary double operation, so its bits are those
// of the scalar one.
typedef double lane4 __attribute__((vector_size(32), aligned(8)));
constexpr int lane_groups = batch_lanes / 4;

// out[t * batch_lanes + b] for n vectors of `width` values each, starting at v: the sum over k
// of x[k * batch_lanes + b] * v[k] (dot) or of the squared difference (distance, starting at
// start[b]), k ascending.
template <bool distance>
__attribute__((always_inline)) inline void dense_block_any(const double* x, const double* start,
                                                           const double* v, int width, int n,
                                                           double* out) {
  for (int t = 0; t < n; ++t, v += width, out += batch_lanes) {
    lane4 acc[lane_groups];
    for (int g = 0; g < lane_groups; ++g) {
      if (distance) {
        std::memcpy(&acc[g], start + 4 * g, sizeof(lane4));
      } else {
        acc[g] = lane4{0.0, 0.0, 0.0, 0.0};
      }
    }
    const double* xk = x;
    for (int k = 0; k < width; ++k, xk += batch_lanes) {
      const lane4 s = {v[k], v[k], v[k], v[k]};
      for (int g = 0; g < lane_groups; ++g) {
        lane4 a;
        std::memcpy(&a, xk + 4 * g, sizeof a);
        if (distance) {
          const lane4 d = a - s;
          acc[g] = acc[g] + d * d;
        } else {
          acc[g] = acc[g] + a * s;
        }
      }
    }
    // Stored one register at a time: a copy of the whole array would go through the stack.
    for (int g = 0; g < lane_groups; ++g) *reinterpret_cast<lane4*>(out + 4 * g) = acc[g];
  }
}

void dense_block_plain(bool distance, const double* x, const double* start, const double* v,
                       int width, int n, double* out) {
  if (distance) {
    dense_block_any<true>(x, start, v, width, n, out);
  } else {
    dense_block_any<false>(x, start, v, width, n, out);
  }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define CORVAFIT_BATCH_X86 1
__attribute__((target("avx2"))) void dense_block_avx2(bool distance, const double* x,
                                                      const double* start, const double* v,
                                                      int width, int n, double* out) {
  if (distance) {
    dense_block_any<true>(x, start, v, width, n, out);
  } else {
    dense_block_any<false>(x, start, v, width, n, out);
  }
}
#endif

void dense_block(bool distance, const double* x, const double* start, const double* v, int width,
                 int n, double* out) {
#ifdef CORVAFIT_BATCH_X86
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  // The lane width tests and benchmarks choose applies here too; every width gives these bits.
  if (avx2 && dense_lane_width() >= 4) {
    dense_block_avx2(distance, x, start, v, width, n, out);
    return;
  }
#endif
  dense_block_plain(distance, x, start, v, width, n, out);
}

}  // namespace

batch_kernel::batch_kernel(int count, const sparse_entry* const* vectors,
                           const train_params& params)
    : vectors_(vectors, vectors + (count > 0 ? count : 0)), params_(params) {
  params_.weight_count = 0;
  params_.weight_labels = nullptr;
  params_.weight = nullptr;
  vector_summary all;
  for (const sparse_entry* v : vectors_) add_summary(all, summarize(v));
  choose_layout(all);
}

void batch_kernel::choose_layout(const vector_summary& all) {
  const int64_t n = static_cast<int64_t>(vectors_.size());
  const int kernel = params_.kernel_type;
  layout_ = batch_layout::merge;
  if (n == 0 || kernel < linear || kernel > sigmoid || !all.ascending || !all.finite ||
      all.entries == 0) {
    return;
  }
  largest_index_ = all.largest_index;
  largest_magnitude_ = all.largest_magnitude;

  // Bit sets while a vector's words are no more than its entries, as in training.
  const int64_t words = int64_t{largest_index_} / 64 + 1;
  if (all.ones && words * n <= all.entries) {
    layout_ = batch_layout::bit_sets;
    words_ = static_cast<int>(words);
    bits_.assign(static_cast<size_t>(words * n), 0);
    for (int64_t t = 0; t < n; ++t) {
      uint64_t* set = bits_.data() + t * words;
      for (const sparse_entry* p = vectors_[t]; p->feature_index != -1; ++p)
        set[p->feature_index / 64] |= uint64_t{1} << (p->feature_index % 64);
    }
    if (kernel == rbf && words * 64 < table_max_size) {
      // kernel_value's squared distance is then a count of indices, and exp(-gamma d) of it
      // the same double whether it comes from here or from kernel_value.
      table_.resize(static_cast<size_t>(words * 64 + 1));
      for (size_t d = 0; d < table_.size(); ++d) table_[d] = static_cast<double>(d);
      kernel_from_sums(params_, table_.data(), static_cast<int>(table_.size()));
    }
    return;
  }

  // Whole numbers small enough that every sum is exact in 32-bit integers (see lane_fits).
  const int64_t padded = (int64_t{largest_index_} + 16) / 16 * 16;
  const double m = all.largest_magnitude;
  if (all.whole && m <= 32767 && static_cast<double>(padded) * m * m < 2147483648.0 &&
      padded * 2 * n <= 16 * all.entries && padded * n <= layout_max_slots) {
    layout_ = batch_layout::short_integers;
    short_width_ = static_cast<int>(padded);
    shorts_.assign(static_cast<size_t>(padded * n), 0);
    short_norms_.assign(static_cast<size_t>(n), 0);
    for (int64_t t = 0; t < n; ++t) {
      int16_t* row = shorts_.data() + t * padded;
      for (const sparse_entry* p = vectors_[t]; p->feature_index != -1; ++p) {
        const auto v = static_cast<int64_t>(p->feature_value);
        row[p->feature_index] = static_cast<int16_t>(v);
        short_norms_[t] += v * v;
      }
    }
    return;
  }

  // The dense copy while most indices are present, as in training.
  const int64_t width = int64_t{largest_index_} - all.smallest_index + 1;
  if (2 * all.entries >= width * n && width * n <= layout_max_slots) {
    layout_ = batch_layout::dense;
    dense_first_ = all.smallest_index;
    dense_width_ = static_cast<int>(width);
    dense_.assign(static_cast<size_t>(width * n), 0.0);
    for (int64_t t = 0; t < n; ++t) {
      double* row = dense_.data() + t * width;
      for (const sparse_entry* p = vectors_[t]; p->feature_index != -1; ++p)
        row[p->feature_index - dense_first_] = p->feature_value;
    }
    return;
  }

  // The scattered walk gives dot products only: rbf's squared distance needs the indices of
  // both vectors in one ascending order, which only the merge has.
  const int64_t slots = int64_t{largest_index_} + 1;
  if (kernel != rbf && (slots <= (int64_t{1} << 21) || slots <= 8 * all.entries)) {
    layout_ = batch_layout::scatter;
  }
}

bool batch_kernel::lane_fits(const vector_summary& s) const {
  switch (layout_) {
    case batch_layout::bit_sets:
      return s.ascending && s.ones;
    case batch_layout::short_integers: {
      // |sum of x v| <= width * |x|max * |v|max < 2^31 keeps every partial sum of the dot
      // product exact in 32 bits (and each pair of the 16-bit multiply-add); the squared norms
      // stay far below 2^53, so kernel_value's sum of squared differences, all whole numbers,
      // is exactly |x|^2 + |v|^2 - 2 x.v.
      const double m = s.largest_magnitude;
      return s.ascending && s.finite && s.whole && m <= 32767 &&
             static_cast<double>(short_width_) * m * largest_magnitude_ < 2147483648.0 &&
             static_cast<double>(s.entries) * m * m < 4503599627370496.0;
    }
    case batch_layout::dense:
    case batch_layout::scatter:
      return s.ascending && s.finite;
    case batch_layout::merge:
      break;
  }
  return false;
}

void batch_kernel::load(const sparse_entry* const* x, int n, instance_block& block) const {
  block.used = n;
  const bool rbf_kernel = params_.kernel_type == rbf;
  switch (layout_) {
    case batch_layout::bit_sets:
      block.bits.assign(static_cast<size_t>(batch_lanes) * words_, 0);
      block.outside.assign(batch_lanes, 0);
      break;
    case batch_layout::short_integers:
      block.shorts.assign(static_cast<size_t>(batch_lanes) * short_width_, 0);
      block.norms.assign(batch_lanes, 0);
      block.dots.resize(vectors_.size());
      break;
    case batch_layout::dense:
      block.dense.assign(static_cast<size_t>(batch_lanes) * dense_width_, 0.0);
      block.start.assign(batch_lanes, 0.0);
      block.beyond.clear();
      block.beyond_start.assign(batch_lanes + 1, 0);
      break;
    case batch_layout::scatter:
      if (block.scatter.size() != static_cast<size_t>(largest_index_) + 1)
        block.scatter.assign(static_cast<size_t>(largest_index_) + 1, 0.0);
      block.dots.resize(vectors_.size());
      break;
    case batch_layout::merge:
      break;
  }
  for (int b = 0; b < batch_lanes; ++b) {
    block.x[b] = b < n ? x[b] : nullptr;
    block.fits[b] = b < n && lane_fits(summarize(x[b]));
    if (layout_ == batch_layout::dense)
      block.beyond_start[b] = static_cast<int>(block.beyond.size());
    if (!block.fits[b]) continue;
    const sparse_entry* p = x[b];
    switch (layout_) {
      case batch_layout::bit_sets: {
        uint64_t* set = block.bits.data() + static_cast<size_t>(b) * words_;
        for (; p->feature_index != -1; ++p) {
          if (p->feature_index / 64 < words_) {
            set[p->feature_index / 64] |= uint64_t{1} << (p->feature_index % 64);
          } else {
            ++block.outside[b];
          }
        }
        break;
      }
      case batch_layout::short_integers: {
        int16_t* row = block.shorts.data() + static_cast<size_t>(b) * short_width_;
        for (; p->feature_index != -1; ++p) {
          const auto v = static_cast<int64_t>(p->feature_value);
          if (p->feature_index < short_width_) row[p->feature_index] = static_cast<int16_t>(v);
          block.norms[b] += v * v;
        }
        break;
      }
      case batch_layout::dense: {
        double s = 0.0;
        for (; p->feature_index != -1 && p->feature_index < dense_first_; ++p)
          s = s + p->feature_value * p->feature_value;
        block.start[b] = s;
        for (; p->feature_index != -1 && p->feature_index - dense_first_ < dense_width_; ++p) {
          block.dense[static_cast<size_t>(p->feature_index - dense_first_) * batch_lanes + b] =
              p->feature_value;
        }
        if (rbf_kernel) {
          for (; p->feature_index != -1; ++p) block.beyond.push_back(p->feature_value);
        }
        break;
      }
      case batch_layout::scatter:
      case batch_layout::merge:
        break;
    }
  }
  if (layout_ == batch_layout::dense)
    block.beyond_start[batch_lanes] = static_cast<int>(block.beyond.size());
}

void batch_kernel::compute_raw(instance_block& block, int first, int last, double* out) const {
  const int n = last - first;
  const bool rbf_kernel = params_.kernel_type == rbf;
  switch (layout_) {
    case batch_layout::dense: {
      dense_block(rbf_kernel, block.dense.data(), block.start.data(),
                  dense_.data() + static_cast<size_t>(first) * dense_width_, dense_width_, n, out);
      if (!rbf_kernel) break;
      // The squares of the instance's values beyond every vector's indices come last.
      for (int b = 0; b < block.used; ++b) {
        const int from = block.beyond_start[b];
        const int to = block.beyond_start[b + 1];
        if (from == to) continue;
        for (int t = 0; t < n; ++t) {
          double s = out[static_cast<size_t>(t) * batch_lanes + b];
          for (int q = from; q < to; ++q) s = s + block.beyond[q] * block.beyond[q];
          out[static_cast<size_t>(t) * batch_lanes + b] = s;
        }
      }
      break;
    }
    case batch_layout::bit_sets: {
      int counts[256];
      for (int b = 0; b < block.used; ++b) {
        if (!block.fits[b]) continue;
        const uint64_t* set = block.bits.data() + static_cast<size_t>(b) * words_;
        for (int a = 0; a < n; a += 256) {
          const int m = std::min(256, n - a);
          count_bits(set, bits_.data() + static_cast<size_t>(first + a) * words_, words_, m,
                     rbf_kernel, rbf_kernel ? block.outside[b] : 0, counts);
          double* to = out + static_cast<size_t>(a) * batch_lanes + b;
          if (rbf_kernel) {
            for (int t = 0; t < m; ++t) {
              const auto d = static_cast<size_t>(counts[t]);
              to[static_cast<size_t>(t) * batch_lanes] =
                  d < table_.size() ? table_[d]
                                    : std::exp(-params_.gamma * static_cast<double>(counts[t]));
            }
          } else {
            for (int t = 0; t < m; ++t)
              to[static_cast<size_t>(t) * batch_lanes] = static_cast<double>(counts[t]);
          }
        }
      }
      break;
    }
    case batch_layout::short_integers: {
      double* dots = block.dots.data();
      for (int b = 0; b < block.used; ++b) {
        if (!block.fits[b]) continue;
        short_dots(block.shorts.data() + static_cast<size_t>(b) * short_width_,
                   shorts_.data() + static_cast<size_t>(first) * short_width_, short_width_, n,
                   dots);
        for (int t = 0; t < n; ++t) {
          double value = dots[t];
          if (rbf_kernel) {
            const int64_t d =
                block.norms[b] + short_norms_[first + t] - 2 * static_cast<int64_t>(dots[t]);
            value = static_cast<double>(d);
          }
          out[static_cast<size_t>(t) * batch_lanes + b] = value;
        }
      }
      break;
    }
    case batch_layout::scatter: {
      double* dense = block.scatter.data();
      double* dots = block.dots.data();
      for (int b = 0; b < block.used; ++b) {
        if (!block.fits[b]) continue;
        for (const sparse_entry* p = block.x[b]; p->feature_index != -1; ++p)
          if (p->feature_index <= largest_index_) dense[p->feature_index] = p->feature_value;
        scattered_dots(dense, vectors_.data() + first, n, dots);
        for (const sparse_entry* p = block.x[b]; p->feature_index != -1; ++p)
          if (p->feature_index <= largest_index_) dense[p->feature_index] = 0.0;
        for (int t = 0; t < n; ++t) out[static_cast<size_t>(t) * batch_lanes + b] = dots[t];
      }
      break;
    }
    case batch_layout::merge:
      break;
  }
}

void batch_kernel::compute(instance_block& block, int first, int last, double* out) const {
  const int n = last - first;
  if (n <= 0) return;
  const size_t size = static_cast<size_t>(n) * batch_lanes;
  compute_raw(block, first, last, out);
  // Lanes without the layout's values, in use or not, hold zeros until the merge fills them.
  for (int b = 0; b < batch_lanes; ++b) {
    if (block.fits[b]) continue;
    for (int t = 0; t < n; ++t) out[static_cast<size_t>(t) * batch_lanes + b] = 0.0;
  }

  // For rbf the bit sets give the kernel values already, and the merge has nothing to transform.
  // Lanes that do not fit, and unused ones, are written over below.
  const bool values_ready = params_.kernel_type == rbf &&
                            (layout_ == batch_layout::bit_sets || layout_ == batch_layout::merge);
  if (!values_ready) kernel_from_sums(params_, out, static_cast<int>(size));

  for (int b = 0; b < block.used; ++b) {
    if (block.fits[b]) continue;
    for (int t = 0; t < n; ++t) {
      out[static_cast<size_t>(t) * batch_lanes + b] =
          kernel_value(block.x[b], vectors_[first + t], params_);
    }
  }
  // Unused lanes: the kernel step turned their zeros into values.
  for (int b = block.used; b < batch_lanes; ++b) {
    for (int t = 0; t < n; ++t) out[static_cast<size_t>(t) * batch_lanes + b] = 0.0;
  }
}

}  // namespace corvafit
