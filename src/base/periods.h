// Every task that wakes on a timer, with its period, in one place: together they set how often an
// idle gate wakes (the floor that scripts/bench.sh measures) and how soon each watcher notices a
// change. A new periodic task gets its line here; the modules read their period from it.
#pragma once

#include <chrono>

namespace periods {

using std::chrono::milliseconds;
using std::chrono::seconds;

// --- always running
inline constexpr milliseconds kInputPoll{100};   // loops, limit switches and buttons (gpio)
inline constexpr seconds kIndicator{5};          // device indicator: printer, network (gpio)
inline constexpr seconds kResourceReport{10};    // memory and disk report (supervision)
inline constexpr seconds kDisplayMode{10};       // dark or light display by the hour
inline constexpr seconds kFrontEndSchedule{10};  // the front-end's scheduled update, when one is set
inline constexpr milliseconds kCardRound{500};   // card reader rounds (exit gates with the reader)

// --- only while there is something to do
inline constexpr milliseconds kBarrierWatch{100};  // limit switches and loop 2 while the barrier moves
inline constexpr milliseconds kLoop1Check{20};     // a vehicle on loop 1 between wake-ups (cycle monitor)
inline constexpr seconds kStandbyRetry{30};        // the display's standby screen until it takes it
inline constexpr seconds kPaymentRetry{10};        // card payments not yet reported to the back office
inline constexpr seconds kQrisCheckDefault{30};    // QRIS status while a payment screen shows; the gate
                                                   // parameter sets it, this when it is unusable
inline constexpr milliseconds kIntercomPoll{20};   // audio queues while a call runs

}  // namespace periods
