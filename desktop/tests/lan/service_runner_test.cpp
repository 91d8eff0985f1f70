// The headless runner as a process: a phone's message comes out as event
// lines, a command call as an answer line, and SIGTERM ends it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "fw/json.hpp"
#include "support/fake_phone.hpp"
#include "support/runner_process.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::RunnerProcess;

TEST(ServiceRunner, CarriesAMessageToEventLinesAndEndsOnSigterm) {
  const testkit::TempDir tmp("pelno-runner");
  const fs::path& dir = tmp.path();
  std::ofstream(dir / "config.json") << R"({"pair_code":"246802","local_port":0,"auto_play":false})";
  {
    RunnerProcess r(RunnerProcess::loopback_args(dir));
    auto ready = r.next([](const fw::Json& j) { return j.contains("ready"); });
    ASSERT_TRUE(ready);
    uint16_t port = (*ready)["ready"]["local_port"].get<uint16_t>();
    ASSERT_NE(port, 0);

    auto reply = fake_phone::exchange(port, fake_phone::post("/", fake_phone::message_body("246802", "T", "M")));
    EXPECT_EQ(fake_phone::status_of(reply), 200);
    auto msg = r.next([](const fw::Json& j) { return j.value("event", "") == "new-message"; });
    ASSERT_TRUE(msg);
    EXPECT_EQ((*msg)["payload"]["title"], "T");
    EXPECT_TRUE(r.next([](const fw::Json& j) { return j.value("event", "") == "peer-connected"; }));

    ASSERT_TRUE(r.send(R"({"cmd":"get_config","id":7})"
                       "\n"));
    auto answer = r.next([](const fw::Json& j) { return j.contains("id"); });
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["id"], 7);
    EXPECT_EQ((*answer)["ok"]["pair_code"], "246802");

    EXPECT_EQ(r.terminate(), 0);
  }
}

TEST(ServiceRunner, ClosedInputEndsItAfterTheAnswersStillDue) {
  const testkit::TempDir tmp("pelno-runner");
  const fs::path& dir = tmp.path();
  std::ofstream(dir / "config.json") << R"({"pair_code":"246802","local_port":0,"enabled":false})";
  {
    RunnerProcess r(RunnerProcess::loopback_args(dir));
    // A task command and a line that is no call, the last without a newline.
    ASSERT_TRUE(r.send(R"({"cmd":"refresh_pair_code","id":"a"})"
                       "\n"
                       R"([1,2])"));
    r.close_input();
    // Every line up to the end of its output, which comes when it exits.
    std::optional<fw::Json> code, refusal;
    while (auto line = r.next([](const fw::Json&) { return true; })) {
      if (line->value("id", "") == "a") code = line;
      if (line->contains("err")) refusal = line;
    }
    ASSERT_TRUE(code);
    ASSERT_TRUE((*code)["ok"].is_string());
    EXPECT_EQ((*code)["ok"].get<std::string>().size(), 6u);
    EXPECT_TRUE(refusal);
    EXPECT_EQ(r.wait_exit(), 0);
  }
}

}  // namespace
