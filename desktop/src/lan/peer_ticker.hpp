#pragma once
// The last-peer ticker: the start-up's background task that drops the
// current peer once it has been silent too long.
#include "fw/app.hpp"

namespace pelno::lan {

// Starts a ticker on the application's peer check interval.
void peer_timeout_ticker(const fw::AppHandle& app);

// For tests only: the program and the headless runner leave the ticker to
// end with the application.

// Ends the ticker started by peer_timeout_ticker and waits until a check
// in progress has finished, so that a test's application can go away (or
// its clock move on) with no tick running against it.
void stop_peer_timeout_ticker(const fw::AppHandle& app);

// True while a ticker waits for the current last peer to time out: how a
// test sees that the ticker does not wake at rest.
bool peer_timeout_armed(const fw::AppHandle& app);

}  // namespace pelno::lan
