/*
 * Numbers, frames and fans out events, and remembers enough of them to bring a new subscriber up
 * to date. Publish frames an event once, stores the frame as the latest state of its key or in a
 * bounded history, then appends it to each open queue. Subscribe builds its snapshot from those
 * two stores and registers the queue under the same hub lock, so no event is missed or repeated
 * between snapshot and live stream. Where both locks are needed, the hub's is taken before the
 * subscriber's; Take and Close on a subscriber use only its own.
 */
#include "sim/dashboard/event_hub.h"

#include <algorithm>

namespace sim::dashboard {

Subscriber::Next Subscriber::Take(std::string& out, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lk(mu_);
  // The predicate also returns at once for events queued before the wait began, and absorbs
  // spurious wakeups.
  cv_.wait_for(lk, limit, [&] { return closed_ || !queue_.empty(); });
  // Closing wins over queued events: whatever still waits is not delivered.
  if (closed_) return Next::Closed;
  if (queue_.empty()) return Next::Timeout;
  for (auto& e : queue_) out += e;
  queue_.clear();
  return Next::Events;
}

void Subscriber::Close() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool Subscriber::Dropped() const {
  std::lock_guard<std::mutex> lk(mu_);
  return dropped_;
}

EventHub::Bounds EventHub::DefaultBounds() {
  // Per gate (and per "history" member) each: what a person scrolls back through after a reload.
  return {{"log", 2000}, {"screen", 100}, {"ticket", 20},  {"prompt", 100},     {"sound", 100},       {"request", 300},
          {"help", 100}, {"alert", 100},  {"action", 100}, {"supervision", 50}, {"screen_shown", 100}};
}

EventHub::EventHub(size_t queueLimit, size_t historyLimit, Bounds bounds)
    : queueLimit_(queueLimit), historyLimit_(historyLimit), bounds_(std::move(bounds)) {}

std::string EventHub::Frame(std::uint64_t id, const nlohmann::json& event) {
  // Text from the site (log lines, tickets) may hold bytes that are not UTF-8: replaced, never
  // thrown. A dump on one line cannot end the frame early.
  return "id: " + std::to_string(id) +
         "\ndata: " + event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n\n";
}

void EventHub::Publish(nlohmann::json event) {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) return;
  // Taken under the lock, so ids start at 1 and follow the publishing order; Subscribe sorts by
  // them.
  const std::uint64_t id = ++seq_;
  std::string frame = Frame(id, event);
  if (event.is_object() && event.contains("key") && event["key"].is_string()) {
    states_[event["key"].get<std::string>()] = {id, frame};
  } else {
    auto text = [&](const char* member) {
      return event.is_object() && event.contains(member) && event[member].is_string() ? event[member].get<std::string>()
                                                                                      : std::string();
    };
    const std::string type = text("type");
    // A "log" event of gate "in" without a "history" member is kept under "log/in/"; a missing or
    // non-text member counts as empty.
    auto& kept = history_[type + "/" + text("gate") + "/" + text("history")];
    kept.emplace_back(id, frame);
    const auto bound = bounds_.find(type);
    // One frame goes in per call, so removing one is enough: the 21st "ticket" of a kind pushes
    // out the first under the default bounds.
    if (kept.size() > (bound == bounds_.end() ? historyLimit_ : bound->second)) kept.pop_front();
  }
  for (auto& s : subscribers_) {
    bool drop = false;
    {
      std::lock_guard<std::mutex> slk(s->mu_);
      if (s->closed_) continue;
      if (s->queue_.size() >= queueLimit_) {
        s->closed_ = s->dropped_ = drop = true;
        s->queue_.clear();
      } else {
        s->queue_.push_back(frame);
      }
    }
    s->cv_.notify_all();
    if (drop) ++dropped_;
  }
  // Also clears out subscribers whose connection closed them; a connection still holding its
  // pointer keeps the object alive.
  std::erase_if(subscribers_, [](const std::shared_ptr<Subscriber>& s) {
    std::lock_guard<std::mutex> slk(s->mu_);
    return s->closed_;
  });
}

std::shared_ptr<Subscriber> EventHub::Subscribe() {
  auto s = std::make_shared<Subscriber>();
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) {
    // No lock on s is needed here or below: no other thread can reach it until it is in
    // subscribers_ and mu_ is released.
    s->closed_ = true;
    return s;
  }
  std::vector<std::pair<std::uint64_t, const std::string*>> snap;
  for (const auto& [k, v] : states_) snap.emplace_back(v.first, &v.second);
  for (const auto& [kind, kept] : history_)
    for (const auto& h : kept) snap.emplace_back(h.first, &h.second);
  // Both maps iterate by key, not by time, so the ids restore the publishing order. The frame
  // pointers stay valid because mu_ is held throughout.
  std::sort(snap.begin(), snap.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The snapshot goes in as one piece, so it never counts against the queue limit by itself.
  std::string first;
  for (const auto& [id, frame] : snap) first += *frame;
  if (!first.empty()) s->queue_.push_back(std::move(first));
  subscribers_.push_back(s);
  return s;
}

void EventHub::Close() {
  std::vector<std::shared_ptr<Subscriber>> all;
  {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    // Taking the list out lets the subscribers be closed without holding the hub's lock.
    all.swap(subscribers_);
  }
  for (auto& s : all) s->Close();
}

size_t EventHub::Subscribers() const {
  std::lock_guard<std::mutex> lk(mu_);
  // A subscriber closed by its connection stays listed until the next Publish, so it is filtered
  // out here.
  return static_cast<size_t>(std::count_if(subscribers_.begin(), subscribers_.end(), [](const auto& s) {
    std::lock_guard<std::mutex> slk(s->mu_);
    return !s->closed_;
  }));
}

std::uint64_t EventHub::DroppedCount() const {
  std::lock_guard<std::mutex> lk(mu_);
  return dropped_;
}

std::uint64_t EventHub::Published() const {
  std::lock_guard<std::mutex> lk(mu_);
  return seq_;
}

}  // namespace sim::dashboard
