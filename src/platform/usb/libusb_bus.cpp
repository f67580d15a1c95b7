// The libusb backend: one context per opened device, everything torn down in reverse order.
#include <libusb.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/gofmt.h"
#include "platform/usb.h"

namespace platform {
namespace {

// Takes both codes returned by libusb calls and codes that Read picks to stand for a transfer's
// final status, so either kind is reported in the same form.
base::Error UsbError(int rc) {
  return base::Error(base::Sprintf("libusb: %s [code %d]", libusb_strerror(static_cast<libusb_error>(rc)), rc));
}

// One opened endpoint. Valid addresses lie between 0x00 and 0x8f, so the initial -1 matches no
// request and marks the slot as unopened.
struct Endpoint {
  int address = -1;
  int type = LIBUSB_TRANSFER_TYPE_BULK;
};

// Owns the context and the handle it is given. Claim must succeed before OpenEndpoint, and
// OpenEndpoint before Read or Write in that direction. Interrupt may come from another thread
// while Read waits; the destructor takes no lock, so Read must have returned by then.
class LibusbDevice final : public UsbDevice {
 public:
  LibusbDevice(libusb_context* ctx, libusb_device_handle* h) : ctx_(ctx), h_(h) {}
  ~LibusbDevice() override {
    if (claimed_ >= 0) libusb_release_interface(h_, claimed_);
    libusb_close(h_);
    libusb_exit(ctx_);
  }

  base::Error Claim(int cfg, int intf, int alt) override {
    // The result is ignored: where libusb cannot detach drivers, claiming may still work, and if
    // not, the claim below reports the error.
    libusb_set_auto_detach_kernel_driver(h_, 1);
    // A kernel driver bound to the device makes SET_CONFIGURATION fail with BUSY even when the
    // configuration would not change, so only ask for it when it differs.
    int active = -1;
    int rc = libusb_get_configuration(h_, &active);
    // With cfg 1 and configuration 1 active, nothing is sent. A failed query counts as a
    // difference, so the configuration is then set explicitly.
    if (cfg != kActiveConfig && (rc != 0 || active != cfg)) {
      rc = libusb_set_configuration(h_, cfg);
      if (rc != 0) return UsbError(rc);
    }
    rc = libusb_claim_interface(h_, intf);
    if (rc != 0) return UsbError(rc);
    // Recorded before the alternate setting is tried, so the destructor releases the interface
    // even if that step fails.
    claimed_ = intf;
    alt_ = alt;
    // Many HID devices stall SET_INTERFACE; a single-setting interface is already in setting 0.
    int settings = AltSettingCount(intf);
    if (alt != 0 || settings > 1) {
      rc = libusb_set_interface_alt_setting(h_, intf, alt);
      if (rc != 0) return UsbError(rc);
    }
    return {};
  }

  base::Error OpenEndpoint(int ep, bool in) override {
    if (claimed_ < 0) return base::Error("interface not claimed");
    // The direction is the top bit of the address: endpoint 1 gives 0x81 for IN and 0x01 for OUT.
    int address = (ep & 0x0f) | (in ? LIBUSB_ENDPOINT_IN : LIBUSB_ENDPOINT_OUT);
    libusb_config_descriptor* cd = nullptr;
    int rc = libusb_get_active_config_descriptor(libusb_get_device(h_), &cd);
    if (rc != 0) return UsbError(rc);
    // Assume failure; a match in the loops below clears the error. Without a match the slot keeps
    // its earlier content.
    base::Error err(base::Sprintf("endpoint %d (%s) not found in interface %d", ep, in ? "in" : "out", claimed_));
    for (int i = 0; i < cd->bNumInterfaces; ++i) {
      const libusb_interface& itf = cd->interface[i];
      for (int a = 0; a < itf.num_altsetting; ++a) {
        const libusb_interface_descriptor& d = itf.altsetting[a];
        // Compares the descriptor's own interface number, since the array index i need not equal
        // it.
        if (d.bInterfaceNumber != claimed_ || d.bAlternateSetting != alt_) continue;
        for (int e = 0; e < d.bNumEndpoints; ++e) {
          if (d.endpoint[e].bEndpointAddress != address) continue;
          // There is one slot per direction, so opening a second IN endpoint replaces the first.
          Endpoint& slot = in ? in_ : out_;
          slot.address = address;
          slot.type = d.endpoint[e].bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
          err = {};
        }
      }
    }
    libusb_free_config_descriptor(cd);
    return err;
  }

  base::Error Write(int ep, std::span<const std::uint8_t> data, int timeoutMs) override {
    // Also catches a different endpoint number from the one opened, not just a missing
    // OpenEndpoint.
    if (out_.address != ((ep & 0x0f) | LIBUSB_ENDPOINT_OUT)) return base::Error("endpoint not opened");
    int done = 0;
    // libusb uses one non-const buffer parameter for both directions; an OUT transfer only reads
    // from it.
    int rc = Transfer(out_, const_cast<std::uint8_t*>(data.data()), static_cast<int>(data.size()), &done, timeoutMs);
    if (rc != 0) return UsbError(rc);
    if (done != static_cast<int>(data.size()))
      return base::Error(base::Sprintf("short write: %d of %d bytes", done, data.size()));
    return {};
  }

