// The guard of thread bodies: what it logs, what it hands on, and that
// nothing leaves it.
#include "fw/thread_guard.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Records each logged line as "target|message", so one string comparison checks both parts, and
// expects every line to arrive at Error level.
class Lines final : public fw::log::Logger {
 public:
  bool enabled(fw::log::Level) const override { return true; }
  void log(fw::log::Level level, std::string_view target, std::string_view message) override {
    std::lock_guard lk(mu);
    EXPECT_EQ(level, fw::log::Level::Error);
    lines.push_back(std::string(target) + "|" + std::string(message));
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(ThreadGuard, LogsWhatEndedTheBodyAndHandsItOn) {
  struct Case {
    const char* name;
    std::function<void()> body;
    std::function<void(const std::string&)> on_failure;
    bool ok;
    std::vector<std::string> lines;
    std::string handed;
  };
  // In the last case the reaction receives "first" and then throws "second", so two lines are
  // logged while the handed text stays "first".
  const std::vector<Case> cases = {
      {"returns", [] {}, nullptr, true, {}, ""},
      {"standard exception",
       [] { throw std::runtime_error("boom"); },
       nullptr,
       false,
       {"t|worker 线程异常结束: boom"},
       "boom"},
      {"anything else", [] { throw 42; }, nullptr, false, {"t|worker 线程异常结束: 未知异常"}, "未知异常"},
      {"the reaction throws too",
       [] { throw std::logic_error("first"); },
       [](const std::string&) { throw std::runtime_error("second"); },
       false,
       {"t|worker 线程异常结束: first", "t|worker 线程异常结束: second"},
       "first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the route that points at it, so it is destroyed after the route; a new one
    // per case keeps lines from carrying over.
    Lines lines;
    fw::log::ScopedLogger route(&lines);
    std::string handed;
    bool ok = fw::guarded_thread("t", "worker", c.body, [&](const std::string& why) {
      // Stored before the case's own reaction runs, since that may throw and the text would be
      // lost.
      handed = why;
      // Calling an empty std::function throws std::bad_function_call, so cases with nullptr must
      // skip it.
      if (c.on_failure) c.on_failure(why);
    });
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(lines.lines, c.lines);
    EXPECT_EQ(handed, c.handed);
  }
}

TEST(ThreadGuard, PlainGuardNamesWhatFailed) {
  Lines lines;
  fw::log::ScopedLogger route(&lines);
  // The given text stands unchanged before the colon, whereas guarded_thread adds wording after
  // the thread's name.
  EXPECT_FALSE(fw::guarded("t", "事件监听失败", [] { throw std::runtime_error("x"); }));
  EXPECT_EQ(lines.lines, std::vector<std::string>{"t|事件监听失败: x"});
}

}  // namespace
