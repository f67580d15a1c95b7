/*
 * Builds and runs a group of gates in a fixed order: Prepare, Launch, then WaitReady. After that
 * Supervise, called repeatedly, carries each gate from a noticed exit through a pause to a new
 * launch without blocking. Each gate's busy mutex keeps supervision, power cuts and stops apart
 * from whoever is driving that gate.
 */
#include "sim/site/fleet.h"

#include <algorithm>
#include <filesystem>
#include <thread>

namespace sim {

using namespace std::chrono_literals;

namespace {

// The service manager starts a controller again 5 s after it exits (packaging/manless.service).
constexpr auto kRestartPause = 5s;

// Turns a zero-based index into a one-based number of at least two digits: 0 gives "01", 9 gives
// "10".
std::string Number(size_t i) {
  const std::string n = std::to_string(i + 1);
  return n.size() < 2 ? "0" + n : n;
}

}  // namespace

Fleet::Fleet(FleetOptions options) : opt_(std::move(options)) {}

Fleet::~Fleet() {
  Stop();
}

base::Error Fleet::Prepare() {
  if (opt_.gates < 1) return base::Error("a fleet needs at least one gate");
  if (backOffice_.Start() < 0) return base::Error("the fake back office cannot listen");
  backOffice_.SetGateList(nlohmann::json::array());
  for (int i = 0; i < opt_.gates; ++i) {
    auto g = std::make_unique<Gate>();
    g->name = "g" + Number(i);
    g->port = backOffice_.Listen();
    if (g->port < 0) return base::Error("the fake back office cannot open a port for " + g->name);
    SiteOptions o;
    o.dir = opt_.dir + "/" + g->name;
    o.manless = opt_.manless;
    o.gateId = "GATE-" + Number(i);
    o.gateType = i % 2 == 0 ? "in" : "out";
    o.media = opt_.media;
    o.sharedBackOffice = &backOffice_;
    o.backOfficePort = g->port;
    o.armTravel = opt_.armTravel;
    o.armFollowsRelays = opt_.armFollowsRelays;
    o.properties = opt_.properties;
    o.requestTimeout = opt_.requestTimeout;
    if (opt_.ownCopies) {
      std::error_code ec;
      std::filesystem::create_directories(o.dir, ec);
      std::filesystem::copy_file(opt_.manless, o.dir + "/manless", std::filesystem::copy_options::overwrite_existing,
                                 ec);
      // Both calls above share this error code. A folder that could not be made shows up here as a
      // failed copy.
      if (ec) return base::Error(g->name + ": cannot copy the controller: " + ec.message());
      o.manless = o.dir + "/manless";
    }
    g->site = std::make_unique<Site>(o);
    if (auto err = g->site->Prepare()) return base::Error(g->name + ": " + err.Text());
    // A gate joins the list only once prepared, so the other methods never meet one without a
    // site.
    gates_.push_back(std::move(g));
  }
  return {};
}

base::Error Fleet::Launch() {
  for (auto& g : gates_)
    if (auto err = g->site->Launch()) return base::Error(g->name + ": " + err.Text());
  return {};
}

base::Error Fleet::WaitReady(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // All gates share one deadline: with a limit of 40 s, a first gate that takes 15 s leaves 25 s
  // for the rest. The floor of 1 ms keeps the wait positive once time is up.
  const auto left = [&] {
    return std::max(1ms, std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
  };
  for (auto& g : gates_) {
    // A gate whose start-up found the back office too busy exits and is started again, as its
    // service would be, until it comes up or the time is over.
    while (!g->site->WaitInputsTaken(left())) {
      // The first Supervise call books the restart and a later one performs it, hence the repeated
      // calls. They also restart other gates that ended meanwhile.
      while (!g->site->Running() && std::chrono::steady_clock::now() < end) {
        Supervise();
        std::this_thread::sleep_for(100ms);
      }
      if (std::chrono::steady_clock::now() >= end)
        return base::Error(g->name + " did not come up; see " + g->site->Dir() + "/manless.out");
    }
  }
  for (auto& g : gates_)
    if (auto err = g->site->SettleBarrier()) return base::Error(g->name + ": " + err.Text());
  return {};
}

std::vector<std::string> Fleet::Supervise() {
  std::vector<std::string> said;
  const auto now = std::chrono::steady_clock::now();
  for (auto& g : gates_) {
    // Only tries the lock, so one driven gate cannot hold up the supervision of the others; a
    // later call looks at it again.
    std::unique_lock<std::mutex> lk(g->busy, std::try_to_lock);
    if (!lk.owns_lock()) continue;
    if (g->restartAt) {
      if (now < *g->restartAt) continue;
      g->restartAt.reset();
      if (auto err = g->site->Launch()) {
        said.push_back(g->name + ": restart failed: " + err.Text());
        // A failed launch is booked again after another full pause, and does not count as a
        // restart.
        g->restartAt = now + kRestartPause;
        continue;
      }
      ++g->restarts;
      said.push_back(g->name + ": manless restarted (pid " + std::to_string(g->site->Pid()) + ")");
      continue;
    }
    if (g->site->Running()) continue;
    // No restart is booked yet, so this is a newly seen exit: Stop supplies the status to report,
    // and the launch is left to a later call.
    const int status = g->site->Stop();
    said.push_back(g->name + ": manless ended with status " + std::to_string(status) + "; restarting");
    g->restartAt = now + kRestartPause;
  }
  return said;
}

// Waits for each gate's driver to let go before killing its controller. It books no restart
// itself; the next Supervise call finds the exit and does so.
void Fleet::PowerCut() {
  for (auto& g : gates_) {
    std::lock_guard<std::mutex> lk(g->busy);
    g->site->Kill();
  }
}

void Fleet::Stop() {
  // Side by side: a controller may take its whole grace period to end, and a fleet has many.
  std::vector<std::thread> stops;
  // Capturing g by reference is sound because the list stays unchanged until every thread is
  // joined. Supervise must not be called after this, as it would take the stopped controllers for
  // ended ones and start them again.
  for (auto& g : gates_)
    stops.emplace_back([&g] {
      std::lock_guard<std::mutex> lk(g->busy);
      g->site->Stop();
    });
  for (auto& t : stops) t.join();
}

int Fleet::GateOf(const Request& r) const {
  for (size_t i = 0; i < gates_.size(); ++i)
    if (gates_[i]->port == r.port) return static_cast<int>(i);
  return -1;
}

// The entries point into this fleet's gates, so they must not outlive it. Sharing the busy mutex
// is what makes Supervise skip a gate while a vehicle is being driven through it.
std::vector<DrivenGate> Fleet::Driven() {
  std::vector<DrivenGate> d;
  for (auto& g : gates_) d.push_back({g->name, g->site.get(), &g->busy, &g->restarts});
  return d;
}

}  // namespace sim