  // An asynchronous transfer, so Interrupt can cancel it; otherwise what the synchronous calls do.
  UsbRead Read(int ep, std::span<std::uint8_t> buf, int timeoutMs) override {
    UsbRead r;
    if (in_.address != ((ep & 0x0f) | LIBUSB_ENDPOINT_IN)) {
      r.err = base::Error("endpoint not opened");
      return r;
    }
    libusb_transfer* t = libusb_alloc_transfer(0);
    if (t == nullptr) {
      r.err = UsbError(LIBUSB_ERROR_NO_MEM);
      return r;
    }
    // Set to 1 by OnDone through the transfer's user data. It lives on this stack frame, as the
    // buffer belongs to the caller, so the transfer must be finished before Read returns normally.
    int completed = 0;
    auto address = static_cast<unsigned char>(in_.address);
    auto len = static_cast<int>(buf.size());
    auto limit = static_cast<unsigned>(timeoutMs);
    if (in_.type == LIBUSB_TRANSFER_TYPE_INTERRUPT) {
      libusb_fill_interrupt_transfer(t, h_, address, buf.data(), len, OnDone, &completed, limit);
    } else {
      libusb_fill_bulk_transfer(t, h_, address, buf.data(), len, OnDone, &completed, limit);
    }
    {
      // The flag check, the submission and the setting of pending_ share one lock. Interrupt
      // therefore either comes first and is seen here, or comes later and finds a transfer to
      // cancel. Otherwise it could slip in between, and a Read without a time limit would keep
      // waiting.
      std::lock_guard<std::mutex> lk(mu_);
      if (interrupted_) {
        libusb_free_transfer(t);
        r.timedOut = true;
        return r;
      }
      int rc = libusb_submit_transfer(t);
      if (rc != 0) {
        libusb_free_transfer(t);
        r.err = UsbError(rc);
        return r;
      }
      pending_ = t;
    }
    int eventsErr = 0;
    // Passing completed lets libusb return without blocking if the callback has already run. An
    // interrupted call just goes round again.
    while (completed == 0) {
      int rc = libusb_handle_events_completed(ctx_, &completed);
      if (rc < 0 && rc != LIBUSB_ERROR_INTERRUPTED) {
        // Event handling broke: cancel and reap the transfer before its buffer goes away, as the
        // synchronous calls do.
        eventsErr = rc;
        libusb_cancel_transfer(t);
        while (completed == 0)
          if (libusb_handle_events_completed(ctx_, &completed) < 0) break;
        break;
      }
    }
    {
      // Cleared under the lock before the transfer is freed, so Interrupt cannot cancel freed
      // memory.
      std::lock_guard<std::mutex> lk(mu_);
      pending_ = nullptr;
    }
    if (eventsErr != 0) {
      libusb_free_transfer(t);
      r.err = UsbError(eventsErr);
      return r;
    }
    r.n = t->actual_length;
    switch (t->status) {
      case LIBUSB_TRANSFER_COMPLETED: break;
      case LIBUSB_TRANSFER_TIMED_OUT:
        // A time-out with no bytes is the normal quiet case, but 3 bytes of an 8-byte report mean
        // a broken read and become an error.
        if (r.n == 0) {
          r.timedOut = true;
        } else {
          r.err = UsbError(LIBUSB_ERROR_TIMEOUT);
        }
        break;
      // Reached after Interrupt, since the cancellation in the event-error path has already
      // returned above.
      case LIBUSB_TRANSFER_CANCELLED: r.timedOut = true; break;
      case LIBUSB_TRANSFER_STALL: r.err = UsbError(LIBUSB_ERROR_PIPE); break;
      case LIBUSB_TRANSFER_NO_DEVICE: r.err = UsbError(LIBUSB_ERROR_NO_DEVICE); break;
      case LIBUSB_TRANSFER_OVERFLOW: r.err = UsbError(LIBUSB_ERROR_OVERFLOW); break;
      default: r.err = UsbError(LIBUSB_ERROR_IO); break;
    }
    libusb_free_transfer(t);
    return r;
  }

  // The flag is not reset, so the device stays interrupted for good. Cancelling only requests the
  // end: Read's event loop still collects the completion and frees the transfer. Write is
  // unaffected.
  void Interrupt() override {
    std::lock_guard<std::mutex> lk(mu_);
    interrupted_ = true;
    if (pending_ != nullptr) libusb_cancel_transfer(pending_);
  }

