#include "metrics/metrics.h"

#include <cmath>
#include <cstdio>
#include <type_traits>

namespace metrics {

Histogram::Histogram(const std::vector<double>& bounds) : bounds_(bounds), counts_(bounds.size() + 1) {}

void Histogram::Observe(double v) {
  size_t i = 0;
  while (i < bounds_.size() && v > bounds_[i]) ++i;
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

std::string EscapeLabel(const std::string& v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string FormatValue(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  char buf[32];
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  } else {
    std::snprintf(buf, sizeof buf, "%.9g", v);
  }
  return buf;
}

namespace {

// Help text escapes only the backslash and the line break.
std::string EscapeHelp(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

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
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
    s += i == 0 ? "{" : ",";
    s += names[i] + "=\"" + EscapeLabel(values[i]) + "\"";
  }
  return s;
}

void Line(std::string& out, const std::string& name, const std::string& labels, const std::string& value) {
  out += name;
  if (!labels.empty()) out += labels + "}";
  out += ' ';
  out += value;
  out += '\n';
}

}  // namespace

FamilyBase::FamilyBase(std::string name, std::string help, std::vector<std::string> labels, Kind kind)
    : name_(std::move(name)), help_(std::move(help)), labels_(std::move(labels)), kind_(kind) {
  DefaultRegistry().Add(this);
}

void FamilyBase::Render(std::string& out) const {
  out += "# HELP " + name_ + " " + EscapeHelp(help_) + "\n";
  out += "# TYPE " + name_ + " " + KindText(kind_) + "\n";
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto& [values, child] : children_) renderChild(out, LabelText(labels_, values), child);
}

template <class M>
Family<M>::Family(std::string name, std::string help, std::vector<std::string> labels, std::vector<double> bounds)
    : FamilyBase(std::move(name), std::move(help), std::move(labels),
                 std::is_same_v<M, Counter> ? Kind::Counter
                 : std::is_same_v<M, Gauge> ? Kind::Gauge
                                            : Kind::Histogram),
      bounds_(std::move(bounds)) {}

template <class M>
M& Family<M>::With(const std::vector<std::string>& values) {
  std::lock_guard<std::mutex> lk(mu_);
  if (auto it = children_.find(values); it != children_.end()) return *static_cast<M*>(const_cast<void*>(it->second));
  if constexpr (std::is_same_v<M, Histogram>) {
    store_.emplace_back(bounds_);
  } else {
    store_.emplace_back();
  }
  children_.emplace(values, &store_.back());
  return store_.back();
}

template <class M>
void Family<M>::renderChild(std::string& out, const std::string& labels, const void* child) const {
  const M& m = *static_cast<const M*>(child);
  if constexpr (std::is_same_v<M, Histogram>) {
    const auto counts = m.Counts();
    std::uint64_t cumulative = 0;
    const std::string open = labels.empty() ? "{" : labels + ",";
    for (size_t i = 0; i < counts.size(); ++i) {
      cumulative += counts[i];
      const std::string le = i < m.Bounds().size() ? FormatValue(m.Bounds()[i]) : "+Inf";
      Line(out, name_ + "_bucket", open + "le=\"" + le + "\"", std::to_string(cumulative));
    }
    Line(out, name_ + "_sum", labels, FormatValue(m.Sum()));
    // The count is the +Inf bucket, read once, so the two never disagree within one scrape.
    Line(out, name_ + "_count", labels, std::to_string(cumulative));
  } else {
    Line(out, name_, labels, FormatValue(static_cast<double>(m.Value())));
  }
}

template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

void Registry::Add(const FamilyBase* f) {
  std::lock_guard<std::mutex> lk(mu_);
  families_.push_back(f);
}

std::string Registry::Render() const {
  std::string out;
  out.reserve(16 << 10);
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (const FamilyBase* f : families_) f->Render(out);
  }
  RenderProcess(out);
  return out;
}

Registry& DefaultRegistry() {
  static Registry r;
  return r;
}

}  // namespace metrics
