#pragma once
// The last-peer ticker: the start-up's background task that drops the
// current peer once it has been silent too long.
#include "fw/app.hpp"

namespace pelno::lan {

// Starts a ticker on the application's peer check interval.
void peer_timeout_ticker(const fw::AppHandle& app);

// Control of the ticker for tests and the headless runner.

// Ends the ticker started by peer_timeout_ticker and waits until a check
// in progress has finished. The program itself never calls this.
void stop_peer_timeout_ticker(const fw::AppHandle& app);

// True while a ticker waits for the current last peer to time out.
bool peer_timeout_armed(const fw::AppHandle& app);

}  // namespace pelno::lan
