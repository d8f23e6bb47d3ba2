// The board's USB bus through libusb-1.0. Every Open makes its own context, so
// a device and everything behind it is gone once the device is dropped; a
// failed Open leaves no context behind.
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <climits>

#include "foundation/format.h"
#include "peripherals/usb/usb_bus.h"

namespace manless {
namespace {

Error usbErr(int rc) { return Err(Sprintf("libusb: %s", libusb_strerror(static_cast<libusb_error>(rc)))); }

// One opened device together with its private context, both owned here and released by Close.
// ClaimInterface has to come before CheckEndpoint, Read and Write, because it fills the endpoint
// list they look addresses up in.
class LibusbDevice final : public UsbDevice {
 public:
  LibusbDevice(libusb_context* ctx, libusb_device_handle* handle) : ctx_(ctx), handle_(handle) {}
  ~LibusbDevice() override { Close(); }

  Error SetAutoDetachKernelDriver(bool enable) override {
    int rc = libusb_set_auto_detach_kernel_driver(handle_, enable ? 1 : 0);
    return rc == LIBUSB_SUCCESS ? Error{} : usbErr(rc);
  }

  Error SetConfiguration(int cfgNum) override {
    int current = -1;
    int rc = libusb_get_configuration(handle_, &current);
    if (rc != LIBUSB_SUCCESS) return usbErr(rc);
    // Setting the configuration that is already active makes libusb reset the device lightly, so
    // that request is skipped.
    if (current == cfgNum) return {};
    rc = libusb_set_configuration(handle_, cfgNum);
    return rc == LIBUSB_SUCCESS ? Error{} : usbErr(rc);
  }

  Error ClaimInterface(int intfNum, int intfAlt) override {
    libusb_config_descriptor* cfg = nullptr;
    int rc = libusb_get_active_config_descriptor(libusb_get_device(handle_), &cfg);
    if (rc != LIBUSB_SUCCESS) return usbErr(rc);
    const libusb_interface_descriptor* alt = nullptr;
    int altCount = 0;
    for (int i = 0; i < cfg->bNumInterfaces; ++i) {
      const libusb_interface& intf = cfg->interface[i];
      for (int a = 0; a < intf.num_altsetting; ++a) {
        if (intf.altsetting[a].bInterfaceNumber == intfNum) {
          // Counts all settings of the interface, not just the wanted one; the count decides below
          // whether a setting must be selected.
          altCount = intf.num_altsetting;
          if (intf.altsetting[a].bAlternateSetting == intfAlt) alt = &intf.altsetting[a];
        }
      }
    }
    if (!alt) {
      libusb_free_config_descriptor(cfg);
      return Err(Sprintf("usb: interface %d alternate setting %d not found", intfNum, intfAlt));
    }
    // Copied out before the descriptor is freed, since `alt` points into it. The low two attribute
    // bits are the transfer type, so 0x03 is interrupt and 0x02 is bulk.
    endpoints_.clear();
    for (int e = 0; e < alt->bNumEndpoints; ++e) {
      endpoints_.push_back({alt->endpoint[e].bEndpointAddress,
                            static_cast<uint8_t>(alt->endpoint[e].bmAttributes & 0x03)});
    }
    libusb_free_config_descriptor(cfg);

    rc = libusb_claim_interface(handle_, intfNum);
    if (rc != LIBUSB_SUCCESS) return usbErr(rc);
    // Noted before the alternate setting is requested, so that Close releases the interface even
    // when that request fails.
    claimed_ = intfNum;
    // A SET_INTERFACE request only where there is a choice: devices with a
    // single setting may stall it.
    if (altCount > 1) {
      rc = libusb_set_interface_alt_setting(handle_, intfNum, intfAlt);
      if (rc != LIBUSB_SUCCESS) return usbErr(rc);
    }
    return {};
  }

  Error CheckEndpoint(uint8_t address) override {
    if (find(address)) return {};
    return Err(Sprintf("usb: endpoint address 0x%s not found", hex(address)));
  }

  Error Write(uint8_t address, std::span<const uint8_t> data, std::chrono::milliseconds timeout) override {
    const Endpoint* ep = find(address);
    // CheckEndpoint gives no error for a known address, so the fallback text then names the wrong
    // direction: a listed 0x81 yields "not an OUT endpoint", an unlisted 0x05 yields "endpoint
    // address 0x05 not found".
    if (!ep || (address & LIBUSB_ENDPOINT_IN)) return Err(CheckEndpoint(address).value_or("usb: not an OUT endpoint"));
    if (data.size() > static_cast<size_t>(INT_MAX)) return Err("usb: transfer too large");
    int done = 0;
    // libusb takes a non-const buffer for both directions; OUT data is only read.
    auto* buf = const_cast<unsigned char*>(data.data());
    int rc = transfer(*ep, buf, static_cast<int>(data.size()), &done, timeoutMs(timeout));
    if (rc == LIBUSB_ERROR_TIMEOUT) return Err(kUsbTimeoutError);
    return rc == LIBUSB_SUCCESS ? Error{} : usbErr(rc);
  }

