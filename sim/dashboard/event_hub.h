// The dashboard's event stream: every event published once, fanned out to each connected page
// through a bounded queue of its own. A page that does not keep up is dropped instead of holding
// the site back; it reconnects and starts again from a fresh snapshot.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace sim::dashboard {

class EventHub;

// One connected page. Its queue is filled by EventHub::Publish and emptied by the connection.
class Subscriber {
 public:
  enum class Next { Events, Timeout, Closed };
  // Waits at most limit for queued events and moves them all into out, already framed for the
  // stream. Closed once the hub dropped or closed this subscriber.
  Next Take(std::string& out, std::chrono::milliseconds limit);
  void Close();
  bool Dropped() const;

 private:
  friend class EventHub;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool closed_ = false;
  bool dropped_ = false;
};

class EventHub {
 public:
  // How many keyless events of one kind the snapshot keeps, by "type"; a kind not named keeps
  // historyLimit.
  using Bounds = std::map<std::string, size_t>;
  static Bounds DefaultBounds();

  // queueLimit: events a subscriber may have waiting before it is dropped; historyLimit: events
  // without a key kept for the snapshot a new subscriber starts with, per kind of event (its
  // "type", its "gate" and its "history" member when it has one), unless bounds names the type.
  explicit EventHub(size_t queueLimit = 2048, size_t historyLimit = 200, Bounds bounds = DefaultBounds());

  // Publishes an event (a JSON object). An event with a "key" member is a state: the snapshot
  // keeps only the latest one per key. Any other event goes into the history of its kind, whose
  // bound is its own: a flood of one kind (the periodic requests, the dashboard's own questions
  // in the log) never evicts another. Never blocks on a subscriber.
  void Publish(nlohmann::json event);
  // A new subscriber whose queue starts with the snapshot: the latest state of every key and the
  // kept keyless events of every kind, in the order they were published.
  std::shared_ptr<Subscriber> Subscribe();
  // Ends every subscriber; later subscribers start closed.
  void Close();

  size_t Subscribers() const;
  std::uint64_t DroppedCount() const;
  std::uint64_t Published() const;

  // One event framed for a text/event-stream: "id: N", "data: <json>", a blank line.
  static std::string Frame(std::uint64_t id, const nlohmann::json& event);

 private:
  const size_t queueLimit_;
  const size_t historyLimit_;
  const Bounds bounds_;
  mutable std::mutex mu_;  // guards everything below; taken before a subscriber's own
  std::uint64_t seq_ = 0;
  std::uint64_t dropped_ = 0;
  bool closed_ = false;
  std::map<std::string, std::pair<std::uint64_t, std::string>> states_;
  std::map<std::string, std::deque<std::pair<std::uint64_t, std::string>>> history_;  // by kind
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
};

}  // namespace sim::dashboard
