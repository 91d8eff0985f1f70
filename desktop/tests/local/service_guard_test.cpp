// The receive service under attack and under faults: a dead accept loop,
// slow senders holding every slot, guessed codes and log floods.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "service_fixture.hpp"
#include "support/fake_phone.hpp"

namespace svc_test {
namespace {

namespace fp = fake_phone;
using desktop_lib::local::ServiceSettings;

const std::string kTextOk =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

using ServiceGuard = ServiceFixture;

TEST_F(ServiceGuard, AFaultThatEndsTheAcceptLoopIsLoggedReportedAndALaterStartBindsAgain) {
  auto fault = std::make_shared<std::atomic<bool>>(false);
  h().state<ServiceSettings>().accept_fault = [fault] {
    if (fault->load()) throw std::runtime_error("boom");
  };
  const uint16_t port = start();
  ASSERT_NE(port, 0);
  EXPECT_EQ(fp::exchange(port, "GET / HTTP/1.1\r\n\r\n"), kTextOk);

  fault->store(true);
  ASSERT_TRUE(app.host().wait_for("subscription-status", 5s, [](const fw::Json& p) {
    return p == "本地服务已停止: boom";
  }));
  EXPECT_FALSE(desktop_lib::local::local_service_running(h()));
  EXPECT_TRUE(logs.any_contains("本地接收服务 线程异常结束: boom"));

  // The port was given back: the next start binds it again and serves.
  fault->store(false);
  desktop_lib::local::start_local_service(h(), port);
  EXPECT_TRUE(desktop_lib::local::local_service_running(h()));
  EXPECT_EQ(desktop_lib::local::local_service_port(h()), port);
  EXPECT_EQ(fp::exchange(port, "GET / HTTP/1.1\r\n\r\n"), kTextOk);
}

}  // namespace
}  // namespace svc_test