  // Asynchronous under the hood, so that a stop request can cancel a read
  // that waits without a limit for a key press.
  Error Read(uint8_t address, std::vector<uint8_t>& data, size_t maxLength, std::chrono::milliseconds timeout,
             std::stop_token stop) override {
    data.clear();
    const Endpoint* ep = find(address);
    if (!ep || !(address & LIBUSB_ENDPOINT_IN)) return Err(CheckEndpoint(address).value_or("usb: not an IN endpoint"));
    if (maxLength > static_cast<size_t>(INT_MAX)) return Err("usb: transfer too large");
    if (ep->type != LIBUSB_TRANSFER_TYPE_INTERRUPT && ep->type != LIBUSB_TRANSFER_TYPE_BULK)
      return usbErr(LIBUSB_ERROR_NOT_SUPPORTED);
    // A stop that comes after this check is still caught: the stop callback runs at once, in its
    // constructor, if the request was already made.
    if (stop.stop_requested()) return Err(kUsbStoppedError);

    libusb_transfer* xfer = libusb_alloc_transfer(0);
    if (!xfer) return usbErr(LIBUSB_ERROR_NO_MEM);
    // The transfer's own buffer: should the transfer ever outlive this call,
    // it never writes into the caller's memory.
    auto* buf = new unsigned char[maxLength > 0 ? maxLength : 1];
    // onDone sets this through user_data while libusb handles events. The event calls below take
    // the same flag, so they do not block once the transfer is done.
    int completed = 0;
    auto onDone = [](libusb_transfer* t) { *static_cast<int*>(t->user_data) = 1; };
    if (ep->type == LIBUSB_TRANSFER_TYPE_INTERRUPT)
      libusb_fill_interrupt_transfer(xfer, handle_, address, buf, static_cast<int>(maxLength), onDone, &completed,
                                     timeoutMs(timeout));
    else
      libusb_fill_bulk_transfer(xfer, handle_, address, buf, static_cast<int>(maxLength), onDone, &completed,
                                timeoutMs(timeout));
    int rc = libusb_submit_transfer(xfer);
    // A transfer that was not submitted never reaches onDone, so it is freed right here.
    if (rc != LIBUSB_SUCCESS) {
      libusb_free_transfer(xfer);
      delete[] buf;
      return usbErr(rc);
    }
    // Declared outside the block, as the status switch reads it afterwards. The block ends before
    // the transfer is freed: the callback's destructor waits for a call still running on another
    // thread, so that call cannot cancel a freed transfer.
    std::atomic<bool> stopped{false};
    {
      // Runs on the thread that requests the stop; the event loop below sees
      // the cancelled transfer complete.
      std::stop_callback onStop(stop, [&] {
        // Set before the cancel, so that the cancelled status is already known to come from a stop
        // when it is read.
        stopped = true;
        libusb_cancel_transfer(xfer);
        libusb_interrupt_event_handler(ctx_);
      });
      while (!completed) {
        rc = libusb_handle_events_completed(ctx_, &completed);
        // An interrupted wait is no failure; the loop goes on until the transfer has completed,
        // cancelled or not.
        if (rc != LIBUSB_SUCCESS && rc != LIBUSB_ERROR_INTERRUPTED) {
          // The event loop itself failed: cancel and wait for the transfer
          // to come back before its buffer goes away.
          libusb_cancel_transfer(xfer);
          while (!completed) {
            if (libusb_handle_events_completed(ctx_, &completed) < 0 && !completed) break;
          }
          break;
        }
      }
    }
    if (!completed) return usbErr(rc);  // transfer and buffer left to libusb on purpose
    const libusb_transfer_status status = xfer->status;
    const int got = std::clamp(xfer->actual_length, 0, static_cast<int>(maxLength));
    // Filled before the status is looked at, so bytes that arrived ahead of a timeout or a cancel
    // are in `data` alongside the error.
    data.assign(buf, buf + got);
    libusb_free_transfer(xfer);
    delete[] buf;
    switch (status) {
      case LIBUSB_TRANSFER_COMPLETED:
        return {};
      case LIBUSB_TRANSFER_TIMED_OUT:
        return Err(kUsbTimeoutError);
      case LIBUSB_TRANSFER_CANCELLED:
        // Without a stop, the cancel may come from the failed event loop above, whose code is
        // still in `rc` and is the one reported.
        return stopped ? Err(kUsbStoppedError) : usbErr(rc != LIBUSB_SUCCESS ? rc : LIBUSB_ERROR_INTERRUPTED);
      case LIBUSB_TRANSFER_STALL:
        return usbErr(LIBUSB_ERROR_PIPE);
      case LIBUSB_TRANSFER_NO_DEVICE:
        return usbErr(LIBUSB_ERROR_NO_DEVICE);
      case LIBUSB_TRANSFER_OVERFLOW:
        return usbErr(LIBUSB_ERROR_OVERFLOW);
      default:
        return usbErr(LIBUSB_ERROR_IO);
    }
  }

