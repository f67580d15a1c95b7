/*
 * Keeps the tracking record of the vehicle being served and reports its milestones. StartCycle, or
 * a late first milestone, makes the code; ReachMilestone updates order and description, and
 * SendTracking hands copies to a background task. StartCycle, ReachMilestone and Reset take the
 * mutex themselves, while the helpers they call rely on it being held.
 */
#include "config/tracking.h"

#include <random>

#include "base/gofmt.h"
#include "config/config.h"
#include "logger/task.h"

namespace config {

// 93784 seconds give "1 hari 2 jam 3 menit": 1 day, 2 hours and 3 minutes, with the last 4 seconds
// dropped.
std::string DurationText(long long d) {
  long long days = d / 86400;
  long long hours = (d - days * 86400) / 3600;
  long long minutes = (d % 3600) / 60;
  if (days > 0) return base::Sprintf("%d hari %d jam %d menit", days, hours, minutes);
  if (hours > 0) return base::Sprintf("%d jam %d menit", hours, minutes);
  return base::Sprintf("%d menit", minutes);
}

std::string MakeTrackingCode(const std::string& locationId, const std::string& gateId, unsigned long long seed) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::mt19937_64 gen(seed);
  // Both bounds are included: 0 to 61 covers the 62 characters and stops before the terminating
  // zero.
  std::uniform_int_distribution<int> pick(0, 61);
  std::string code = locationId + gateId;
  for (int i = 0; i < 20; ++i) code += kAlphabet[pick(gen)];
  return code;
}

void LifeCycleTracking::Reset() {
  std::lock_guard<std::mutex> lk(mu_);
  TimeIn = {};
  TimeOut = {};
  TrackingCode.clear();
  Order = 0;
  OrderBool.fill(false);
  Description.clear();
}

void LifeCycleTracking::SetGateId(const std::string& id) {
  std::lock_guard<std::mutex> lk(mu_);
  GateId = id;
}

void LifeCycleTracking::SetLocationId(const std::string& id) {
  std::lock_guard<std::mutex> lk(mu_);
  LocationId = id;
}

void LifeCycleTracking::OnSetSenderHandler(TrackingSender sender) {
  std::lock_guard<std::mutex> lk(mu_);
  senderHandler = std::move(sender);
}

void LifeCycleTracking::OnSetCodeHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard<std::mutex> lk(mu_);
  codeHandler = std::move(handler);
}

void LifeCycleTracking::SetOrder(int order) {
  Order = order;
  // Order 3 marks OrderBool[2]; an order outside 1 to 5 is still stored but marks nothing.
  if (order >= 1 && order <= 5) OrderBool[order - 1] = true;
}

bool LifeCycleTracking::IsAnomaly() const {
  for (bool b : OrderBool)
    if (!b) return true;
  return false;
}

std::string LifeCycleTracking::GetDuration() const {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  // Whole seconds of each end; fractions are dropped before the difference.
  auto floorSecs = [](base::SystemTime t) { return std::chrono::floor<seconds>(t.time_since_epoch()).count(); };
  return DurationText(static_cast<long long>(floorSecs(TimeOut) - floorSecs(TimeIn)));
}

void LifeCycleTracking::SendTracking() {
  if (!senderHandler) {
    ConfigLog().Warn("Tracking Handler is Nil");
    return;
  }
  // The values are copied here under the caller's lock, so a later Reset or the next vehicle
  // cannot change a report on its way.
  sends_.Spawn("tracking-send", [send = senderHandler, id = TrackingId, gate = GateId, code = TrackingCode,
                                 order = std::to_string(Order), desc = Description] {
    // A failed report is lost; the sender logs it.
    (void)send(id, gate, code, order, desc);
  });
}

std::string LifeCycleTracking::StartCycle() {
  std::lock_guard<std::mutex> lk(mu_);
  return GenerateTrackingCode();
}

std::string LifeCycleTracking::GenerateTrackingCode() {
  auto now = std::chrono::system_clock::now();
  TimeIn = now;
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  TrackingCode = MakeTrackingCode(LocationId, GateId, static_cast<unsigned long long>(nanos));
  // Runs with mu_ held, so the handler must not call back into a method that locks.
  if (codeHandler) codeHandler(TrackingCode);
  return TrackingCode;
}

void LifeCycleTracking::ReachMilestone(int order, std::optional<std::string> description) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (order >= TRACKING_STEP_3 && Order == 0) GenerateTrackingCode();
    SetOrder(order);
    if (order == TRACKING_STEP_1) {
      if (description) Description = *description;
    } else if (order == TRACKING_STEP_5) {
      TimeOut = std::chrono::system_clock::now();
      // SetOrder has already marked step 5 and TimeOut is set, so a cycle that skipped, say, step
      // 2 reads as an anomaly here.
      Description = base::Sprintf("duration: %s, anomaly: %v", GetDuration(), IsAnomaly());
    } else {
      Description.clear();
    }
    SendTracking();
  }
  // Reset locks mu_ itself, so it has to wait until the block above has released it.
  if (order == TRACKING_STEP_5) Reset();
}

}  // namespace config
