// The headless runner as a process, driven the way the pages drive the
// program: a phone's offer answered by a command line, an upload cancelled
// by one, an upload saved into the default folder, a send to a phone's file
// service and the history that results.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fw/json.hpp"
#include "support/fake_file_service.hpp"
#include "support/fake_phone.hpp"
#include "support/runner_process.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::RunnerProcess;

constexpr const char* kCode = "246802";
// Delimiter lines in the body put two more hyphens in front, so the four here become six there;
// the header names the boundary without them.
const std::string kB = "----RunnerBoundary";

// No Content-Length is given, so a test may send any part of the body and pause; the end is marked
// by kClose alone.
std::string upload_head() {
  return "POST /upload HTTP/1.1\r\nHost: x\r\nX-Pair-Code: " + std::string(kCode) +
         "\r\nContent-Type: multipart/form-data; boundary=" + kB + "\r\n\r\n";
}
// Ends with the blank line after the part's headers, so the file's content must follow directly.
std::string part(const std::string& name) {
  return "--" + kB + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}
// The leading line break belongs to the delimiter, not to the file: "hello" followed by this is
// saved as 5 bytes.
const std::string kClose = "\r\n--" + kB + "--\r\n";

std::string json_reply(int status, const char* reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// A file that cannot be opened gives an empty string, which then fails the comparison with the
// expected content.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The steps share one runner and build on each other: the history read at the end holds what the
// earlier steps left. Each command has its own id, 1 to 4, by which its answer is found.
TEST(TransferRunner, OffersUploadsCancelsAndSendsThroughCommandLines) {
  const testkit::TempDir tmp("pelno-xrunner");
  const fs::path& dir = tmp.path();
  // Started first because its port goes into the configuration, and declared outside the runner's
  // scope so that it outlives the runner.
  testsupport::FakeFileService phone;
  {
    fw::Json peer = {{"id", fmt::format("127.0.0.1:{}", phone.port())},
                     {"file_server", phone.base_url()},
                     {"ip", "127.0.0.1"},
                     {"last_seen", 1},
                     {"device_name", "P-01"},
                     {"online", false}};
    // Port 0 leaves the choice to the system, and the ready line tells the result. With
    // auto_accept_files off, the offer below needs a command to answer it.
    fw::Json cfg = {{"pair_code", kCode},
                    {"local_port", 0},
                    {"auto_play", false},
                    {"auto_accept_files", false},
                    {"paired_mobiles", fw::Json::array({peer})}};
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // the runner starts.
    std::ofstream(dir / "config.json") << cfg.dump();
  }
  {
    RunnerProcess r(RunnerProcess::loopback_args(dir));
    auto ready = r.next([](const fw::Json& j) { return j.contains("ready"); });
    ASSERT_TRUE(ready);
    const uint16_t port = (*ready)["ready"]["local_port"].get<uint16_t>();
    ASSERT_NE(port, 0);

    // An offer waits for the user's answer, given as a command line.
    std::string offer_reply;
    // The exchange blocks until the offer is answered, and the answer is sent from the test's own
    // thread, so the two cannot share one.
    std::thread offer([&] {
      offer_reply = fake_phone::exchange(
          port, fake_phone::post("/request-upload", R"({"filename":"a.txt","size":5})", {{"X-Pair-Code", kCode}}));
    });
    auto request = r.event("file-receive-request");
    // A plain if, not an ASSERT: returning here would destroy a thread not yet joined, which ends
    // the whole process. The ASSERT comes after the join.
    if (request) {
      EXPECT_EQ((*request)["payload"]["filename"], "a.txt");
      r.call(1, "respond_receive_request", {{"id", (*request)["payload"]["id"]}, {"accept", true}});
    }
    offer.join();
    ASSERT_TRUE(request);
    auto answered = r.answer(1);
    ASSERT_TRUE(answered);
    // The key is looked for first, so that a missing "ok" is not taken for a null one.
    EXPECT_TRUE(answered->contains("ok") && (*answered)["ok"].is_null()) << answered->dump();
    EXPECT_EQ(offer_reply, json_reply(200, "OK", R"({"ok":true})"));

    // An upload cancelled while it runs.
    {
      fake_phone::Client c(port);
      // Without a closing delimiter the upload cannot complete, so it is still running when the
      // cancel arrives.
      ASSERT_TRUE(c.send(upload_head() + part("big.bin") + std::string(1000, 'y')));
      auto started = r.event("file-transfer-progress", [](const fw::Json& p) { return p["status"] == "receiving"; });
      ASSERT_TRUE(started);
      r.call(2, "cancel_file_transfer", {{"id", (*started)["payload"]["id"]}});
      auto cancelled = r.answer(2);
      ASSERT_TRUE(cancelled);
      EXPECT_TRUE(cancelled->contains("ok")) << cancelled->dump();
      c.send(std::string(10, 'z'));  // noticed at the receiver's next read
      EXPECT_EQ(c.read_all(), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      EXPECT_TRUE(r.event("file-transfer-progress", [](const fw::Json& p) { return p["status"] == "cancelled"; }));
    }

    // An upload saved into the default folder, Downloads joined with "Pelno".
    const fs::path saved = dir / "Downloads" / "Pelno" / "a.txt";
    // The expected body is built as JSON too, so that any character in the path that needs
    // escaping is escaped.
    EXPECT_EQ(fake_phone::exchange(port, upload_head() + part("a.txt") + "hello" + kClose),
              json_reply(200, "OK", fw::Json({{"ok", true}, {"savedPath", saved.string()}}).dump()));
    EXPECT_EQ(slurp(saved), "hello");
    EXPECT_TRUE(r.event("file-received"));

    // A send to the paired phone's file service.
    const fs::path source = dir / "out.bin";
    std::ofstream(source, std::ios::binary) << "payload bytes";
    // Names the phone by its address alone; the runner knows the port of the file service only
    // from the paired entry in its configuration.
    r.call(3, "send_file", {{"filePath", source.string()}, {"targetIp", "127.0.0.1"}});
    auto sent = r.answer(3);
    ASSERT_TRUE(sent);
    EXPECT_TRUE(sent->contains("ok") && (*sent)["ok"].is_null()) << sent->dump();
    auto got = phone.wait_request();
    ASSERT_TRUE(got);
    // Takes in the blank line before the content and the line break after it, so bytes added at
    // either end would be noticed.
    EXPECT_NE(got->body.find("\r\n\r\npayload bytes\r\n"), std::string::npos);
    EXPECT_TRUE(r.event("file-transfer-progress",
                        [](const fw::Json& p) { return p["direction"] == "outgoing" && p["status"] == "completed"; }));

    // The cancelled upload left no history; the saved upload and the send did.
    r.call(4, "get_transfer_history", fw::Json::object());
    auto history = r.answer(4);
    ASSERT_TRUE(history);
    const fw::Json& list = (*history)["ok"];
    // Must hold before the entries are indexed; an entry for big.bin would make it 3.
    ASSERT_EQ(list.size(), 2u) << history->dump();
    // The earlier transfer comes first: the upload at 0, the send at 1.
    EXPECT_EQ(list[0]["filename"], "a.txt");
    EXPECT_EQ(list[0]["direction"], "incoming");
    EXPECT_EQ(list[1]["filename"], "out.bin");
    EXPECT_EQ(list[1]["direction"], "outgoing");
    EXPECT_EQ(list[1]["status"], "completed");
  }
}

}  // namespace
