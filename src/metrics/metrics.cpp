/*
 * Keeps metric values in atomics and writes them out as Prometheus text. A family creates a child
 * on the first With for its label values and builds the sample names then, so a scrape only
 * appends them and the current numbers. Families enter the registry in their constructor;
 * Registry::Render runs the refresh callbacks, then writes the families, then the process's
 * figures. Locks protect the lists and maps, not the values, so updates may go on during a scrape.
 */
#include "metrics/metrics.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <type_traits>

namespace metrics {

// One slot more than there are bounds, for values above the last. The atomics can be neither
// copied nor moved, so the deque creates them in place at its final size.
Histogram::Histogram(const std::vector<double>& bounds) : bounds_(bounds), counts_(bounds.size() + 1) {}

void Histogram::Observe(double v) {
  // The search needs ascending bounds and treats each as inclusive: with bounds 1, 2, 5 the value
  // 2 stops at slot 1, and 7 runs through to slot 3.
  size_t i = 0;
  while (i < bounds_.size() && v > bounds_[i]) ++i;
  // Three separate updates: a reader in between can see the bucket raised but not yet the sum.
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

std::vector<std::uint64_t> Histogram::Counts() const {
  std::vector<std::uint64_t> c;
  c.reserve(counts_.size());
  for (const auto& n : counts_) c.push_back(n.load(std::memory_order_relaxed));
  return c;
}

std::int64_t Stopwatch::Now() {
  const std::int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  // 0 in since_ means "not running", so a clock reading of 0 is moved by one nanosecond.
  return ns == 0 ? 1 : ns;
}

double Stopwatch::Value() const {
  // Loaded once, so a Stop between the test and the subtraction cannot make the start 0 and the
  // result the clock's whole reading.
  const std::int64_t since = since_.load(std::memory_order_relaxed);
  if (since == 0) return 0;
  return static_cast<double>(std::max<std::int64_t>(0, Now() - since)) / 1e9;
}

namespace {

// Backslash and line break escaped; the double quote too where it would end a label value.
std::string Escape(const std::string& v, bool quote) {
  std::string out;
  out.reserve(v.size());
  // A single pass over the input, so the backslashes added here are not escaped again.
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string EscapeLabel(const std::string& v) {
  return Escape(v, true);
}

void AppendValue(std::string& out, std::uint64_t v) {
  // The largest 64-bit value has 20 digits, so the buffer suffices. to_chars writes no terminator;
  // r.ptr marks the end.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendValue(std::string& out, double v) {
  // Handled first because to_chars would spell these "inf" and "nan", not as the exposition format
  // does.
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else if (std::isnan(v)) {
    out += "NaN";
  } else if (v == std::floor(v) && std::fabs(v) < 1e15) {
    // Below 1e15 a whole double converts to an integer exactly, so 300.0 is written as "300" and
    // never with an exponent.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(v));
    out.append(buf, r.ptr);
  } else {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);  // the shortest text that reads back the same
    out.append(buf, r.ptr);
  }
}

std::string FormatValue(double v) {
  std::string s;
  AppendValue(s, v);
  return s;
}

namespace {

const char* KindText(Kind k) {
  switch (k) {
    case Kind::Counter: return "counter";
    case Kind::Gauge: return "gauge";
    case Kind::Histogram: return "histogram";
  }
  return "untyped";
}

// `{a="x",b="y"` without the closing brace, or empty.
std::string LabelText(const std::vector<std::string>& names, const std::vector<std::string>& values) {
  std::string s;
  // Stops at the shorter list: a name without a value is left out, and so is a surplus value.
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
    s += i == 0 ? "{" : ",";
    s += names[i] + "=\"" + EscapeLabel(values[i]) + "\"";
  }
  return s;
}

}  // namespace

FamilyBase::FamilyBase(std::string name, std::string help, std::vector<std::string> labels, Kind kind)
    : name_(std::move(name)), help_(std::move(help)), labels_(std::move(labels)), kind_(kind) {
  // The derived part does not exist yet at this point. A scrape that finds the family now has no
  // children to write, so it does not call the pure virtual renderChild.
  DefaultRegistry().Add(this);
}

// A family that goes (a test's own) leaves the registry first, so no scrape reads it after.
FamilyBase::~FamilyBase() {
  DefaultRegistry().Remove(this);
}

void FamilyBase::Render(std::string& out) const {
  out += "# HELP " + name_ + " " + Escape(help_, false) + "\n";
  out += "# TYPE " + name_ + " " + KindText(kind_) + "\n";
  // Keeps With from inserting during the walk. The map is sorted, so children appear in the order
  // of their label values.
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto& [values, child] : children_) renderChild(out, child);
}

FamilyBase::Child FamilyBase::makeChild(const std::vector<std::string>& values, const void* metric,
                                        const std::vector<double>& bounds) const {
  Child c;
  c.metric = metric;
  c.labels = LabelText(labels_, values);
  const std::string closed = c.labels.empty() ? "" : c.labels + "}";
  if (kind_ != Kind::Histogram) {
    c.prefix.push_back(name_ + closed + " ");
    return c;
  }
  // The bucket bound joins the child's own labels: `{route="a"` becomes `{route="a",le="0.5"}`,
  // and a child without labels gets `{le="0.5"}`. The order of the entries is what renderChild
  // indexes by: the bounds, +Inf, sum, count.
  const std::string open = c.labels.empty() ? "{" : c.labels + ",";
  for (double b : bounds) c.prefix.push_back(name_ + "_bucket" + open + "le=\"" + FormatValue(b) + "\"} ");
  c.prefix.push_back(name_ + "_bucket" + open + "le=\"+Inf\"} ");
  c.prefix.push_back(name_ + "_sum" + closed + " ");
  c.prefix.push_back(name_ + "_count" + closed + " ");
  return c;
}

// The kind follows from the metric type; a Stopwatch falls through to Gauge, as its seconds can
// drop back to 0.
template <class M>
Family<M>::Family(std::string name, std::string help, std::vector<std::string> labels, std::vector<double> bounds)
    : FamilyBase(std::move(name), std::move(help), std::move(labels),
                 std::is_same_v<M, Counter>     ? Kind::Counter
                 : std::is_same_v<M, Histogram> ? Kind::Histogram
                                                : Kind::Gauge),
      bounds_(std::move(bounds)) {}

// Lookup and creation share one lock, so two threads asking for the same new values get the same
// child. Growing a deque at its end does not move its elements, which keeps earlier references and
// the pointers in children_ valid. The const_cast only undoes the const of Child::metric; the
// object in store_ is not const.
template <class M>
M& Family<M>::With(const std::vector<std::string>& values) {
  std::lock_guard<std::mutex> lk(mu_);
  if (auto it = children_.find(values); it != children_.end())
    return *static_cast<M*>(const_cast<void*>(it->second.metric));
  if constexpr (std::is_same_v<M, Histogram>) {
    store_.emplace_back(bounds_);
  } else {
    store_.emplace_back();
  }
  children_.emplace(values, makeChild(values, &store_.back(), bounds_));
  return store_.back();
}

template <class M>
void Family<M>::renderChild(std::string& out, const Child& child) const {
  const M& m = *static_cast<const M*>(child.metric);
  if constexpr (std::is_same_v<M, Histogram>) {
    // Slot counts 2, 1, 0 are written as 2, 3, 3, since each exposed bucket includes those below
    // it.
    const auto counts = m.Counts();
    std::uint64_t cumulative = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
      cumulative += counts[i];
      out += child.prefix[i];
      AppendValue(out, cumulative);
      out += '\n';
    }
    // With n bounds the buckets use prefixes 0 to n, the sum n + 1 and the count n + 2;
    // counts.size() is n + 1.
    out += child.prefix[counts.size()];
    AppendValue(out, m.Sum());
    out += '\n';
    // The count is the +Inf bucket, read once, so the two never disagree within one scrape.
    out += child.prefix[counts.size() + 1];
    AppendValue(out, cumulative);
    out += '\n';
  } else {
    out += child.prefix[0];
    AppendValue(out, m.Value());
    out += '\n';
  }
}

