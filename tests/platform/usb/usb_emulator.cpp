/*
 * Emulates USB devices underneath libusb by answering the usbfs ioctls that umockdev intercepts.
 * Adding a device describes it to the testbed as sysfs data and routes ioctls on its node to that
 * device's handler. Submitted transfers are either finished at once or parked in a pending queue;
 * finished ones wait in a done queue until libusb reaps them. Test threads feed reports, hold
 * output or unplug while ioctls are being served, so one mutex per device guards the queues and
 * flags.
 */
#include "tests/platform/usb/usb_emulator.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace usbemu {

// One submitted transfer. It owns a reference to both the URB and its buffer, because they are
// used long after the submitting ioctl has returned. The pointer from u() is valid only while this
// object lives.
struct Urb {
  UMockdevIoctlData* data = nullptr;    // the usbdevfs_urb
  UMockdevIoctlData* buffer = nullptr;  // its transfer buffer
  ~Urb() {
    if (buffer) umockdev_ioctl_data_unref(buffer);
    if (data) umockdev_ioctl_data_unref(data);
  }
  usbdevfs_urb* u() { return reinterpret_cast<usbdevfs_urb*>(data->data); }
};

namespace {

std::vector<std::uint8_t> Join(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

// Ids go in low byte first, as USB requires: 0x0416 becomes 0x16, 0x04.
std::vector<std::uint8_t> DeviceDescriptor(std::uint16_t vid, std::uint16_t pid, std::uint8_t maxPacket) {
  return {0x12,
          0x01,
          0x00,
          0x02,
          0x00,
          0x00,
          0x00,
          maxPacket,
          static_cast<std::uint8_t>(vid & 0xff),
          static_cast<std::uint8_t>(vid >> 8),
          static_cast<std::uint8_t>(pid & 0xff),
          static_cast<std::uint8_t>(pid >> 8),
          0x00,
          0x01,
          0x01,
          0x02,
          0x00,
          0x01};
}

std::string Hex(const std::vector<std::uint8_t>& b) {
  std::string s;
  // Two digits and the terminator; 0x0a gives "0a", so each byte takes exactly two characters.
  char h[3];
  for (auto x : b) {
    std::snprintf(h, sizeof h, "%02x", x);
    s += h;
  }
  return s;
}

// Bridges the C signal to the device. The pointer is not owned, which is why the destructor
// detaches the handler before the device goes away.
gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  return static_cast<Device*>(self)->Handle(client) ? TRUE : FALSE;
}

}  // namespace

bool Available() {
  const char* p = std::getenv("LD_PRELOAD");
  // Looks only at the environment variable, so it is true whenever the library's name appears in
  // it.
  return p && std::strstr(p, "libumockdev-preload") != nullptr;
}

DeviceSpec Printer(std::uint16_t vid, std::uint16_t pid) {
  DeviceSpec s;
  // Bus name and device number differ from those of Scanner, so one of each can be plugged in
  // together. Two printers at once would collide on the same path and node.
  s.name = "1-1";
  s.devnum = 2;
  s.driver = "usblp";
  s.descriptors = Join({DeviceDescriptor(vid, pid, 64),
                        {0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0xc0, 0x32},  // configuration 1
                        {0x09, 0x04, 0x00, 0x00, 0x02, 0x07, 0x01, 0x02, 0x00},  // printer interface
                        {0x07, 0x05, 0x01, 0x02, 0x40, 0x00, 0x00},              // bulk OUT 1
                        {0x07, 0x05, 0x82, 0x02, 0x40, 0x00, 0x00}});            // bulk IN 2
  return s;
}

DeviceSpec Scanner(std::uint16_t vid, std::uint16_t pid) {
  DeviceSpec s;
  s.name = "1-2";
  s.devnum = 3;
  s.driver = "usbhid";
  s.descriptors = Join({DeviceDescriptor(vid, pid, 8),
                        {0x09, 0x02, 0x22, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32},  // configuration 1
                        {0x09, 0x04, 0x00, 0x00, 0x01, 0x03, 0x01, 0x01, 0x00},  // boot keyboard
                        {0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 0x3f, 0x00},  // HID
                        {0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0x0a}});            // interrupt IN 1
  return s;
}

Emulator& Emulator::Get() {
  // Deliberately a pointer that is not deleted, so the testbed stays usable until the process
  // ends, whatever order static objects are destroyed in.
  static Emulator* e = new Emulator();
  return *e;
}

Emulator::Emulator() : testbed_(umockdev_testbed_new()) {}

