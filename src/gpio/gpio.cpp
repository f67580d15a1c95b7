/*
 * Samples six inputs at a fixed period, turns level changes into events for registered callbacks,
 * and drives the relays of barrier and lamp. The polling thread compares each sample with the
 * previous one and passes the edges to DeliverEvents, which filters out repeats and bounces.
 * Callbacks run on tasks of the group, except the ticket button's, which holds up the polling
 * thread. A second thread reports the latest levels at intervals; its callback is read once when
 * Run begins, so it must be registered before that. Stop ends both threads first and the tasks
 * last.
 */
#include "gpio/gpio.h"

#include <exception>

#include "base/jitter.h"
#include "base/periods.h"
#include "config/global.h"
#include "logger/exit.h"
#include "logger/task.h"

namespace gpio {
namespace {

constexpr auto kPollPeriod = periods::kInputPoll;
constexpr auto kIndicatorPeriod = periods::kIndicator;
// A limit switch edge this soon after the last delivered opposite edge counts as contact bounce.
constexpr int kLimitBounceMs = 500;

void EnableLog() {
  log().SetWriteFilesEnable(config::global::GlobalLogPath, config::global::GlobalGateID);
  log().SetDefaultStyle();
}

}  // namespace

logger::LoggerSync& log() {
  // Never destroyed: detached relay and callback tasks may still log while the process exits.
  static auto* l = new logger::LoggerSync("GPIO", false);
  return *l;
}

// The pins are filled in by position, in the order GpioPin declares them. Two swapped entries
// would still compile and would drive or read the wrong wire.
GpioHandler::GpioHandler(const api::Pinout& pinout, std::shared_ptr<platform::Gpio> pins)
    : pin{static_cast<std::uint8_t>(pinout.Ticket),    static_cast<std::uint8_t>(pinout.Loop1),
          static_cast<std::uint8_t>(pinout.Loop2),     static_cast<std::uint8_t>(pinout.Relay1),
          static_cast<std::uint8_t>(pinout.Relay2),    static_cast<std::uint8_t>(pinout.Relay3),
          static_cast<std::uint8_t>(pinout.Relay4),    static_cast<std::uint8_t>(pinout.Relay5),
          static_cast<std::uint8_t>(pinout.Emergency), static_cast<std::uint8_t>(pinout.LimitUp),
          static_cast<std::uint8_t>(pinout.LimitDown)},
      pins_(std::move(pins)),
      loop2DebouncingTime(pinout.Loop2DebouncingTime),
      relayOpenDuration(pinout.RelayOpenDuration),
      relayCloseDuration(pinout.RelayCloseDuration) {
  // Covers a handler built directly on given pins; NewGpioHandler has already turned the log files
  // on.
  if (!log().WriteFileEnabled()) EnableLog();
  const std::pair<int, const char*> inputs[] = {{pin.emergencyPin, "emergency"}, {pin.ticketPin, "ticket"},
                                                {pin.loop1Pin, "loop1"},         {pin.loop2Pin, "loop2"},
                                                {pin.limitDown, "limit_down"},   {pin.limitUp, "limit_up"}};
  for (auto [p, name] : inputs) {
    pins_->Name(p, name);
    pins_->SetMode(p, platform::PinMode::Input);
    pins_->SetPull(p, platform::Pull::Up);
  }
  const std::pair<int, const char*> relays[] = {{pin.relay1Pin, "relay1"},
                                                {pin.relay2Pin, "relay2"},
                                                {pin.relay3Pin, "relay3"},
                                                {pin.relay4Pin, "relay4"},
                                                {pin.relay5Pin, "relay5"}};
  for (auto [p, name] : relays) {
    pins_->Name(p, name);
    pins_->SetMode(p, platform::PinMode::Output);
  }
  for (auto [p, name] : relays) pins_->Write(p, false);
  ResetPollState();
  log().Info("RPI pin begun");
}

GpioHandler::~GpioHandler() {
  Stop();
}

std::unique_ptr<GpioHandler> NewGpioHandler(const api::Pinout& pinout) {
  EnableLog();
  auto opened = platform::OpenGpio();
  if (opened.err) {
    log().Error(opened.err.Text());
    logger::ExitProcess(1);
  }
  return std::make_unique<GpioHandler>(pinout, std::shared_ptr<platform::Gpio>(std::move(opened.value)));
}

// Each setter swaps one callback under the lock. Deliveries work on copies, so a replacement
// counts from the next copy taken and does not disturb a call in progress.
#define MANLESS_GPIO_SETTER(Setter, field) \
  void GpioHandler::Setter(Callback f) {   \
    std::lock_guard<std::mutex> lk(cbMu_); \
    callbacks_.field = std::move(f);       \
  }
MANLESS_GPIO_SETTER(OnLoop1FallState, onLoop1FallHandler)
MANLESS_GPIO_SETTER(OnLoop1RiseState, onLoop1RiseHandler)
MANLESS_GPIO_SETTER(OnLoop2FallState, onLoop2FallHandler)
MANLESS_GPIO_SETTER(OnLoop2RiseState, onLoop2RiseHandler)
MANLESS_GPIO_SETTER(OnLimitDownFallState, onLimitDownFallHandler)
MANLESS_GPIO_SETTER(OnLimitDownRiseState, onLimitDownRiseHandler)
MANLESS_GPIO_SETTER(OnLimitTopFallState, onLimitTopFallHanlder)
MANLESS_GPIO_SETTER(OnLimitTopRiseState, onLimitTopRiseHanlder)
MANLESS_GPIO_SETTER(OnEmergencyButtonState, onEmergencyButtonHandler)
MANLESS_GPIO_SETTER(OnTicketButtonState, onTicketButtonHandler)
#undef MANLESS_GPIO_SETTER

void GpioHandler::OnIndiactorState(IndicatorCallback f) {
  std::lock_guard<std::mutex> lk(cbMu_);
  callbacks_.onIndicatorHandler = std::move(f);
}

// Returns a copy so that callbacks run without cbMu_ held; a callback may then register another
// one without deadlock.
GpioHandler::Callbacks GpioHandler::CallbacksNow() const {
  std::lock_guard<std::mutex> lk(cbMu_);
  return callbacks_;
}

// With the previous levels cleared, an input already active at the start shows up as an edge on
// the first poll. Setting the times to now makes TooSoon refuse it, as it does each event of the
// first second. Run calls this again because the handler may have been built long before.
void GpioHandler::ResetPollState() {
  prev_.fill(false);
  last_.fill(Clock::now());
}

void GpioHandler::Indicate(const IndicatorCallback& f, const std::array<bool, 6>& in) {
  if (!f) {
    log().Warn("onIndicatorHandler not implemented yet");
    return;
  }
  tasks_.Spawn("gpio-indicator", [f, in] { f(in[0], in[1], in[2], in[3], in[4], in[5]); });
}

void GpioHandler::Run() {
  IndicatorCallback indicator = CallbacksNow().onIndicatorHandler;
  std::thread indicatorTask;
  if (indicator) {
    // The wait releases runMu_ while it sleeps. Indicate is called with the mutex held, but it
    // only starts a task, so the callback itself never runs under it.
    indicatorTask = logger::Spawn("gpio-indicator", [this, indicator] {
      std::unique_lock<std::mutex> lk(runMu_);
      // Each wait a little longer or shorter: the gates of a site started together drift apart.
      while (!runCv_.wait_for(lk, base::Jittered(kIndicatorPeriod), [this] { return stopping_; })) {
        std::array<bool, 6> in;
        // Each level is atomic on its own, not the six together, so a report may mix two
        // neighbouring samples.
        for (size_t i = 0; i < in.size(); ++i) in[i] = latest_[i];
        Indicate(indicator, in);
      }
    });
  } else {
    log().Warn("onIndicatorHandler not implemented yet");
  }
  ResetPollState();
  for (;;) {
    {
      // The inner block frees the mutex before Poll, so Stop can set its flag even while a ticket
      // callback keeps the poll busy.
      std::unique_lock<std::mutex> lk(runMu_);
      if (runCv_.wait_for(lk, kPollPeriod, [this] { return stopping_; })) break;
    }
    // A failed poll must not end the thread. If a pin read throws, prev_ is still the old sample,
    // so the next good poll finds the edge.
    try {
      Poll();
    } catch (const std::exception& e) {
      log().Errorf("gpio poll failed: %s", e.what());
    }
  }
  // The indicator thread uses this object and is local to Run, so it has to be joined before Run
  // returns.
  if (indicatorTask.joinable()) indicatorTask.join();
}

void GpioHandler::Start() {
  runner_ = logger::Spawn("gpio-poll", [this] { Run(); });
}

// Ends the handler for good: stopping_ is not set back, so a later Start would leave its loop at
// the first wait. A repeated call, such as the destructor's, finds the thread already joined.
void GpioHandler::Stop() {
  {
    // Setting the flag under the mutex keeps a waiting loop from missing the wake-up between its
    // test and its sleep.
    std::lock_guard<std::mutex> lk(runMu_);
    stopping_ = true;
  }
  runCv_.notify_all();
  // A ticket callback may call Stop from the polling thread, and a thread cannot join itself.
  if (runner_.joinable() && runner_.get_id() != std::this_thread::get_id()) runner_.join();
  tasks_.Stop();
}

void GpioHandler::Poll() {
  // The event flags hold for one sample only. Clearing them before the pins are read means a
  // failed read leaves no old event behind.
  value.loop1Fall = value.loop1Rise = value.loop2Fall = value.loop2Rise = false;
  value.limitDownFall = value.limitDownRise = value.limitTopFall = value.limitTopRise = false;
  value.ticket = value.emergency = false;

  // The pull-ups keep an idle input high, so a low pin is turned into true here. The positions are
  // used again as indexes into prev_ and latest_ and as the order of the indicator's arguments.
  const std::array<bool, 6> cur = {!pins_->Read(pin.loop1Pin),     !pins_->Read(pin.loop2Pin),
                                   !pins_->Read(pin.emergencyPin), !pins_->Read(pin.ticketPin),
                                   !pins_->Read(pin.limitUp),      !pins_->Read(pin.limitDown)};
  value.loop1 = cur[0];
  value.loop2 = cur[1];
  for (size_t i = 0; i < cur.size(); ++i) latest_[i] = cur[i];

  // Fall and rise name the electrical edge: a fall is the input becoming active. Pin levels high,
  // low, low, high give false, true, true, false, so a fall on the second sample and a rise on the
  // fourth.
  value.loop1Fall = !prev_[0] && cur[0];
  value.loop1Rise = prev_[0] && !cur[0];
  value.loop2Fall = !prev_[1] && cur[1];
  value.loop2Rise = prev_[1] && !cur[1];
  // The two buttons have an event for the press only; letting go is no event.
  value.emergency = !prev_[2] && cur[2];
  value.ticket = !prev_[3] && cur[3];
  value.limitTopFall = !prev_[4] && cur[4];
  value.limitTopRise = prev_[4] && !cur[4];
  value.limitDownFall = !prev_[5] && cur[5];
  value.limitDownRise = prev_[5] && !cur[5];

  Callbacks cb;
  // A released button changes the sample without being an event, so the indicator is told about it
  // while nothing is delivered. Copying the callbacks is left out on quiet polls.
  bool changed = cur != prev_;
  bool anyEvent = value.loop1Fall || value.loop1Rise || value.loop2Fall || value.loop2Rise || value.ticket ||
                  value.emergency || value.limitTopFall || value.limitTopRise || value.limitDownFall ||
                  value.limitDownRise;
  if (changed || anyEvent) cb = CallbacksNow();
  if (changed) Indicate(cb.onIndicatorHandler, cur);
  // Stored before delivery, so an edge that is refused below is not seen again on the next poll.
  prev_ = cur;
  if (anyEvent) DeliverEvents(cb);
}

// The time is taken only for accepted events, so a refused one does not prolong the pause. With
// edges of one kind at 0, 0.6 and 1.1 seconds, the first and the third are delivered.
void GpioHandler::Deliver(Kind k, const Callback& f, const char* task) {
  last_[k] = Clock::now();
  tasks_.Spawn(task, f);
}

// Each refusal ends the poll: later events of the same sample are dropped.
void GpioHandler::DeliverEvents(const Callbacks& cb) {
  auto& l = log();
  if (value.loop1Fall) {
    l.Info("loop 1 detected");
    if (!cb.onLoop1FallHandler) return l.Warn("onLoop1Fallhandler not implemented yet");
    if (TooSoon(kLoop1Fall)) return l.Error("too many loop 1 fall detection");
    Deliver(kLoop1Fall, cb.onLoop1FallHandler, "loop1-fall");
  } else if (value.loop1Rise) {
    l.Info("loop 1 released");
    if (!cb.onLoop1RiseHandler) return l.Warn("onLoop1Risehandler not implemented yet");
    if (TooSoon(kLoop1Rise)) return l.Error("too many loop 1 rise detection");
    Deliver(kLoop1Rise, cb.onLoop1RiseHandler, "loop1-rise");
  }

  if (value.loop2Fall) {
    l.Info("loop 2 detected");
    if (!cb.onLoop2FallHandler) return l.Warn("onLoop2Fallhandler not implemented yet");
    if (TooSoon(kLoop2Fall)) return l.Info("too many loop 2 fall detection");
    Deliver(kLoop2Fall, cb.onLoop2FallHandler, "loop2-fall");
  } else if (value.loop2Rise) {
    // A release too soon after the last fall is taken as a flicker of the detector. Moving the
    // fall time to now starts the pause again: with a limit of 500 ms, a fall at 0 and a release
    // at 300 ms, the release is dropped and a new fall is refused until 1300 ms.
    if (Within(kLoop2Fall, loop2DebouncingTime)) {
      last_[kLoop2Fall] = Clock::now();
      return l.Error("loop 2 anomaly. too fast to release");
    }
    l.Info("loop 2 released");
    if (!cb.onLoop2RiseHandler) return l.Warn("onLoop2Risehandler not implemented yet");
    if (TooSoon(kLoop2Rise)) return l.Error("too many loop 2 rise detection");
    Deliver(kLoop2Rise, cb.onLoop2RiseHandler, "loop2-rise");
  }

  if (value.ticket) {
    l.Info("ticket button detected");
    if (!cb.onTicketButtonHandler) return l.Warn("onTicketButtonHandler not implemented yet");
    // The button counts only with a vehicle on loop 1, whether the wired detector or the camera
    // reports it.
    if (!GetLoop1State()) return l.Error("ticket button detected, but loop 1 not detected");
    if (TooSoon(kTicket)) return l.Error("too many ticket button detection");
    // Set by hand because Deliver is not used here, and before the call, so that the pause runs
    // from the press and not from the end of the handler.
    last_[kTicket] = Clock::now();
    // On this thread: no input is sampled until the ticket is dealt with.
    try {
      // An exception is caught right here so that emergency and limit events of the same sample
      // are still handled.
      cb.onTicketButtonHandler();
    } catch (const std::exception& e) {
      l.Errorf("ticket button handler failed: %s", e.what());
    }
  }

  if (value.emergency) {
    l.Info("emergency button detected");
    if (!cb.onEmergencyButtonHandler) return l.Warn("onEmergencyButtonHandler not implemented yet");
    if (!GetLoop1State()) return l.Error("emergency button detected, but loop 1 not detected");
    if (TooSoon(kEmergency)) return l.Error("too many emergency button detection");
    Deliver(kEmergency, cb.onEmergencyButtonHandler, "emergency");
  }

  if (value.limitDownFall) {
    // The lamp is switched before the checks, so it follows the switch even when the event is
    // refused. Both edges of the lower limit give red and both of the upper give green; in
    // between, the last colour stays.
    LedRed();
    l.Info("limit down fall");
    l.Info("barier closed");
    if (!cb.onLimitDownFallHandler) return l.Error("onLimitDownFallHandler not implemented yet");
    // After a rise delivered at 0 ms, a fall at 200 ms is dropped as bounce, while one at 600 ms
    // passes on to the repeat check.
    if (Within(kLimitDownRise, kLimitBounceMs)) return l.Error("limit down bouncing");
    if (TooSoon(kLimitDownFall)) return l.Error("too many limit down fall detection");
    Deliver(kLimitDownFall, cb.onLimitDownFallHandler, "limitdown-fall");
  } else if (value.limitDownRise) {
    LedRed();
    l.Info("limit down rise");
    l.Info("barier opening");
    if (!cb.onLimitDownRiseHandler) return l.Warn("onLimitDownRiseHandler not implemented yet");
    if (Within(kLimitDownFall, kLimitBounceMs)) return l.Error("limit down bouncing");
    if (TooSoon(kLimitDownRise)) return l.Error("too many limit down rise detection");
    Deliver(kLimitDownRise, cb.onLimitDownRiseHandler, "limitdown-rise");
  }

  if (value.limitTopFall) {
    LedGreen();
    l.Info("limit top fall");
    l.Info("barier opened");
    if (!cb.onLimitTopFallHanlder) return l.Warn("onLimitTopFallHanlder not implemented yet");
    if (Within(kLimitTopRise, kLimitBounceMs)) return l.Error("limit top bouncing");
    if (TooSoon(kLimitTopFall)) return l.Error("too many limit top fall detection");
    Deliver(kLimitTopFall, cb.onLimitTopFallHanlder, "limittop-fall");
  } else if (value.limitTopRise) {
    LedGreen();
    l.Info("limit top rise");
    l.Info("barier closing");
    if (!cb.onLimitTopRiseHanlder) return l.Warn("onLimitTopRiseHanlder not implemented yet");
    if (Within(kLimitTopFall, kLimitBounceMs)) return l.Error("limit top bouncing");
    if (TooSoon(kLimitTopRise)) return l.Error("too many limit top rise detection");
    Deliver(kLimitTopRise, cb.onLimitTopRiseHanlder, "limittop-rise");
  }
}

void GpioHandler::Pulse(int relay, int ms, const char* line) {
  // The relay goes high on the caller's thread (a register write): the barrier moves the moment
  // it is asked to, and a locked gate stands open before the start-up goes on. Only the end of
  // the pulse waits on a task.
  log().Info(line);
  pins_->Write(relay, true);
  // The task holds its own share of the pins and does not touch the handler. Stop waits for it, so
  // a shutdown can take as long as the rest of the pulse, but the relay is not left on.
  tasks_.Spawn("gpio-relay", [pins = pins_, relay, ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    pins->Write(relay, false);
  });
}

// The duration is read when the pulse starts, so a new setting counts from the next pulse on.
void GpioHandler::OpenGate() {
  Pulse(pin.relay1Pin, relayOpenDuration, "Open gate.");
}

void GpioHandler::CloseGate() {
  Pulse(pin.relay2Pin, relayCloseDuration, "Close gate.");
}

// One relay output carries both colours, high for green and low for red, so the lamp starts out
// red after the constructor has driven the relays low.
void GpioHandler::LedGreen() {
  pins_->Write(pin.relay4Pin, true);
  log().Info("LED GREEN");
}

void GpioHandler::LedRed() {
  pins_->Write(pin.relay4Pin, false);
  log().Info("LED RED");
}

}  // namespace gpio