// The member templates are defined in this source alone, so a further metric type needs its own
// line here to link.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;
template class Family<Stopwatch>;

void Registry::Add(const FamilyBase* f) {
  std::lock_guard<std::mutex> lk(mu_);
  families_.push_back(f);
}

void Registry::Remove(const FamilyBase* f) {
  std::lock_guard<std::mutex> lk(mu_);
  std::erase(families_, f);
}

void Registry::OnScrape(const std::string& name, std::function<void()> refresh) {
  std::lock_guard<std::mutex> lk(refreshMu_);
  // Waits while a scrape runs the callbacks, which hold the same mutex. A callback must therefore
  // not call OnScrape or Render itself.
  refresh_[name] = std::move(refresh);
}

std::string Registry::Render() const {
  std::string out;
  out.reserve(16 << 10);
  {
    // Released before mu_ is taken, so a callback may create a family, whose constructor locks
    // mu_.
    std::lock_guard<std::mutex> lk(refreshMu_);
    for (const auto& [name, refresh] : refresh_) refresh();
  }
  {
    // Held until the last family is written, so Remove waits for the pass to end.
    std::lock_guard<std::mutex> lk(mu_);
    for (const FamilyBase* f : families_) f->Render(out);
  }
  RenderProcess(out);
  return out;
}

Registry& DefaultRegistry() {
  // Created by the first family that registers, wherever that is, so it does not depend on the
  // order in which sources initialise their statics.
  static Registry r;
  return r;
}

}  // namespace metrics
