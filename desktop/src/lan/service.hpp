#pragma once
// The TCP receive service: one listening socket and a bounded set of
// service threads, each of which waits in accept, takes a connection in and
// handles it itself (one connection after another); one thread for each
// connection handled at a time, and a couple more waiting in accept. Once
// started it runs for the life of the application; tests (and the headless
// runner's shutdown) may stop it.
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "fw/app.hpp"

namespace pelno::lan {

// Durations and limits of the receive service, kept per application in
// app.state<ServiceSettings>(). The program uses the defaults; tests and
// the headless runner change them before the service starts.
struct ServiceSettings {
  // Address the listening socket is bound to (tests use "127.0.0.1").
  std::string bind_address = "0.0.0.0";
  // Read time-out of every accepted connection.
  std::chrono::milliseconds read_timeout{300000};
  // Longest wait in accept for a connection, while connections are open or
  // waiting, before a service thread looks after the waiting ones and the
  // log (and the wait after an accept that failed for want of descriptors).
  std::chrono::milliseconds accept_backoff{400};
  // Total time a client gets for everything it sends before its pairing
  // code is accepted: the head, the body of a message or offer, the rest
  // of a refused upload.
  std::chrono::milliseconds head_deadline{300000};
  // How long the unread rest of a request is drained after the reply.
  std::chrono::milliseconds drain{200};
  // How long, and how many bytes, a refused upload is still read before
  // its refusal is answered (so that the phone, done sending, reads it).
  std::chrono::milliseconds refusal_drain{5000};
  uint64_t refusal_drain_bytes = 16ull << 20;
  // Connections handled at once. The service threads take every connection
  // off the kernel's queue as it comes; when all slots are taken, a new
  // one waits, unread, for a slot (at most `max_waiting` of them; further
  // ones are closed at once), for at most `max_wait`. A waiting connection gets the slot of one
  // that has not shown an accepted pairing code and is no paired phone's,
  // held for at least `reclaim_grace` while it keeps the service waiting,
  // which is closed to make room (from the address holding the most slots,
  // idle before sending, oldest first). A paired phone's connection never
  // waits and is never closed to make room: it gets such a slot at once,
  // or is handled over the cap, by at most `max_paired_over_cap` beyond it
  // (so that the threads stay bounded; further ones wait, ahead of every
  // other address's).
  unsigned max_connections = 256;
  unsigned max_waiting = 256;
  unsigned max_paired_over_cap = 64;
  // Slots one paired address may hold: a phone sends a few requests at
  // once, and an address is no proof of a phone (a device that took it, a
  // phone app gone wrong). Its further connections wait, unread, until one
  // of its own is done; with `max_connections_per_address` of them held
  // or waiting, further ones are closed at once.
  unsigned max_connections_per_paired_address = 8;
  // How long a connection may wait for a slot: about as long as a phone
  // waits for its answer. One that has waited longer is reset, not served:
  // its phone has given up and may already have sent the request again.
  // (One whose peer has closed or reset it is dropped, unread, as well.)
  std::chrono::milliseconds max_wait{10000};
  // Slots and waiting places that one address may hold together; its
  // further connections are closed at once, unread.
  unsigned max_connections_per_address = 32;
  // Long enough that a phone on a slow link, or on a machine busy with
  // other work, has sent its first bytes before it could count as idle.
  std::chrono::milliseconds reclaim_grace{5000};
  // Interval of the last-peer ticker.
  std::chrono::milliseconds peer_check_interval{10000};
};

// How the accept thread takes a connection off the listening socket, kept
// per application in app.state<ServiceAccept>() and read when the service
// starts: the system's accept4, unless a caller puts something between the
// service and the system. An exception from it ends the accept loop as any
// fault there does.
struct ServiceAccept {
  std::function<int(int fd, sockaddr* address, socklen_t* length, int flags)> call = ::accept4;
};

// Starts the receive service on `port` (0: an ephemeral port) unless
// `enabled` is clear or it already runs; reports through
// `subscription-status` and the log.
void start_local_service(const fw::AppHandle& app, uint16_t port);

// Whether the service runs, and the port its socket is bound to (0 when it
// does not run).
bool local_service_running(const fw::AppHandle& app);
uint16_t local_service_port(const fw::AppHandle& app);
// Why the last start could not listen (the system's error text, as in the
// status "本地服务启动失败: {}"); empty before any start and once listening.
std::string local_service_start_error(const fw::AppHandle& app);

// Stops the accept thread, shuts every open connection and waits until
// all connection threads have ended; a later start binds afresh. The
// program itself never calls this.
void stop_local_service(const fw::AppHandle& app);

}  // namespace pelno::lan
