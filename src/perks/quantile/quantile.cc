/*
 * Keeps a targeted-quantile summary. Insert appends to the buffer b_. At 500 buffered values,
 * Flush sorts them stably and Merge slots them into the sorted summary l_, and then Compress folds
 * neighbouring entries while their combined width and delta stay within Invariant at their rank.
 * Query flushes and walks the summary. While the summary is still empty, Query answers from the
 * sorted buffer alone.
 */
#include "perks/quantile/quantile.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zr::perks::quantile {

Stream::Stream(std::vector<double> targets) : targets_(std::move(targets)) {}

Stream NewTargeted(std::vector<double> targets) { return Stream(std::move(targets)); }

double Stream::Invariant(double r) const {
  double m = std::numeric_limits<double>::max();
  for (const double q : targets_) {
    // The allowed error at rank r for each target q is 2εr/q at or above rank qn, else
    // 2ε(n−r)/(1−q), and the smallest over all targets wins. For example, ε 0.01, q 0.5, n 1000, r
    // 600: 600 ≥ 500, giving 0.012·1000... that is 2·0.01·600/0.5 = 24.
    const double x = r >= q * n_ ? 2 * epsilon_ * r / q : 2 * epsilon_ * (n_ - r) / (1 - q);
    if (x < m) m = x;
  }
  return m;
}

void Stream::Insert(double v) {
  b_.push_back(Sample{v, 1, 0});
  sorted_ = false;
  if (b_.size() >= kBufferSize) {
    Flush();
    Compress();
  }
}

void Stream::Flush() {
  if (!sorted_) {
    std::stable_sort(b_.begin(), b_.end(), [](const Sample& a, const Sample& b) { return a.Value < b.Value; });
    sorted_ = true;
  }
  Merge(b_);
  b_.clear();
}

void Stream::Merge(const Samples& samples) {
  double r = 0;
  size_t i = 0;
  for (const Sample& s : samples) {
    bool inserted = false;
    while (i < l_.size()) {
      if (l_[i].Value > s.Value) {
        // The delta is floor(Invariant(r)) − 1 at the rank r reached so far. The strict > places a
        // value after every existing entry equal to it. Stepping i past the new entry lets the
        // next sorted sample resume from there.
        l_.insert(l_.begin() + static_cast<std::ptrdiff_t>(i), Sample{s.Value, s.Width, std::floor(Invariant(r)) - 1});
        i++;
        inserted = true;
        break;
      }
      r += l_[i].Width;
      i++;
    }
    if (!inserted) {
      // A value above every entry goes at the end with delta 0.
      l_.push_back(Sample{s.Value, s.Width, 0});
      i++;
    }
    n_ += s.Width;
  }
}

void Stream::Compress() {
  if (l_.size() < 2) return;
  Sample x = l_.back();
  size_t xi = l_.size() - 1;
  // Walks from the end toward the front, keeping the rank r of the entry before x.
  double r = n_ - 1 - x.Width;
  for (size_t k = l_.size() - 1; k-- > 0;) {
    const Sample c = l_[k];
    // Folds c into x when the combined width plus x's delta fits the bound. x keeps its own value,
    // and xi drops by one because erasing c shifts x down.
    if (c.Width + x.Width + x.Delta <= Invariant(r)) {
      x.Width += c.Width;
      l_[xi] = x;
      l_.erase(l_.begin() + static_cast<std::ptrdiff_t>(k));
      xi--;
    } else {
      x = c;
      xi = k;
    }
    r -= c.Width;
  }
}

double Stream::QuerySummary(double q) const {
  // The target rank plus half the allowed error. For q 0.5, n 1000: t = 500 + ceil(20/2) = 510.
  // The walk returns the entry before the first whose rank bound passes t.
  double t = std::ceil(q * n_);
  t += std::ceil(Invariant(t) / 2);
  const Sample* p = &l_[0];
  double r = 0;
  for (size_t k = 1; k < l_.size(); k++) {
    const Sample& c = l_[k];
    if (r + c.Width + c.Delta > t) return p->Value;
    r += p->Width;
    p = &c;
  }
  return p->Value;
}

double Stream::Query(double q) {
  if (!l_.empty()) {
    Flush();
    return QuerySummary(q);
  }
  if (b_.empty()) return 0;
  // The index is int(size·q) − 1, clamped to the buffer. For 4 values and q 0.99: int(3.96) = 3,
  // giving index 2, the third smallest. q 0 stays at 0.
  auto i = static_cast<size_t>(static_cast<double>(b_.size()) * q);
  if (i > 0) i--;
  if (i >= b_.size()) i = b_.size() - 1;
  if (!sorted_) {
    std::stable_sort(b_.begin(), b_.end(), [](const Sample& a, const Sample& b) { return a.Value < b.Value; });
    sorted_ = true;
  }
  return b_[i].Value;
}

void Stream::Reset() {
  // The targets and epsilon are left as they are, and clear() keeps the buffer's capacity.
  l_.clear();
  n_ = 0;
  b_.clear();
}

}  // namespace zr::perks::quantile
