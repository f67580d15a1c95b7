// Counters, gauges and histograms that a Prometheus scrapes from /metrics. Updating one is a few
// relaxed atomic operations and takes no lock, so the barrier and input paths can count freely.
// A labelled child is created once under its family's lock; callers on hot paths keep the
// reference, which stays valid for the life of the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace metrics {

class Counter {
 public:
  void Inc(std::uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> v_{0};
};

class Gauge {
 public:
  void Set(double v) { v_.store(v, std::memory_order_relaxed); }
  void Add(double d) { v_.fetch_add(d, std::memory_order_relaxed); }
  double Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

// How long something has been going on now, read at each scrape as seconds (0 while it is not):
// a barrier standing open or a vehicle waiting shows while it lasts, not only once it has ended.
class Stopwatch {
 public:
  // Starts unless it is running already: the earlier start stands.
  void Start() {
    std::int64_t idle = 0;
    since_.compare_exchange_strong(idle, Now(), std::memory_order_relaxed);
  }
  void Restart() { since_.store(Now(), std::memory_order_relaxed); }
  void Stop() { since_.store(0, std::memory_order_relaxed); }
  bool Running() const { return since_.load(std::memory_order_relaxed) != 0; }
  double Value() const;

 private:
  static std::int64_t Now();  // steady clock in nanoseconds, never 0
  std::atomic<std::int64_t> since_{0};
};

// Cumulative buckets with upper bounds in base units (seconds), plus the sum and the count.
class Histogram {
 public:
  explicit Histogram(const std::vector<double>& bounds);
  void Observe(double v);
  const std::vector<double>& Bounds() const { return bounds_; }
  // Observations at or below each bound (not cumulative), then those above the last one.
  std::vector<std::uint64_t> Counts() const;
  double Sum() const { return sum_.load(std::memory_order_relaxed); }
  std::uint64_t Count() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::vector<double> bounds_;
  std::deque<std::atomic<std::uint64_t>> counts_;  // bounds_.size() + 1
  std::atomic<double> sum_{0};
  std::atomic<std::uint64_t> count_{0};
};

enum class Kind { Counter, Gauge, Histogram };

class FamilyBase {
 public:
  FamilyBase(std::string name, std::string help, std::vector<std::string> labels, Kind kind);
  virtual ~FamilyBase();
  FamilyBase(const FamilyBase&) = delete;
  FamilyBase& operator=(const FamilyBase&) = delete;
  const std::string& Name() const { return name_; }
  // Appends this family in the text exposition format (version 0.0.4).
  void Render(std::string& out) const;

 protected:
  // A child and the text of its labels, built once when it is created: a scrape only appends.
  struct Child {
    const void* metric = nullptr;
    std::string labels;               // `{a="x",b="y"` without the closing brace, or empty
    std::vector<std::string> prefix;  // the sample names with labels, up to the value
  };
  virtual void renderChild(std::string& out, const Child& child) const = 0;
  Child makeChild(const std::vector<std::string>& values, const void* metric, const std::vector<double>& bounds) const;
  // Children by their label values, in the order of the family's label names.
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, Child> children_;
  std::string name_, help_;
  std::vector<std::string> labels_;
  Kind kind_;
};

// A metric with labels. With(values) returns the child for those values (in the order of the
// label names), created on first use.
template <class M>
class Family : public FamilyBase {
 public:
  Family(std::string name, std::string help, std::vector<std::string> labels, std::vector<double> bounds = {});
  M& With(const std::vector<std::string>& values);
  // The unlabelled metric of a family without labels.
  M& Get() { return With({}); }

 private:
  void renderChild(std::string& out, const Child& child) const override;
  std::deque<M> store_;  // stable addresses, guarded by mu_ when growing
  std::vector<double> bounds_;
};

// Every family of the process, in the order they were registered.
class Registry {
 public:
  void Add(const FamilyBase* f);
  void Remove(const FamilyBase* f);
  // A figure read from the system at each scrape (free disk, a file's rows): `refresh` sets its
  // gauges just before the families are written. One per name; a second replaces the first, so a
  // component made again does not add another.
  void OnScrape(const std::string& name, std::function<void()> refresh);
  // The whole exposition: every family, then the process's own figures.
  std::string Render() const;

 private:
  mutable std::mutex mu_;
  std::vector<const FamilyBase*> families_;
  mutable std::mutex refreshMu_;  // taken before mu_, never inside it
  std::map<std::string, std::function<void()>> refresh_;
};

Registry& DefaultRegistry();

// A label value or help text escaped for the exposition format.
std::string EscapeLabel(const std::string& v);
// A number as the exposition format writes it ("+Inf", integers without a fraction).
std::string FormatValue(double v);
void AppendValue(std::string& out, double v);
void AppendValue(std::string& out, std::uint64_t v);

// The process's own figures (start time, resident memory, CPU seconds, threads, descriptors), in
// the names every monitoring stack knows.
void RenderProcess(std::string& out);

// The content type of the text exposition format.
inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace metrics
