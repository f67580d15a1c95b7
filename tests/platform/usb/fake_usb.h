// An in-memory USB bus for the ticket and scanner logic: records what is opened and written, and
// hands out queued reports.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/usb.h"

namespace fakeusb {

// Shared by the bus and its devices through a shared_ptr, so a test can still inspect the record
// after a device is closed. The mutex guards the fields, and cv wakes waiting reads.
struct State {
  std::mutex mu;
  std::condition_variable cv;
  bool present = true;
  // Left empty, these mean success; a test sets one to make that step fail.
  base::Error openErr, claimErr, endpointErr, writeErr;
  std::vector<std::string> calls;  // "open 0483:5840", "claim 1 0 0", "endpoint 1 out", "write 12", "close"
  std::vector<std::vector<std::uint8_t>> writes;
  std::deque<std::array<std::uint8_t, 8>> reports;
  bool unplugged = false;  // reads of open devices fail from now on
  int reads = 0;           // Read calls, including those still waiting
  int openDevices = 0;
  std::function<void()> onWrite;  // runs before a write is recorded, outside the lock
};

class Device final : public platform::UsbDevice {
 public:
  explicit Device(std::shared_ptr<State> s) : s_(std::move(s)) {}
  // Balances the increment in Bus::Open, so openDevices returns to zero once each opened device is
  // destroyed.
  ~Device() override {
    std::lock_guard<std::mutex> lk(s_->mu);
    s_->calls.push_back("close");
    --s_->openDevices;
  }
  base::Error Claim(int cfg, int intf, int alt) override {
    std::lock_guard<std::mutex> lk(s_->mu);
    s_->calls.push_back("claim " + std::to_string(cfg) + " " + std::to_string(intf) + " " + std::to_string(alt));
    return s_->claimErr;
  }
  base::Error OpenEndpoint(int ep, bool in) override {
    std::lock_guard<std::mutex> lk(s_->mu);
    s_->calls.push_back("endpoint " + std::to_string(ep) + (in ? " in" : " out"));
    return s_->endpointErr;
  }
  base::Error Write(int, std::span<const std::uint8_t> data, int) override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lk(s_->mu);
      // The hook is copied under the lock and called after it is released, so it may itself call
      // Push or Unplug, which take the same non-recursive mutex.
      hook = s_->onWrite;
    }
    if (hook) hook();
    std::lock_guard<std::mutex> lk(s_->mu);
    s_->calls.push_back("write " + std::to_string(data.size()));
    // A failing write still shows up in calls, but its data never reaches writes.
    if (s_->writeErr) return s_->writeErr;
    s_->writes.emplace_back(data.begin(), data.end());
    return {};
  }
  void Interrupt() override {
    std::lock_guard<std::mutex> lk(s_->mu);
    // The flag is never cleared, so later reads on this device return at once as timed out. The
    // condition variable is shared, hence notify_all: a single wake-up could go to another
    // device's read.
    interrupted_ = true;
    s_->cv.notify_all();
  }
  platform::UsbRead Read(int, std::span<std::uint8_t> buf, int timeoutMs) override {
    std::unique_lock<std::mutex> lk(s_->mu);
    ++s_->reads;
    auto ready = [&] { return interrupted_ || s_->unplugged || !s_->reports.empty(); };
    // A timeout of zero or less waits without limit, until a report, an interrupt or an unplug.
    if (timeoutMs > 0) {
      s_->cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), ready);
    } else {
      s_->cv.wait(lk, ready);
    }
    platform::UsbRead r;
    // The order sets the priority: an interrupt hides an unplug, and an unplug hides reports that
    // are still queued.
    if (interrupted_) {
      r.timedOut = true;
    } else if (s_->unplugged) {
      r.err = base::Error("libusb: No such device (it may have been disconnected) [code -4]");
    } else if (s_->reports.empty()) {
      r.timedOut = true;
    } else {
      auto rep = s_->reports.front();
      s_->reports.pop_front();
      // A short buffer truncates: with 4 bytes of room the first 4 of 8 are copied and the rest
      // are lost, because the report has already left the queue.
      r.n = static_cast<int>(std::min(buf.size(), rep.size()));
      std::copy_n(rep.begin(), r.n, buf.begin());
    }
    return r;
  }

 private:
  std::shared_ptr<State> s_;
  bool interrupted_ = false;  // guarded by s_->mu
};

class Bus final : public platform::UsbBus {
 public:
  std::shared_ptr<State> s = std::make_shared<State>();

  base::Result<std::unique_ptr<platform::UsbDevice>> Open(std::uint16_t vid, std::uint16_t pid) override {
    base::Result<std::unique_ptr<platform::UsbDevice>> res;
    std::lock_guard<std::mutex> lk(s->mu);
    char ids[16];
    // Padding keeps ids at four digits, so 0x483 is recorded as 0483; nine characters and the
    // terminator fit in 16.
    std::snprintf(ids, sizeof ids, "%04x:%04x", vid, pid);
    s->calls.push_back(std::string("open ") + ids);
    // A preset error wins over absence, and neither failure counts as an open device.
    if (s->openErr) {
      res.err = s->openErr;
    } else if (!s->present) {
      res.err = platform::UsbNotFound(vid, pid);
    } else {
      ++s->openDevices;
      res.value = std::make_unique<Device>(s);
    }
    return res;
  }

  base::Error Find(std::uint16_t vid, std::uint16_t pid) override {
    std::lock_guard<std::mutex> lk(s->mu);
    return s->present ? base::Error() : platform::UsbNotFound(vid, pid);
  }

  void Push(std::array<std::uint8_t, 8> rep) {
    std::lock_guard<std::mutex> lk(s->mu);
    s->reports.push_back(rep);
    s->cv.notify_all();
  }
  void Unplug() {
    std::lock_guard<std::mutex> lk(s->mu);
    // Two flags are needed: unplugged fails reads on devices already open, while present makes the
    // next Open report not found.
    s->unplugged = true;
    s->present = false;
    s->cv.notify_all();
  }
};

}  // namespace fakeusb
