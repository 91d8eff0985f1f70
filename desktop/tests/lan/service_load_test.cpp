// The receive service at its connection cap: many phones at once, a
// paired phone beside an address that churns or hoards connections, and
// the share of slots one address may hold. Every client is on loopback,
// each "address" one of 127.0.0.0/8.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/config.hpp"
#include "lan/offers.hpp"
#include "lan/peers.hpp"
#include "service_fixture.hpp"
#include "support/fake_phone.hpp"
#include "support/wait.hpp"
#include "testkit/threads.hpp"

namespace svc_test {
namespace {

namespace fp = fake_phone;
using pelno::lan::ServiceSettings;

std::string address(int n) { return fmt::format("127.0.{}.{}", 10 + n / 200, 1 + n % 200); }

std::string message(int phone, int i) {
  return fp::post("/", fmt::format(R"({{"title":"t","message":"m","id":"{}-{}","pair_code":"{}"}})", phone, i, kCode));
}

// Keeps a one-address flood going until it is dropped: connections that
// close at once and connections that stay idle until pushed out.
class Churn {
 public:
  Churn(uint16_t port, std::string from) {
    for (int t = 0; t < 3; ++t)
      threads_.emplace_back([this, port, from, t] {
        std::vector<std::unique_ptr<fp::Client>> held;
        while (!stop_.load()) {
          auto c = std::make_unique<fp::Client>(port, from);
          connections_.fetch_add(1);
          if (t == 0) {
            held.push_back(std::move(c));
            if (held.size() > 40) held.erase(held.begin());
          }
        }
      });
  }
  ~Churn() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
  }
  uint64_t connections() const { return connections_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> connections_{0};
  std::vector<std::thread> threads_;
};

using ServiceLoad = ServiceFixture;

TEST_F(ServiceLoad, ThreeHundredPhonesAtOnceAreAllAnswered) {
  uint16_t port = start();
  constexpr int kPhones = 300;
  constexpr int kEach = 20;
  std::vector<std::vector<std::string>> replies(kPhones);
  std::vector<std::thread> phones;
  for (int p = 0; p < kPhones; ++p)
    phones.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) replies[p].push_back(fp::exchange(port, message(p, i), false, 60s, address(p)));
    });
  for (auto& t : phones) t.join();
  int answered = 0;
  std::string odd;
  for (const auto& r : replies)
    for (const auto& one : r) {
      if (one == kJsonOk)
        ++answered;
      else if (odd.empty())
        odd = one.empty() ? "(closed without a reply)" : one;
    }
  EXPECT_EQ(answered, kPhones * kEach) << "first other reply: " << odd;
  EXPECT_TRUE(app.host().wait_for_count("new-message", kPhones * kEach, 10s));
}

TEST_F(ServiceLoad, PairedPhoneIsNeverPushedOutByAChurningAddress) {
  // Few slots, so the churn fills them all and every new connection has to
  // make room.
  auto& s = h().state<ServiceSettings>();
  s.max_connections = 8;
  s.reclaim_grace = 20ms;
  uint16_t port = start();
  const std::string phone = "127.0.5.1";
  ASSERT_EQ(fp::exchange(port, message(0, 0), false, 10s, phone), kJsonOk);
  ASSERT_TRUE(pelno::lan::is_paired_mobile(h(), phone));

  // The churning address first takes every slot with idle connections, so
  // the slots are full however slowly a busy machine runs the churn; from
  // then on each new connection has to push one out.
  const std::string churner = "127.0.6.1";
  std::vector<std::unique_ptr<fp::Client>> idle;
  for (unsigned i = 0; i < s.max_connections; ++i) idle.push_back(std::make_unique<fp::Client>(port, churner));
  Churn churn(port, churner);
  ASSERT_TRUE(testsupport::wait_until([&] { return logs.any_contains("连接数已满，关闭最早的未完成请求"); },
                                      [&] { return fmt::format("{} churned connections", churn.connections()); }));
  constexpr int kMessages = 10;
  int answered = 0;
  for (int i = 1; i <= kMessages; ++i) {
    const std::string req = message(0, i);
    const size_t head_end = req.find("\r\n\r\n") + 4;
    fp::Client c(port, phone);
    ASSERT_TRUE(c.send(req.substr(0, head_end)));
    std::this_thread::sleep_for(200ms);  // the phone's pace, not a wait
    c.send(req.substr(head_end));
    const std::string reply = c.read_all(testsupport::kGenerousWait);
    answered += reply == kJsonOk;
    EXPECT_EQ(reply, kJsonOk) << "message " << i << " beside " << churn.connections() << " churned connections";
  }
  EXPECT_EQ(answered, kMessages);
  // Every message that was taken in was answered: no copies of one, none
  // taken in unanswered.
  EXPECT_TRUE(app.host().wait_for_count("new-message", kMessages + 1, testsupport::kGenerousWait));
  EXPECT_EQ(app.host().events_named("new-message").size(), static_cast<size_t>(kMessages + 1));
}

