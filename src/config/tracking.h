// Life-cycle tracking of the vehicle being served: one tracking code per cycle and the five
// milestones reported under it. The reporting operation is installed by the start-up, so this
// record does not depend on the cloud client.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/timetext.h"
#include "logger/task.h"

namespace config {

inline constexpr int TRACKING_STEP_1 = 1;  // plate check recognised the plate
inline constexpr int TRACKING_STEP_2 = 2;  // transaction succeeded, barrier told to open
inline constexpr int TRACKING_STEP_3 = 3;  // barrier reached the upper limit
inline constexpr int TRACKING_STEP_4 = 4;  // vehicle reached loop 2
inline constexpr int TRACKING_STEP_5 = 5;  // vehicle left loop 2

// (tracking id, gate id, tracking code, order, description) -> error
using TrackingSender = std::function<base::Error(const std::string&, const std::string&, const std::string&,
                                                 const std::string&, const std::string&)>;

// Days, hours and minutes of a cycle in Indonesian: "%d hari %d jam %d menit", "%d jam %d menit"
// or "%d menit".
std::string DurationText(long long seconds);

// Location id + gate id + 20 characters drawn from [a-zA-Z0-9] by a generator seeded with seed.
std::string MakeTrackingCode(const std::string& locationId, const std::string& gateId, unsigned long long seed);

class LifeCycleTracking {
 public:
  void Lock() { mu_.lock(); }
  bool TryLock() { return mu_.try_lock(); }
  void Unlock() { mu_.unlock(); }

  // These lock by themselves.
  void Reset();
  void SetGateId(const std::string& id);
  void SetLocationId(const std::string& id);
  void OnSetSenderHandler(TrackingSender sender);
  // Told every new tracking code (the cloud client attaches it to the cycle's requests).
  void OnSetCodeHandler(std::function<void(const std::string&)> handler);
  // GenerateTrackingCode under the lock: a vehicle cycle starts.
  std::string StartCycle();

  // The caller holds the lock for these.
  int GetOrder() const { return Order; }
  void SetOrder(int order);
  bool IsAnomaly() const;
  std::string GetDuration() const;
  // Reports the current state on a background task; the result is not awaited.
  void SendTracking();
  // TimeIn = now and a fresh code, also handed to the code handler; returns the code.
  std::string GenerateTrackingCode();

  // A whole milestone under the lock: a fresh code first for milestones 3 to 5 when none was
  // made, the order, the description (milestone 1 keeps the current one unless given, 2 to 4
  // send it empty, 5 sends the duration and anomaly verdict), the report, and after milestone 5
  // the reset for the next vehicle.
  void ReachMilestone(int order, std::optional<std::string> description = std::nullopt);

  base::SystemTime TimeIn{};
  base::SystemTime TimeOut{};
  std::string TrackingId;
  std::string TrackingCode;
  int Order = 0;
  std::array<bool, 5> OrderBool{};
  std::string Description;
  std::string GateId;
  std::string LocationId;

 private:
  std::mutex mu_;
  TrackingSender senderHandler;
  std::function<void(const std::string&)> codeHandler;
  logger::TaskGroup sends_;  // reports on their way; joined when the tracking ends
};

}  // namespace config
