#pragma once
// The slots of the receive service: the connections it handles at once, in
// the order they were taken in, how many each address holds, and which one
// may be closed to make room for another. Kept under the service's lock.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace pelno::lan {

class SlotBook {
 public:
  struct Slot {
    int fd;
    std::string ip;
    std::chrono::steady_clock::time_point since;
    bool protected_ = false;  // a paired phone's, or its code was accepted
    bool received = false;    // its thread has read a byte of the request
    bool waiting = false;     // its thread waits for the peer's next bytes
  };

  // `max_connections` slots, `max_paired_over_cap` more for paired phones;
  // a connection younger than `reclaim_grace` is never closed to make room.
  SlotBook(unsigned max_connections, unsigned max_paired_over_cap, std::chrono::milliseconds reclaim_grace);

  // Takes a slot for the connection from now on; answers its number.
  uint64_t take(int fd, const std::string& ip, bool protected_);
  // Gives the slot back (nothing when it was closed to make room).
  void release(uint64_t id);
  // The slot, while it is held.
  Slot* find(uint64_t id);

  bool empty() const { return slots_.empty(); }
  unsigned held_by(const std::string& ip) const;

  // Whether a slot is free for one more connection, or was made free by
  // closing one that keeps the service waiting (`reclaimed`).
  bool room_for_one(bool& reclaimed);
  // Room for a paired phone's connection: a free slot, one made free, or
  // room over the cap.
  bool room_for_paired(bool& reclaimed);

 private:
  bool reclaim(std::chrono::steady_clock::time_point now);
  void erase(std::map<uint64_t, Slot>::iterator it);

  unsigned max_connections_;
  unsigned max_paired_over_cap_;
  std::chrono::milliseconds reclaim_grace_;
  std::map<uint64_t, Slot> slots_;
  std::map<std::string, unsigned> slots_of_ip_;
  uint64_t next_ = 0;
};

}  // namespace pelno::lan