std::shared_ptr<Device> Emulator::Add(const DeviceSpec& spec) {
  auto* tb = static_cast<UMockdevTestbed*>(testbed_);
  std::shared_ptr<Device> d(new Device(spec));
  char node[64];
  std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", spec.devnum);
  d->devNode_ = node;
  d->sysPath_ = "/sys/devices/usb1/" + spec.name;
  d->testbed_ = tb;
  d->driverBound_ = !spec.driver.empty();
  // The umockdev description of the device. Skipping 5 characters drops "/dev/", so N: gets
  // bus/usb/001/002 for device number 2. The escaped \n puts a newline inside the attribute value,
  // as sysfs files have, and an activeConfig of 0 leaves the value blank.
  std::string desc = "P: /devices/usb1/" + spec.name + "\nN: " + std::string(node + 5) +
                     "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=" + node +
                     "\nA: busnum=1\\n\nA: devnum=" + std::to_string(spec.devnum) +
                     "\\n\nA: bConfigurationValue=" + (spec.activeConfig ? std::to_string(spec.activeConfig) : "") +
                     "\\n\nA: speed=12\\n\nH: descriptors=" + Hex(spec.descriptors) + "\n";
  GError* err = nullptr;
  if (!umockdev_testbed_add_from_string(tb, desc.c_str(), &err)) {
    std::string m = err ? err->message : "?";
    if (err) g_error_free(err);
    throw std::runtime_error("umockdev: cannot add device: " + m);
  }
  UMockdevIoctlBase* h = umockdev_ioctl_base_new();
  // Passes the raw pointer, so the signal connection does not keep the device alive; the caller's
  // shared_ptr does.
  g_signal_connect(h, "handle-ioctl", G_CALLBACK(OnIoctl), d.get());
  if (!umockdev_testbed_attach_ioctl(tb, node, h, &err)) {
    std::string m = err ? err->message : "?";
    if (err) g_error_free(err);
    throw std::runtime_error("umockdev: cannot attach ioctl handler: " + m);
  }
  d->handler_ = h;
  return d;
}

Device::~Device() {
  // Unplug comes first so the bus sees the removal, then the node is detached so no new ioctl is
  // routed here, and only then is the handler's reference dropped.
  Unplug();
  auto* tb = static_cast<UMockdevTestbed*>(testbed_);
  umockdev_testbed_detach_ioctl(tb, devNode_.c_str(), nullptr);
  g_object_unref(static_cast<UMockdevIoctlBase*>(handler_));
}

// Handle calls this exactly once on each path, after releasing the mutex; the client stays blocked
// in its ioctl until then.
void Device::Complete(void* client, long ret, int err) {
  umockdev_ioctl_client_complete(static_cast<UMockdevIoctlClient*>(client), ret, err);
}

// This and the following getters return copies taken under the lock, since ioctls may change the
// state at the same time.
std::vector<std::uint8_t> Device::Received() {
  std::lock_guard<std::mutex> lk(mu_);
  return received_;
}
int Device::OutUrbs() {
  std::lock_guard<std::mutex> lk(mu_);
  return outUrbs_;
}
std::vector<std::string> Device::Log() {
  std::lock_guard<std::mutex> lk(mu_);
  return log_;
}
bool Device::Claimed() {
  std::lock_guard<std::mutex> lk(mu_);
  return claimed_;
}
bool Device::DriverBound() {
  std::lock_guard<std::mutex> lk(mu_);
  return driverBound_;
}
void Device::PushReport(std::array<std::uint8_t, 8> rep) {
  std::lock_guard<std::mutex> lk(mu_);
  // Only queues the report. It reaches a waiting IN transfer at the next reap, when CompleteIns
  // pairs the two.
  reports_.push_back(rep);
}
void Device::HoldOut(bool hold) {
  std::lock_guard<std::mutex> lk(mu_);
  // Applies to transfers submitted from now on. Turning it off does not finish those already held;
  // they end by being discarded or by an unplug.
  holdOut_ = hold;
}

void Device::Unplug() {
  bool remove = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!unplugged_) {
      unplugged_ = true;
      // Pending transfers are finished with -ENODEV instead of dropped, so libusb can still reap
      // them and learn that the device has gone.
      for (auto* q : {&pendingIn_, &pendingOut_}) {
        for (auto& urb : *q) {
          urb->u()->status = -ENODEV;
          done_.push_back(urb);
        }
        q->clear();
      }
    }
    // Makes a second call harmless, such as the destructor's after a test has already unplugged
    // the device.
    remove = !removed_;
    removed_ = true;
  }
  // Runs outside the lock so that ioctls can still be answered meanwhile. The event is sent while
  // the sysfs entry still exists, then the entry is removed.
  if (remove) {
    auto* tb = static_cast<UMockdevTestbed*>(testbed_);
    umockdev_testbed_uevent(tb, sysPath_.c_str(), "remove");
    umockdev_testbed_remove_device(tb, sysPath_.c_str());
  }
}

