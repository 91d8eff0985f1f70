// The monitor start: status texts, one service for overlapping starts, a
// retry after a failed bind, and the start_monitor command.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <latch>
#include <thread>

#include "fw/commands.hpp"
#include "lan/monitor.hpp"
#include "service_fixture.hpp"

namespace svc_test {
namespace {

using pelno::lan::local_service_port;
using pelno::lan::local_service_running;
using pelno::lan::run_local_monitor;

const std::string kConnecting = "正在连接本地服务...";
const std::string kConnected = "已连接 · 本地 WiFi 直连";

using ServiceMonitor = ServiceFixture;

// Loads the stored config first, so the fields other than these two keep their values. A failed
// ASSERT in here ends only this helper: the calling test is marked as failed but runs on.
void set_config(const fw::AppHandle& app, uint16_t port, bool enabled) {
  auto cfg = pelno::config::load_config(app);
  cfg.local_port = port;
  cfg.enabled = enabled;
  ASSERT_TRUE(pelno::config::write_config(app, cfg).ok());
}

TEST_F(ServiceMonitor, DisabledStartsNothing) {
  set_config(h(), 0, false);
  run_local_monitor(h());
  EXPECT_EQ(statuses(), (std::vector<std::string>{kConnecting, "监控已关闭"}));
  EXPECT_FALSE(local_service_running(h()));
  EXPECT_EQ(logs.count_prefix("监控未启用，不启动本地接收服务"), 1u);
}

TEST_F(ServiceMonitor, OverlappingStartsStartTheServiceOnce) {
  fw::CommandTable table;
  pelno::lan::register_monitor_commands(table);
  // Holds each thread until both have arrived, so that the two starts overlap as closely as the
  // scheduler allows.
  std::latch go(2);
  // A default Json is null, which is also the answer expected on success; starting from a string
  // lets the null check below prove that the callback wrote it.
  fw::Json answer = "unset";
  std::latch answered(1);
  std::thread a([&] {
    go.arrive_and_wait();
    run_local_monitor(h());
  });
  std::thread b([&] {
    go.arrive_and_wait();
    table.invoke(h(), "start_monitor", fw::Json::object(), [&](fw::Result<fw::Json> r) {
      answer = r ? *r : fw::Json(r.error());
      answered.count_down();
    });
  });
  a.join();
  b.join();
  // Joining b does not depend on the callback having run, so the latch is what makes reading
  // answer below sound.
  answered.wait();
  EXPECT_TRUE(answer.is_null());
  EXPECT_TRUE(local_service_running(h()));
  EXPECT_EQ(logs.count_prefix("本地接收服务已启动，监听端口"), 1u);
  // One start line and one already-running line together show that the losing start found the
  // service instead of binding again.
  EXPECT_EQ(logs.count_prefix("本地接收服务已在运行"), 1u);
  // The two starts interleave in any order; each reports the same two texts.
  auto seen = statuses();
  std::sort(seen.begin(), seen.end());
  std::vector<std::string> want = {kConnecting, kConnecting, kConnected, kConnected};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(seen, want);
  // A changed port is not applied to the running service.
  uint16_t port = local_service_port(h());
  // Picks a different valid port: 40000 gives 40001, while 65535 + 1 would be cut to 0 by the
  // cast, so 1 is used.
  set_config(h(), static_cast<uint16_t>(port == 65535 ? 1 : port + 1), true);
  run_local_monitor(h());
  EXPECT_EQ(local_service_port(h()), port);
}

TEST_F(ServiceMonitor, TakenPortIsReportedAndALaterStartRetries) {
  int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed sin_port lets the kernel pick a free port, which getsockname reads back below.
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // On Linux a listening socket blocks a second bind even if both sides set SO_REUSEADDR.
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t port = ntohs(a.sin_port);
  set_config(h(), port, true);

  run_local_monitor(h());
  const std::string failed = "本地服务启动失败: Address already in use (os error 98)";
  EXPECT_EQ(statuses(), (std::vector<std::string>{kConnecting, failed}));
  EXPECT_TRUE(logs.any_contains("本地接收服务启动失败: Address already in use (os error 98)"));
  EXPECT_FALSE(local_service_running(h()));

  ::close(blocker);
  run_local_monitor(h());
  // The recorded statuses add up over both runs, so the failed attempt's two texts come first.
  EXPECT_EQ(statuses(), (std::vector<std::string>{kConnecting, failed, kConnecting, kConnected}));
  EXPECT_TRUE(local_service_running(h()));
  EXPECT_EQ(local_service_port(h()), port);
}

}  // namespace
}  // namespace svc_test