// (How soon it gets in is a figure of bench/intake; here: that it does.)
TEST_F(ServiceLoad, IdleAndTricklingStrangersLetAPairedPhoneIn) {
  auto& s = h().state<ServiceSettings>();
  s.reclaim_grace = 0ms;  // the strangers are old enough at once
  uint16_t port = start();
  const std::string phone = "127.0.5.2";
  ASSERT_EQ(fp::exchange(port, message(1, 0), false, 10s, phone), kJsonOk);

  // 300 idle and 300 trickling connections, one of each per address.
  std::vector<std::unique_ptr<fp::Client>> idle, trickling;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<fp::Client>(port, address(i)));
    trickling.push_back(std::make_unique<fp::Client>(port, address(i)));
    trickling.back()->send("POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n{");
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop.load()) {
      for (auto& c : trickling) c->send("x");
      std::this_thread::sleep_for(50ms);  // the attacker's pace
    }
  });
  for (int i = 1; i <= 3; ++i)
    EXPECT_EQ(fp::exchange(port, message(1, i), false, testsupport::kGenerousWait, phone), kJsonOk) << "message " << i;
  stop.store(true);
  trickle.join();
}

TEST_F(ServiceLoad, BeyondTheCapNewcomersWaitUnreadButAPairedPhoneDoesNot) {
  auto& s = h().state<ServiceSettings>();
  s.max_connections = 2;
  s.max_waiting = 1;
  uint16_t port = start();
  const std::string phone = "127.0.8.1";
  ASSERT_EQ(fp::exchange(port, message(3, 0), false, 10s, phone), kJsonOk);
  auto cfg = pelno::config::load_config(h());
  cfg.auto_accept_files = false;
  ASSERT_TRUE(pelno::config::write_config(h(), cfg).ok());
  // Two offers with the right code hold both slots while the user decides.
  const std::string offer = fp::post("/request-upload", R"({"filename":"a.txt","size":1})", {{"X-Pair-Code", kCode}});
  fp::Client first(port, "127.0.8.2");
  fp::Client second(port, "127.0.8.3");
  ASSERT_TRUE(first.send(offer));
  ASSERT_TRUE(second.send(offer));
  ASSERT_TRUE(app.host().wait_for_count("file-receive-request", 2, testsupport::kGenerousWait));
  // A stranger waits for a slot, unread; the next one finds no place to
  // wait and is closed at once.
  fp::Client waiting(port, "127.0.8.4");
  ASSERT_TRUE(waiting.send("GET / HTTP/1.1\r\n\r\n"));
  fp::Client turned_away(port, "127.0.8.5");
  EXPECT_TRUE(turned_away.closed_within(testsupport::kGenerousWait));
  // The paired phone is answered at once, over the cap.
  EXPECT_EQ(fp::exchange(port, message(3, 1), false, testsupport::kGenerousWait, phone), kJsonOk);
  EXPECT_EQ(waiting.read_all(100ms), "") << "still waiting while both slots are held";
  // A slot given back goes to the one waiting.
  const auto id = app.host().events_named("file-receive-request").at(0).payload["id"].get<std::string>();
  ASSERT_TRUE(pelno::lan::respond_receive_request(h(), id, false).ok());
  EXPECT_EQ(waiting.read_all(testsupport::kGenerousWait), kTextOk);
  const auto other = app.host().events_named("file-receive-request").at(1).payload["id"].get<std::string>();
  EXPECT_TRUE(pelno::lan::respond_receive_request(h(), other, false).ok());
}

TEST_F(ServiceLoad, AnAddressThatIsNoPairedPhoneHoldsOnlyItsShare) {
  auto& s = h().state<ServiceSettings>();
  s.max_connections_per_address = 4;
  uint16_t port = start();
  std::vector<std::unique_ptr<fp::Client>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<fp::Client>(port, "127.0.7.1"));
    ASSERT_TRUE(held.back()->send("GET"));
  }
  // The fifth from that address is closed unhandled; its share stays held.
  fp::Client fifth(port, "127.0.7.1");
  EXPECT_TRUE(fifth.closed_within(5s));
  EXPECT_FALSE(held.front()->closed_within(100ms));
  // Other addresses, and a paired phone on its share, go on.
  EXPECT_EQ(fp::status_of(fp::exchange(port, "GET / HTTP/1.1\r\n\r\n", false, 5s, "127.0.7.2")), 200);
  ASSERT_EQ(fp::exchange(port, message(2, 0), false, 10s, "127.0.7.3"), kJsonOk);
  std::vector<std::unique_ptr<fp::Client>> phone;
  for (int i = 0; i < 4; ++i) {
    phone.push_back(std::make_unique<fp::Client>(port, "127.0.7.3"));
    ASSERT_TRUE(phone.back()->send("GET"));
  }
  for (auto& c : phone) EXPECT_FALSE(c->closed_within(50ms));
}

