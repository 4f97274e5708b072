#pragma once
// Targeted quantiles of an unbounded stream of values in bounded memory (Cormode, Korn,
// Muthukrishnan and Srivastava): the caller names at creation the quantiles it will ask for, and
// the summary keeps only as many entries as the error bound for those needs. Values are buffered
// (up to 500) and merged into the summary when the buffer fills or when the summary is queried.
// Not safe for concurrent use.
#include <cstddef>
#include <vector>

namespace zr::perks::quantile {

// One summary entry or one buffered value.
struct Sample {
  double Value = 0;
  double Width = 0;  // observations the entry stands for
  double Delta = 0;  // uncertainty of the entry's rank
  bool operator==(const Sample&) const = default;
};
using Samples = std::vector<Sample>;

class Stream {
 public:
  static constexpr size_t kBufferSize = 500;

  // epsilon 0.01 and the targeted error bound over targets (each in (0, 1)), kept as given.
  explicit Stream(std::vector<double> targets);

  // Replaces the error parameter; used right after creation.
  void SetEpsilon(double epsilon) { epsilon_ = epsilon; }
  double Epsilon() const { return epsilon_; }

  void Insert(double v);
  // The estimated q-quantile of everything inserted since creation or the last Reset; 0 when
  // nothing was.
  double Query(double q);
  // Forgets every value; the targets, epsilon and the buffer's room stay.
  void Reset();

  // Inspection for tests: the summary's entries, its total width and the buffered count.
  const Samples& SummaryEntries() const { return l_; }
  double Count() const { return n_; }
  size_t Buffered() const { return b_.size(); }

 private:
  double Invariant(double r) const;
  void Flush();
  void Merge(const Samples& samples);
  void Compress();
  double QuerySummary(double q) const;

  std::vector<double> targets_;
  double epsilon_ = 0.01;
  double n_ = 0;
  Samples l_;  // sorted by Value
  // Grows on demand up to kBufferSize and keeps its room after a flush or a reset, so a stream that
  // only ever sees a few values a second costs a few entries, not the whole 500.
  Samples b_;
  bool sorted_ = true;
};

Stream NewTargeted(std::vector<double> targets);

}  // namespace zr::perks::quantile
