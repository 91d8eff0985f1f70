// The parts of the receive service on their own: the slot book, the
// waiting list and the count of its threads.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "lan/slot_book.hpp"
#include "lan/waiting_list.hpp"
#include "lan/worker_pool.hpp"

using namespace std::chrono_literals;
using pelno::lan::SlotBook;
using pelno::lan::WaitingList;
using pelno::lan::WorkerPool;

namespace {

// A connected pair of stream sockets; `ours` is the side the service holds.
struct SocketPair {
  int ours = -1, peer = -1;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      ours = fds[0];
      peer = fds[1];
    }
  }
  ~SocketPair() {
    if (ours >= 0) ::close(ours);
    if (peer >= 0) ::close(peer);
  }
  // Whether `ours` was shut or closed by the code under test.
  bool ours_shut() const {
    pollfd p{peer, POLLIN, 0};
    char b;
    return ::poll(&p, 1, 0) == 1 && ::recv(peer, &b, 1, MSG_DONTWAIT) == 0;
  }
};

}  // namespace

TEST(ServiceParts, SlotBookCountsAddressesAndMakesRoomOnlyFromThoseThatKeepItWaiting) {
  SlotBook book(2, 1, 0ms);
  SocketPair a, b, c;
  const uint64_t first = book.take(a.ours, "10.0.0.1", false);
  const uint64_t second = book.take(b.ours, "10.0.0.1", true);
  EXPECT_EQ(book.held_by("10.0.0.1"), 2u);
  EXPECT_EQ(book.held_by("10.0.0.2"), 0u);

  // Full: the idle stranger goes (the protected one never does).
  bool reclaimed = false;
  EXPECT_TRUE(book.room_for_one(reclaimed));
  EXPECT_TRUE(reclaimed);
  EXPECT_EQ(book.find(first), nullptr);
  EXPECT_NE(book.find(second), nullptr);
  EXPECT_TRUE(a.ours_shut());
  EXPECT_EQ(book.held_by("10.0.0.1"), 1u);

  // A stranger whose bytes wait unread is not closed: the service is the
  // slow one then. A paired phone still has the room over the cap.
  const uint64_t third = book.take(c.ours, "10.0.0.2", false);
  ASSERT_EQ(::send(c.peer, "x", 1, 0), 1);
  reclaimed = false;
  EXPECT_FALSE(book.room_for_one(reclaimed));
  EXPECT_FALSE(reclaimed);
  EXPECT_TRUE(book.room_for_paired(reclaimed));
  EXPECT_FALSE(c.ours_shut());

  book.release(third);
  book.release(third);  // twice: nothing more
  book.release(second);
  EXPECT_TRUE(book.empty());
  EXPECT_EQ(book.held_by("10.0.0.1"), 0u);
}

TEST(ServiceParts, WaitingListDropsTheExpiredAndTheGoneAndCountsAddresses) {
  WaitingList list(2, 10s);
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  // The descriptors go to the list, which closes them.
  int fds[3][2];
  for (auto& f : fds) ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, f), 0);
  list.push(list.strangers(), {fds[0][0], "10.0.0.1", t0});
  list.push(list.strangers(), {fds[1][0], "10.0.0.1", t0 + 5s});
  list.push(list.paired(), {fds[2][0], "10.0.0.2", t0 + 5s});
  EXPECT_TRUE(list.full(list.strangers()));
  EXPECT_FALSE(list.full(list.paired()));
  EXPECT_EQ(list.total(), 3u);
  EXPECT_EQ(list.count(), 3u);
  EXPECT_EQ(list.held_by("10.0.0.1"), 2u);

  // Past the wait only the oldest stranger is dropped; a gone peer is
  // dropped whatever its age.
  list.drop_stale(t0 + 11s, true);
  EXPECT_EQ(list.held_by("10.0.0.1"), 1u);
  ::close(fds[2][1]);
  list.drop_stale(t0 + 11s, true);
  EXPECT_TRUE(list.paired().empty());
  EXPECT_EQ(list.count(), 1u);

  list.close_all();
  EXPECT_EQ(list.total(), 0u);
  EXPECT_EQ(list.count(), 0u);
  EXPECT_EQ(list.held_by("10.0.0.1"), 0u);
  for (int i = 0; i < 2; ++i) ::close(fds[i][1]);
}

TEST(ServiceParts, WorkerPoolGrowsWhenTheLastIdleThreadGoesToWorkWithinItsBound) {
  WorkerPool pool(3, 2);
  EXPECT_TRUE(pool.at_rest());
  EXPECT_FALSE(pool.start_work(true));  // one idle left
  EXPECT_TRUE(pool.start_work(true));   // the last: one more
  EXPECT_EQ(pool.threads(), 3u);
  EXPECT_FALSE(pool.start_work(true));  // at the bound
  EXPECT_EQ(pool.threads(), 3u);
  for (int i = 0; i < 3; ++i) pool.end_work();
  EXPECT_TRUE(pool.may_rest());
  pool.leave();
  EXPECT_TRUE(pool.at_rest());
  EXPECT_FALSE(pool.may_rest());

  WorkerPool stopping(3, 1);
  EXPECT_FALSE(stopping.start_work(false));  // the service stops: none starts
  EXPECT_EQ(stopping.threads(), 1u);
}