TEST_F(ServiceLoad, APairedAddressHoldsOnlyItsShareAndTheThreadsStayBounded) {
  struct Case {
    const char* name;
    unsigned max_connections, over_cap, per_paired;
    size_t handled;  // the connections of the flooding address handled
  };
  // Of the flooding address's connections 5 (its share) are kept open;
  // those not handled wait, unread.
  const Case cases[] = {
      {"its own slots", 8, 64, 3, 3},
      // It takes every slot and the room over the cap: no thread is added.
      {"every slot and the room over the cap", 2, 1, 8, 3},
  };
  constexpr size_t kKept = 5;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& s = h().state<ServiceSettings>();
    s.max_connections = c.max_connections;
    s.max_paired_over_cap = c.over_cap;
    s.max_connections_per_paired_address = c.per_paired;
    s.max_connections_per_address = kKept;
    const uint16_t port = start();
    // Two paired phones; one address of them opens far more connections
    // than a phone does and keeps them open without a word.
    const std::string taken = fmt::format("127.0.9.{}", ++n), other = fmt::format("127.0.9.{}", ++n);
    ASSERT_EQ(fp::exchange(port, message(10 + n, 0), false, 10s, taken), kJsonOk);
    ASSERT_EQ(fp::exchange(port, message(20 + n, 0), false, 10s, other), kJsonOk);
    const int threads_before = testkit::thread_count();
    std::vector<std::unique_ptr<fp::Client>> flood;
    for (int i = 0; i < 40; ++i) flood.push_back(std::make_unique<fp::Client>(port, taken));
    size_t closed = 0;
    for (size_t i = 0; i < flood.size(); ++i) {
      const bool was_closed = flood[i]->closed_within(i < kKept ? 100ms : testsupport::kGenerousWait);
      closed += was_closed;
      EXPECT_EQ(was_closed, i >= kKept) << "connection " << i;
    }
    EXPECT_EQ(closed, flood.size() - kKept);
    // One thread for each connection handled and a few waiting in accept,
    // not one for each connection.
    EXPECT_LE(testkit::thread_count(), threads_before + static_cast<int>(c.handled) + 3);
    // While a slot is left, another paired phone does not wait for it.
    if (c.handled < c.max_connections) {
      EXPECT_EQ(fp::exchange(port, message(20 + n, 1), false, testsupport::kGenerousWait, other), kJsonOk);
    }
    flood.clear();
    pelno::lan::stop_local_service(h());
  }
}

TEST_F(ServiceLoad, TheWaitingListServesOnlyPhonesThatStillWait) {
  auto& s = h().state<ServiceSettings>();
  s.max_connections = 1;
  s.max_wait = 10s;
  const uint16_t port = start();
  auto cfg = pelno::config::load_config(h());
  cfg.auto_accept_files = false;
  ASSERT_TRUE(pelno::config::write_config(h(), cfg).ok());
  // An offer with the right code holds the only slot while the user decides.
  fp::Client offer(port, "127.0.11.1");
  ASSERT_TRUE(offer.send(fp::post("/request-upload", R"({"filename":"a.txt","size":1})", {{"X-Pair-Code", kCode}})));
  ASSERT_TRUE(app.host().wait_for_count("file-receive-request", 1, testsupport::kGenerousWait));
  auto whole = [](const char* id) {
    return fp::post("/", fmt::format(R"({{"title":"t","message":"m","id":"{}","pair_code":"{}"}})", id, kCode));
  };
  // Waited longer than a phone waits for its answer: reset, not served.
  fp::Client old(port, "127.0.11.2");
  ASSERT_TRUE(old.send(whole("old")));
  EXPECT_EQ(old.read_all(100ms), "") << "waits while the slot is held";
  app.clock().advance(11s);
  EXPECT_TRUE(old.closed_within(testsupport::kGenerousWait));
  // Sent its whole message and closed its socket: dropped unread, though
  // its bytes wait in the socket.
  auto gone = std::make_unique<fp::Client>(port, "127.0.11.3");
  ASSERT_TRUE(gone->send(whole("gone")));
  gone.reset();
  // A message without a length ends where the phone closes its sending
  // side: that close is no giving up.
  fp::Client half(port, "127.0.11.4");
  ASSERT_TRUE(half.send(fmt::format(
      "POST / HTTP/1.1\r\nHost: x\r\n\r\n{{\"title\":\"t\",\"id\":\"half\",\"pair_code\":\"{}\"}}", kCode)));
  half.shutdown_write();
  fp::Client fresh(port, "127.0.11.5");
  ASSERT_TRUE(fresh.send(whole("fresh")));

  const auto id = app.host().events_named("file-receive-request").at(0).payload["id"].get<std::string>();
  ASSERT_TRUE(pelno::lan::respond_receive_request(h(), id, false).ok());
  EXPECT_EQ(half.read_all(testsupport::kGenerousWait), kJsonOk);
  EXPECT_EQ(fresh.read_all(testsupport::kGenerousWait), kJsonOk);
  // One slot, first come first served: the two dropped ones, had they been
  // served, would have been before these.
  std::vector<std::string> ids;
  for (const auto& e : app.host().events_named("new-message")) ids.push_back(e.payload["id"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"half", "fresh"}));
  EXPECT_FALSE(pelno::lan::is_paired_mobile(h(), "127.0.11.2"));
  EXPECT_FALSE(pelno::lan::is_paired_mobile(h(), "127.0.11.3"));
}

}  // namespace
}  // namespace svc_test