  // The order matters: the interface is released through the open handle, and the handle is closed
  // before its context ends. The cleared fields make a second call do nothing, as when the
  // destructor follows an explicit Close.
  void Close() override {
    if (handle_) {
      if (claimed_ >= 0) libusb_release_interface(handle_, claimed_);
      claimed_ = -1;
      libusb_close(handle_);
      handle_ = nullptr;
    }
    if (ctx_) {
      libusb_exit(ctx_);
      ctx_ = nullptr;
    }
  }

 private:
  struct Endpoint {
    // Includes the direction bit: 0x81 is IN endpoint 1, 0x01 is OUT endpoint 1.
    uint8_t address;
    uint8_t type;  // LIBUSB_TRANSFER_TYPE_*
  };

  // Converts to libusb's unsigned milliseconds: 5000 ms stays 5000, zero or a negative value
  // becomes 0, and a value above UINT_MAX is capped instead of wrapping to a short limit.
  static unsigned timeoutMs(std::chrono::milliseconds timeout) {
    if (timeout.count() <= 0) return 0;  // libusb: 0 waits without a limit
    return static_cast<unsigned>(std::min<int64_t>(timeout.count(), UINT_MAX));
  }

  static std::string hex(uint8_t v) {
    char b[4];
    std::snprintf(b, sizeof b, "%02x", v);
    return b;
  }

  // The pointer leads into endpoints_, so it holds until the next ClaimInterface refills the list.
  // Null means the address is not in the claimed setting.
  const Endpoint* find(uint8_t address) const {
    for (const auto& e : endpoints_)
      if (e.address == address) return &e;
    return nullptr;
  }

  // Blocking transfer, used by Write. The call is chosen by the type from the descriptor, so
  // callers need not know it; control and isochronous endpoints are refused.
  int transfer(const Endpoint& ep, unsigned char* buf, int len, int* done, unsigned timeoutMs) {
    if (ep.type == LIBUSB_TRANSFER_TYPE_INTERRUPT)
      return libusb_interrupt_transfer(handle_, ep.address, buf, len, done, timeoutMs);
    if (ep.type == LIBUSB_TRANSFER_TYPE_BULK)
      return libusb_bulk_transfer(handle_, ep.address, buf, len, done, timeoutMs);
    return LIBUSB_ERROR_NOT_SUPPORTED;
  }

  libusb_context* ctx_;
  libusb_device_handle* handle_;
  // Interface number to release in Close, -1 while none is claimed.
  int claimed_ = -1;
  std::vector<Endpoint> endpoints_;
};

class LibusbBus final : public UsbBus {
 public:
  // Has three results: a device, an error, or neither when no attached device has these ids. The
  // endpoint argument is ignored, as endpoints become known in ClaimInterface.
  UsbOpenResult Open(uint16_t vid, uint16_t pid, std::optional<uint8_t>) override {
    libusb_context* ctx = nullptr;
    int rc = libusb_init(&ctx);
    if (rc != LIBUSB_SUCCESS) return {nullptr, usbErr(rc)};
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &list);
    if (n < 0) {
      libusb_exit(ctx);
      return {nullptr, usbErr(static_cast<int>(n))};
    }
    libusb_device_handle* handle = nullptr;
    Error err;
    for (ssize_t i = 0; i < n; ++i) {
      libusb_device_descriptor desc{};
      // A device whose descriptor cannot be read is passed over, so it does not spoil the search
      // for the others.
      if (libusb_get_device_descriptor(list[i], &desc) != LIBUSB_SUCCESS) continue;
      if (desc.idVendor != vid || desc.idProduct != pid) continue;
      rc = libusb_open(list[i], &handle);
      if (rc != LIBUSB_SUCCESS) {
        handle = nullptr;
        err = usbErr(rc);
      }
      break;  // the first match only
    }
    // Also drops the list's reference to each device; an opened handle holds its own, so it stays
    // valid.
    libusb_free_device_list(list, 1);
    if (!handle) {
      libusb_exit(ctx);
      // `err` is set if the matching device failed to open and empty if none matched.
      return {nullptr, err};
    }
    // From here the device owns handle and context, and its Close ends both.
    return {std::make_unique<LibusbDevice>(ctx, handle), std::nullopt};
  }

  std::string Name() const override { return "libusb"; }
};

}  // namespace

std::shared_ptr<UsbBus> NewLibusbBus() { return std::make_shared<LibusbBus>(); }

}  // namespace manless