 private:
  int Transfer(const Endpoint& ep, std::uint8_t* p, int len, int* done, int timeoutMs) {
    auto t = static_cast<unsigned>(timeoutMs);
    if (ep.type == LIBUSB_TRANSFER_TYPE_INTERRUPT)
      return libusb_interrupt_transfer(h_, static_cast<unsigned char>(ep.address), p, len, done, t);
    return libusb_bulk_transfer(h_, static_cast<unsigned char>(ep.address), p, len, done, t);
  }

  // Falls back to 1 when the descriptor cannot be read or the interface is not listed, so Claim
  // with alt 0 then sends no SET_INTERFACE.
  int AltSettingCount(int intf) {
    libusb_config_descriptor* cd = nullptr;
    if (libusb_get_active_config_descriptor(libusb_get_device(h_), &cd) != 0) return 1;
    int n = 1;
    for (int i = 0; i < cd->bNumInterfaces; ++i) {
      if (cd->interface[i].num_altsetting > 0 && cd->interface[i].altsetting[0].bInterfaceNumber == intf)
        n = cd->interface[i].num_altsetting;
    }
    libusb_free_config_descriptor(cd);
    return n;
  }

  // Runs inside the event handling call, which then sees the flag and lets Read's loop end.
  static void LIBUSB_CALL OnDone(libusb_transfer* t) { *static_cast<int*>(t->user_data) = 1; }

  libusb_context* ctx_;
  libusb_device_handle* h_;
  std::mutex mu_;  // guards pending_ and interrupted_
  libusb_transfer* pending_ = nullptr;
  bool interrupted_ = false;
  // -1 means nothing is claimed, because 0 is a valid interface number.
  int claimed_ = -1;
  int alt_ = 0;
  Endpoint in_, out_;
};

class LibusbBus final : public UsbBus {
 public:
  base::Result<std::unique_ptr<UsbDevice>> Open(std::uint16_t vid, std::uint16_t pid) override {
    base::Result<std::unique_ptr<UsbDevice>> res;
    libusb_context* ctx = nullptr;
    int rc = libusb_init(&ctx);
    if (rc != 0) {
      res.err = UsbError(rc);
      return res;
    }
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &list);
    if (n < 0) {
      libusb_exit(ctx);
      res.err = UsbError(static_cast<int>(n));
      return res;
    }
    libusb_device_handle* h = nullptr;
    bool found = false;
    std::string node;
    // The first match ends the search even if opening it fails; a second device with the same ids
    // is not tried.
    for (ssize_t i = 0; i < n && !found; ++i) {
      libusb_device_descriptor d{};
      if (libusb_get_device_descriptor(list[i], &d) != 0) continue;
      if (d.idVendor != vid || d.idProduct != pid) continue;
      found = true;
      rc = libusb_open(list[i], &h);
      // Built while the list still holds the device, for use in the access error. Bus 1, address 7
      // gives /dev/bus/usb/001/007.
      node =
          base::Sprintf("/dev/bus/usb/%03d/%03d", libusb_get_bus_number(list[i]), libusb_get_device_address(list[i]));
    }
    // Drops the list's references too; an opened handle keeps its own reference to its device.
    libusb_free_device_list(list, 1);
    if (!found || rc != 0) {
      libusb_exit(ctx);
      if (!found) {
        res.err = UsbNotFound(vid, pid);
      } else if (rc == LIBUSB_ERROR_ACCESS) {
        res.err = UsbAccessDenied(vid, pid, node, UsbError(rc).Text());
      } else {
        res.err = UsbError(rc);
      }
      return res;
    }
    // From here the device object owns both the context and the handle, and its destructor ends
    // them.
    res.value = std::make_unique<LibusbDevice>(ctx, h);
    return res;
  }

  // The descriptors come from sysfs: listing the bus opens no device node.
  base::Error Find(std::uint16_t vid, std::uint16_t pid) override {
    libusb_context* ctx = nullptr;
    int rc = libusb_init(&ctx);
    if (rc != 0) return UsbError(rc);
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &list);
    if (n < 0) {
      libusb_exit(ctx);
      return UsbError(static_cast<int>(n));
    }
    base::Error err = UsbNotFound(vid, pid);
    for (ssize_t i = 0; i < n; ++i) {
      libusb_device_descriptor d{};
      if (libusb_get_device_descriptor(list[i], &d) != 0 || d.idVendor != vid || d.idProduct != pid) continue;
      const std::string node =
          base::Sprintf("/dev/bus/usb/%03d/%03d", libusb_get_bus_number(list[i]), libusb_get_device_address(list[i]));
      err = {};
      // Asks for both read and write permission, which libusb needs on the node to do transfers.
      if (::access(node.c_str(), R_OK | W_OK) != 0)
        err = UsbAccessDenied(vid, pid, node, std::string("access: ") + std::strerror(errno));
      break;
    }
    libusb_free_device_list(list, 1);
    libusb_exit(ctx);
    return err;
  }
};

}  // namespace

std::shared_ptr<UsbBus> NewLibusbBus() {
  return std::make_shared<LibusbBus>();
}

}  // namespace platform
