#pragma once
// A targeted quantile stream: estimates chosen quantiles (the 99th percentile of a family's
// latency) of an unbounded stream of values within fixed relative rank error, keeping a
// compressed summary plus a small insertion buffer.
#include <cstddef>
#include <vector>

namespace qz::metrics {

class Stream {
 public:
  // A stream over the given target quantiles, epsilon 0.01, empty.
  static Stream NewTargeted(std::vector<double> quantiles);

  void Insert(double value);
  // The estimate of the q-quantile of everything inserted since creation or the last Reset; 0
  // when nothing was. For a target quantile q over n values the answer holds a rank within
  // epsilon * n + 1 of q * n (exact below kBufferCapacity values). Ranks far below the target are
  // kept loosely by design; a long run of values in descending order can drift to about
  // 1.1 * epsilon * n at the finer epsilon.
  double Query(double q);
  // Forgets every value; epsilon and the targets stay.
  void Reset();

  // The error bound of the summary; the host-wide family uses a finer one than the default.
  void SetEpsilon(double epsilon) { epsilon_ = epsilon; }
  double Epsilon() const { return epsilon_; }
  // Values inserted since creation or the last Reset.
  size_t Count() const { return static_cast<size_t>(n_) + buffer_.size(); }

  static constexpr size_t kBufferCapacity = 500;

 private:
  struct Sample {
    double Value;
    double Width;
    double Delta;
  };
  explicit Stream(std::vector<double> quantiles) : quantiles_(std::move(quantiles)) {}

  double invariant(double r) const;
  void sortBuffer();
  void flush();
  void merge(const std::vector<double>& values);  // sorted; each of width 1
  void compress();
  static std::vector<Sample>& scratch();
  double querySummary(double q) const;

  std::vector<double> quantiles_;
  double epsilon_ = 0.01;
  double n_ = 0;                 // total width merged into the summary
  std::vector<Sample> summary_;  // ascending by value
  std::vector<double> buffer_;   // values not yet merged, at most kBufferCapacity
  bool sorted_ = true;
};

}  // namespace qz::metrics