// Moves IN transfers that have a report waiting to the reaped queue.
bool Device::CompleteIns() {
  bool any = false;
  // The caller holds the mutex. Transfers and reports are paired oldest first, one report to a
  // transfer, until either queue is empty.
  while (!pendingIn_.empty() && !reports_.empty()) {
    auto urb = pendingIn_.front();
    pendingIn_.pop_front();
    auto rep = reports_.front();
    reports_.pop_front();
    // A transfer shorter than the report gets only its beginning: a 4-byte buffer takes 4 of the 8
    // bytes and the rest is discarded.
    int n = std::min<int>(urb->u()->buffer_length, static_cast<int>(rep.size()));
    umockdev_ioctl_data_update(urb->buffer, 0, rep.data(), n);
    urb->u()->actual_length = n;
    urb->u()->status = 0;
    done_.push_back(urb);
    any = true;
  }
  return any;
}

// Serves one ioctl. Returning true tells umockdev that it was handled, even when the answer is an
// error.
bool Device::Handle(void* c) {
  auto* client = static_cast<UMockdevIoctlClient*>(c);
  unsigned long req = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  auto resolve = [&](size_t size) { return umockdev_ioctl_data_resolve(arg, 0, size, nullptr); };
  std::unique_lock<std::mutex> lk(mu_);

  // Tested before the unplugged check, because transfers finished by an unplug must still be
  // handed out. Both reap variants are answered without blocking.
  if (req == USBDEVFS_REAPURBNDELAY || req == USBDEVFS_REAPURB) {
    CompleteIns();
    if (done_.empty()) {
      lk.unlock();
      // The emulated node always polls ready; without a pause libusb would spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      Complete(client, -1, unplugged_ ? ENODEV : EAGAIN);
      return true;
    }
    auto urb = done_.front();
    done_.pop_front();
    UMockdevIoctlData* out = resolve(sizeof(void*));
    // The reply is the address of the client's own URB, by which libusb recognises the transfer.
    umockdev_ioctl_data_set_ptr(out, 0, urb->data);
    lk.unlock();
    Complete(client, 0, 0);
    return true;
  }
  // Apart from reaping, requests fail with ENODEV once the device is gone.
  if (unplugged_) {
    lk.unlock();
    Complete(client, -1, ENODEV);
    return true;
  }
  long ret = 0;
  int err = 0;
  switch (req) {
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData* d = resolve(sizeof(std::uint32_t));
      umockdev_ioctl_data_update(d, 0, reinterpret_cast<guint8*>(&spec_.caps), sizeof spec_.caps);
      break;
    }
    case USBDEVFS_GETDRIVER: {
      UMockdevIoctlData* d = resolve(sizeof(usbdevfs_getdriver));
      if (!driverBound_) {
        ret = -1;
        err = ENODATA;
      } else {
        auto* g = reinterpret_cast<usbdevfs_getdriver*>(d->data);
        std::snprintf(g->driver, sizeof g->driver, "%s", spec_.driver.c_str());
        umockdev_ioctl_data_update(d, 0, d->data, d->data_len);
      }
      break;
    }
    case USBDEVFS_DISCONNECT_CLAIM: {
      UMockdevIoctlData* d = resolve(sizeof(usbdevfs_disconnect_claim));
      auto* dc = reinterpret_cast<usbdevfs_disconnect_claim*>(d->data);
      log_.push_back("disconnect-claim " + std::to_string(dc->interface));
      // A bound driver is no obstacle here: detaching and claiming happen in one step, and only an
      // existing claim gives EBUSY. One flag covers the whole device; the interface number is just
      // logged.
      if (claimed_) {
        ret = -1;
        err = EBUSY;
      } else {
        driverBound_ = false;
        claimed_ = true;
      }
      break;
    }
    case USBDEVFS_CLAIMINTERFACE: {
      UMockdevIoctlData* d = resolve(sizeof(unsigned int));
      log_.push_back("claim " + std::to_string(*reinterpret_cast<unsigned*>(d->data)));
      // Unlike disconnect-claim, a plain claim needs the driver to be detached beforehand.
      if (claimed_ || driverBound_) {
        ret = -1;
        err = EBUSY;
      } else {
        claimed_ = true;
      }
      break;
    }
    case USBDEVFS_RELEASEINTERFACE: {
      UMockdevIoctlData* d = resolve(sizeof(unsigned int));
      log_.push_back("release " + std::to_string(*reinterpret_cast<unsigned*>(d->data)));
      // Releasing does not bring the kernel driver back; that takes a separate connect request.
      claimed_ = false;
      break;
    }
    case USBDEVFS_IOCTL: {
      UMockdevIoctlData* d = resolve(sizeof(usbdevfs_ioctl));
      auto* io = reinterpret_cast<usbdevfs_ioctl*>(d->data);
      if (io->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
        log_.push_back("disconnect " + std::to_string(io->ifno));
        if (driverBound_) {
          driverBound_ = false;
        } else {
          ret = -1;
          err = ENODATA;
        }
      } else if (io->ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
        log_.push_back("connect " + std::to_string(io->ifno));
        // The driver returns only if the spec names one and the interface has been released, so a
        // connect before the release leaves it unbound. The request succeeds in both cases.
        driverBound_ = !spec_.driver.empty() && !claimed_;
      } else {
        ret = -1;
        err = ENOTTY;
      }
      break;
    }
    case USBDEVFS_SETCONFIGURATION: {
      UMockdevIoctlData* d = resolve(sizeof(unsigned int));
      log_.push_back("setconfig " + std::to_string(*reinterpret_cast<unsigned*>(d->data)));
      // The request is logged above even when it is refused here, so a log entry alone does not
      // prove that the configuration changed.
      if (claimed_ || driverBound_) {
        ret = -1;
        err = EBUSY;
      } else {
        std::string v = std::to_string(*reinterpret_cast<unsigned*>(d->data)) + "\n";
        // Updates the sysfs attribute too, so that a later read of the active configuration agrees
        // with the ioctl.
        umockdev_testbed_set_attribute(static_cast<UMockdevTestbed*>(testbed_), sysPath_.c_str(), "bConfigurationValue",
                                       v.c_str());
      }
      break;
    }
    case USBDEVFS_SETINTERFACE: log_.push_back("setinterface"); break;
    case USBDEVFS_SUBMITURB: {
      auto urb = std::make_shared<Urb>();
      // Extra references are taken because the transfer is finished by a later ioctl, after this
      // one's data would otherwise be released.
      urb->data = umockdev_ioctl_data_ref(resolve(sizeof(usbdevfs_urb)));
      urb->buffer = umockdev_ioctl_data_ref(umockdev_ioctl_data_resolve(
          urb->data, offsetof(usbdevfs_urb, buffer), static_cast<size_t>(urb->u()->buffer_length), nullptr));
      // The top bit of the endpoint address marks the IN direction: 0x81 is IN 1, 0x01 is OUT 1.
      if (urb->u()->endpoint & 0x80) {
        pendingIn_.push_back(urb);
      } else if (holdOut_) {
        pendingOut_.push_back(urb);
      } else {
        // OUT data is accepted whole and appended, so a job split over several URBs reads back as
        // one stream in submission order.
        ++outUrbs_;
        received_.insert(received_.end(), urb->buffer->data, urb->buffer->data + urb->u()->buffer_length);
        urb->u()->actual_length = urb->u()->buffer_length;
        urb->u()->status = 0;
        done_.push_back(urb);
      }
      break;
    }
    case USBDEVFS_DISCARDURB: {
      // The argument is the transfer's own address.
      std::uint64_t addr = 0;
      std::memcpy(&addr, arg->data, std::min<size_t>(sizeof addr, static_cast<size_t>(arg->data_len)));
      // EINVAL stands unless the transfer is found pending; one that has already finished cannot
      // be cancelled and is simply reaped.
      ret = -1;
      err = EINVAL;
      for (auto* q : {&pendingIn_, &pendingOut_}) {
        for (auto it = q->begin(); it != q->end(); ++it) {
          if ((*it)->data->client_addr != addr) continue;
          (*it)->u()->status = -ENOENT;
          (*it)->u()->actual_length = 0;
          // A cancelled transfer still goes through the done queue, since libusb waits to reap it
          // before it lets go of the transfer.
          done_.push_back(*it);
          q->erase(it);
          ret = 0;
          err = 0;
          // Leaves at once, because erase has invalidated the iterator.
          break;
        }
      }
      break;
    }
    default:
      // Printed so that a request libusb newly depends on shows up in the test output, not merely
      // as an ENOTTY.
      std::fprintf(stderr, "usb emulator: unhandled ioctl 0x%lx\n", req);
      ret = -1;
      err = ENOTTY;
  }
  lk.unlock();
  Complete(client, ret, err);
  return true;
}

}  // namespace usbemu
