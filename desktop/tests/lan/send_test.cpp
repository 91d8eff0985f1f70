// Sending files to a phone's file service (a fake one, and our own service).
#include "lan/send.hpp"

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <random>
#include <sstream>

#include "fw/commands.hpp"
#include "shell/commands.hpp"
#include "lan/peers.hpp"
#include "lan/transfer_harness.hpp"
#include "support/fake_file_service.hpp"
#include "support/wait.hpp"

namespace {

using namespace xfer_test;
using namespace pelno::lan;
namespace fs = std::filesystem;

// The body of an upload is kPrefixHead, the encoded name, kPrefixTail, the file's bytes and
// kSuffix. The header names the boundary with four dashes, and multipart puts two more before each
// delimiter, hence six here.
const std::string kPrefixHead = "------PelnoFileBoundary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"";
const std::string kPrefixTail = "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
// The leading line break belongs to the delimiter and not to the file, so it is there even when
// the file is empty.
const std::string kSuffix = "\r\n------PelnoFileBoundary--\r\n";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the send commands by name through the command table against a fake phone. A test must call
// register_mobile first, or a send finds no target.
class SendTest : public ServiceFixture {
 protected:
  fs::path write_file(const std::string& name, const std::string& content) {
    fs::path p = t.root() / "out" / name;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are on disk before a
    // send opens the file.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // Runs the command `send_file` (a task) and waits for its answer.
  fw::Result<fw::Json> send(const fs::path& file, const fw::Json& target = nullptr,
                            const std::optional<fw::Json>& file_name = std::nullopt) {
    // The callback holds `done` by reference. That is sound because fut.get() below does not
    // return before the answer is set.
    std::promise<fw::Result<fw::Json>> done;
    auto fut = done.get_future();
    // A target of null is passed as an explicit null, while `fileName` is left out unless given,
    // so a test can tell an absent name from a null one.
    fw::Json args = {{"filePath", file.string()}, {"targetIp", target}};
    if (file_name) args["fileName"] = *file_name;
    pelno::shell::build_command_table().invoke(app(), "send_file", args,
                                               [&](fw::Result<fw::Json> r) { done.set_value(std::move(r)); });
    EXPECT_EQ(fut.wait_for(30s), std::future_status::ready);
    return fut.get();
  }
  std::vector<fw::Json> outgoing() {
    std::vector<fw::Json> out;
    // Incoming and outgoing transfers share one event name, so only `direction` tells them apart.
    for (auto& e : events("file-transfer-progress"))
      if (e["direction"] == "outgoing") out.push_back(e);
    return out;
  }
  fw::Json history() {
    // There is no wait here: the command has to answer before invoke returns, or `out` would still
    // be empty when it is read.
    std::optional<fw::Result<fw::Json>> out;
    pelno::shell::build_command_table().invoke(app(), "get_transfer_history", fw::Json::object(),
                                               [&](fw::Result<fw::Json> r) { out.emplace(std::move(r)); });
    return out->value();
  }
  // The events of one send: "sending" 0 first, then "sending" only, then one end.
  void expect_event_order(const std::string& end_status) {
    auto ev = outgoing();
    // Leaves only this helper, not the test, and keeps front() and back() from being called on an
    // empty list.
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev.front()["status"], "sending");
    EXPECT_EQ(ev.front()["sent"], 0);
    // Skips the first and the last event. With just two events the loop does not run at all.
    for (size_t i = 1; i + 1 < ev.size(); ++i) EXPECT_EQ(ev[i]["status"], "sending");
    EXPECT_EQ(ev.back()["status"], end_status);
    EXPECT_EQ(ev.back()["id"], ev.front()["id"]);
    EXPECT_EQ(ev.front()["id"].get<std::string>().rfind("out-1700000000000-", 0), 0u);
  }
  testsupport::FakeFileService phone;
};

TEST_F(SendTest, SendsTheExactRequestAndRecordsCompletion) {
  register_mobile(app(), "127.0.0.1", phone.port(), std::string("Pixel"));
  std::string content(200000, '\0');
  // The fixed seed gives the same bytes in every run. They span the whole byte range, so a path
  // that altered line breaks or stopped at a zero byte would show.
  std::mt19937 rng(3);
  for (auto& c : content) c = static_cast<char>(rng());
  const auto file = write_file("报告 1.pdf", content);
  // Each UTF-8 byte outside the plain set becomes a percent code: 报 is E6 8A A5, 告 is E5 91 8A and
  // the space is 20, while the digit, the dot and the letters stay.
  const std::string enc = "%E6%8A%A5%E5%91%8A%201.pdf";
  ASSERT_EQ(encode_file_name("报告 1.pdf"), enc);

  auto r = send(file);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->is_null());

  auto req = phone.wait_request();
  ASSERT_TRUE(req);
  const std::string prefix = kPrefixHead + enc + kPrefixTail;
  // Content-Length counts the whole multipart body, whereas X-File-Size counts the 200000 bytes of
  // the file alone.
  const uint64_t total = prefix.size() + content.size() + kSuffix.size();
  // The head is compared as a whole, so an added header, such as one the HTTP library puts in by
  // itself, or a changed order fails the test.
  EXPECT_EQ(req->head, fmt::format("POST /upload HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: */*\r\n"
                                   "X-Pair-Code: {}\r\nX-File-Name: {}\r\nX-File-Size: {}\r\n"
                                   "Content-Type: multipart/form-data; boundary=----PelnoFileBoundary\r\n"
                                   "Content-Length: {}\r\n\r\n",
                                   phone.port(), kCode, enc, content.size(), total));
  // Compared inside EXPECT_TRUE so that a mismatch does not print 200000 random bytes.
  EXPECT_TRUE(req->body == prefix + content + kSuffix);

  expect_event_order("completed");
  auto last = outgoing().back();
  // Comparing the whole object also catches a key too many, such as an `error` on a completed
  // send. The id is taken from the event itself, since its end is not known beforehand.
  EXPECT_EQ(last.dump(), fw::Json({{"id", last["id"]},
                                   {"filename", "报告 1.pdf"},
                                   {"size", content.size()},
                                   {"sent", content.size()},
                                   {"status", "completed"},
                                   {"direction", "outgoing"},
                                   {"target", "127.0.0.1"}})
                             .dump());
  fw::Json h = history();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["direction"], "outgoing");
  EXPECT_EQ(h[0]["status"], "completed");
  EXPECT_EQ(h[0]["size"], content.size());
  EXPECT_EQ(h[0]["path"], file.string());
  EXPECT_TRUE(log.has_prefix(fmt::format("文件发送成功: 报告 1.pdf -> http://127.0.0.1:{}", phone.port())));
  EXPECT_FALSE(is_outgoing_active(app(), last["id"]));

  // An empty file: the body is the prefix and the suffix alone.
  ASSERT_TRUE(send(write_file("empty", ""), "127.0.0.1").ok());
  req = phone.wait_request();
  ASSERT_TRUE(req);
  EXPECT_NE(req->head.find("X-File-Size: 0\r\n"), std::string::npos);
  EXPECT_EQ(req->body, kPrefixHead + "empty" + kPrefixTail + kSuffix);
}

// A file dropped from another program is sent from its staged copy, whose
// safe name on disk is not the one the user dropped.
TEST_F(SendTest, AStagedCopyGoesOutUnderTheNameItWasDroppedWith) {
  register_mobile(app(), "127.0.0.1", phone.port(), std::string("Pixel"));
  const auto file = write_file("1797504983576-795915133_a_b.txt", "abc");
  ASSERT_TRUE(send(file, "127.0.0.1", fw::Json("报告:b.txt")).ok());
  auto req = phone.wait_request();
  ASSERT_TRUE(req);
  const std::string enc = encode_file_name("报告:b.txt");
  // The line breaks on both sides pin the complete header line, so a longer name that merely
  // contains this one does not match.
  EXPECT_NE(req->head.find("\r\nX-File-Name: " + enc + "\r\n"), std::string::npos) << req->head;
  EXPECT_EQ(req->body, kPrefixHead + enc + kPrefixTail + "abc" + kSuffix);
  for (const auto& e : outgoing()) EXPECT_EQ(e["filename"], "报告:b.txt");
  fw::Json h = history();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["filename"], "报告:b.txt");
  EXPECT_EQ(h[0]["path"], file.string());  // where the bytes came from

  // A name that is no file name, or none at all, gives the file's own name.
  struct Case {
    const char* why;
    // Optional around a JSON value: nullopt leaves the argument out, a JSON null sends it as null.
    std::optional<fw::Json> name;
  } cases[] = {{"absent", std::nullopt},
               {"null", fw::Json(nullptr)},
               {"empty", fw::Json("")},
               {"dot", fw::Json(".")},
               {"dot-dot", fw::Json("..")},
               {"a path", fw::Json("../x/evil.sh")},
               {"not UTF-8", fw::Json(std::string("bad\xff"))}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    t.host->clear();
    ASSERT_TRUE(send(file, "127.0.0.1", c.name).ok());
    req = phone.wait_request();
    ASSERT_TRUE(req);
    // This name holds only digits, letters, a hyphen, underscores and a dot, so its encoded form
    // is the same text.
    EXPECT_NE(req->head.find("\r\nX-File-Name: 1797504983576-795915133_a_b.txt\r\n"), std::string::npos) << req->head;
    EXPECT_EQ(outgoing().back()["filename"], "1797504983576-795915133_a_b.txt");
  }
  // A name of the wrong type is the command's argument error.
  auto bad = send(file, "127.0.0.1", fw::Json(5));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(),
            "invalid args `fileName` for command `send_file`: invalid type: integer `5`, expected a string");
}

TEST_F(SendTest, RefusalsAndUnreachablePhonesFail) {
  register_mobile(app(), "127.0.0.1", phone.port(), std::nullopt);
  const auto file = write_file("a.txt", "abc");
  // Refusals, a redirect included: it is never followed (the pairing code would travel).
  for (auto [status, text] : {std::pair{404, "404 Not Found"}, std::pair{302, "302 Found"}}) {
    // Drops the events of the round before, as expect_event_order reads everything recorded. The
    // history is not emptied by this.
    t.host->clear();
    phone.set_reply(status, "nope");
    auto r = send(file);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), fmt::format("发送失败: HTTP {}", text));
    expect_event_order("failed");
    // For an HTTP refusal the event carries the bare status, without the prefix that the command's
    // own error has.
    EXPECT_EQ(outgoing().back()["error"], fmt::format("HTTP {}", text));
    // A failed send reports 0 at its end, even though the phone did get the request.
    EXPECT_EQ(outgoing().back()["sent"], 0);
    EXPECT_TRUE(log.has_prefix(fmt::format("文件发送失败: HTTP {} - nope", text)));
    // Takes this round's request off the fake phone, so that the check after the loop would see
    // only an additional one.
    ASSERT_TRUE(phone.wait_request());
  }
  EXPECT_FALSE(phone.wait_request(50ms)) << "no second request after the redirect";

  // A port where nothing listens: refused at once.
  uint16_t closed_port;
  {
    // Lives just long enough to be given a port. Once the block ends the port has no listener, yet
    // its number is known.
    testsupport::FakeFileService gone;
    closed_port = gone.port();
  }
  // Registering the same address again replaces the port, as the URL in the expected error shows.
  register_mobile(app(), "127.0.0.1", closed_port, std::nullopt);
  t.host->clear();
  auto r = send(file);
  ASSERT_FALSE(r.ok());
  const std::string url = fmt::format("http://127.0.0.1:{}/upload", closed_port);
  EXPECT_EQ(r.error().rfind("发送失败: ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("（目标: " + url + "）"), std::string::npos) << r.error();
  expect_event_order("failed");
  // Here the event has the command's full message, unlike the refusals above, where the two texts
  // differ.
  EXPECT_EQ(outgoing().back()["error"], r.error());
  EXPECT_TRUE(log.has_prefix("文件发送请求失败: "));

  fw::Json h = history();
  // One entry each for the 404, the 302 and the closed port.
  ASSERT_EQ(h.size(), 3u);
  for (const auto& item : h) EXPECT_EQ(item["status"], "failed");
}

TEST_F(SendTest, FailuresBeforeTheStartLeaveNoTrace) {
  const auto file = write_file("a.txt", "abc");
  // No phone is registered yet, so the send fails although the file exists.
  auto none = send(file);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "没有已配对的手机设备，请先确保手机 App 在同一 WiFi 下运行");

  register_mobile(app(), "127.0.0.1", phone.port(), std::nullopt);
  // Opening a FIFO for reading normally blocks until a writer comes. None comes here, so an answer
  // at all shows that the send does not hang on it.
  const fs::path fifo = t.root() / "out" / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    fs::path path;
    // With null the one registered phone is chosen, so those cases get past the target and fail at
    // the file.
    fw::Json target;
    std::string error;
  } cases[] = {
      {file, "127.0.0.9", "未找到设备: 127.0.0.9"},
      {t.root() / "missing", nullptr, "打开文件失败: No such file or directory (os error 2)"},
      {t.root() / "out", nullptr, "打开文件失败: Is a directory (os error 21)"},
      {fifo, nullptr, "打开文件失败: Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) {
    auto r = send(c.path, c.target);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(outgoing().empty());
  EXPECT_EQ(history(), fw::Json::array());
  EXPECT_FALSE(phone.wait_request(10ms));
}

TEST_F(SendTest, CancelDuringAStalledSend) {
  register_mobile(app(), "127.0.0.1", phone.port(), std::nullopt);
  phone.set_stall(true);
  // 16 MiB is meant to be more than the socket buffers take in, so the send cannot finish while
  // the phone stalls.
  const auto file = write_file("big.bin", std::string(16 * 1024 * 1024, 'b'));
  // The helper send() would block until the answer, but this test has to act while the send is
  // still running.
  std::promise<fw::Result<fw::Json>> done;
  auto fut = done.get_future();
  pelno::shell::build_command_table().invoke(app(), "send_file", {{"filePath", file.string()}},
                                             [&](fw::Result<fw::Json> r) { done.set_value(std::move(r)); });
  ASSERT_TRUE(phone.wait_stalled());
  // The first progress event is where the id needed for the cancel comes from.
  auto first = t.host->wait_for("file-transfer-progress", testsupport::kGenerousWait);
  ASSERT_TRUE(first);
  const std::string id = first->payload["id"];
  EXPECT_TRUE(is_outgoing_active(app(), id));
  // Let curl fill the socket buffers and block, then cancel.
  ASSERT_TRUE(eventually([&] {
    auto ev = outgoing();
    return ev.back()["sent"].get<uint64_t>() > 0;
  }));
  std::optional<fw::Result<fw::Json>> cancelled;
  pelno::shell::build_command_table().invoke(app(), "cancel_file_transfer", {{"id", id}},
                                             [&](fw::Result<fw::Json> r) { cancelled.emplace(std::move(r)); });
  ASSERT_TRUE(cancelled->ok());
  // The phone is still stalled at this point and is released only at the end, so it is the cancel
  // that ends the send.
  ASSERT_EQ(fut.wait_for(testsupport::kGenerousWait), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "已取消传输");
  expect_event_order("cancelled");
  // More than 0 had been reported before the cancel, so this shows that the count goes back.
  EXPECT_EQ(outgoing().back()["sent"], 0);
  fw::Json h = history();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["status"], "cancelled");
  EXPECT_TRUE(log.has_prefix("文件传输已取消: big.bin"));
  EXPECT_FALSE(is_outgoing_active(app(), id));
  phone.release();
}

TEST_F(SendTest, RoundTripThroughOurOwnReceiveService) {
  // The phone registered here is this app's own receive service, so one app is both sender and
  // receiver.
  register_mobile(app(), "127.0.0.1", port, std::nullopt);
  std::string content(1 << 20, '\0');
  std::mt19937 rng(11);
  for (auto& c : content) c = static_cast<char>(rng());
  const auto file = write_file("旅行 照片.jpg", content);
  auto r = send(file, "127.0.0.1");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(slurp(save_dir() / "旅行 照片.jpg") == content);
  fw::Json h = history();
  // The single transfer is recorded twice, once for each direction.
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0]["direction"], "incoming");
  EXPECT_EQ(h[0]["filename"], "旅行 照片.jpg");
  EXPECT_EQ(h[1]["direction"], "outgoing");
  EXPECT_EQ(h[1]["status"], "completed");
  auto incoming = events("file-transfer-progress");
  // Equal counts mean that no incoming event has another size: each gives the file's 1048576
  // bytes, not the larger multipart body.
  EXPECT_EQ(
      std::count_if(incoming.begin(), incoming.end(),
                    [&](const fw::Json& e) { return e["direction"] == "incoming" && e["size"] == content.size(); }),
      static_cast<long>(std::count_if(incoming.begin(), incoming.end(),
                                      [](const fw::Json& e) { return e["direction"] == "incoming"; })));
}

TEST(SendParts, TargetChoiceAndFileNames) {
  auto phone = [](std::string ip, uint64_t seen) {
    MobilePeer p;
    p.ip = std::move(ip);
    p.last_seen = seen;
    p.id = p.ip;
    return p;
  };
  const std::vector<MobilePeer> phones = {phone("a", 5), phone("b", 9), phone("c", 9), phone("d", 1)};
  EXPECT_EQ(choose_send_target(phones, std::nullopt)->ip, "c");  // newest, the last of equals
  // A named target wins over recency: "d" was seen longest ago. An unknown one is an error and
  // does not fall back to the newest phone.
  EXPECT_EQ(choose_send_target(phones, std::string("d"))->ip, "d");
  EXPECT_EQ(choose_send_target(phones, std::string("x")).error(), "未找到设备: x");
  // Letters, digits and `-_.~` stay as they are. The percent sign is encoded too, so a name that
  // already contains one decodes to itself.
  EXPECT_EQ(encode_file_name("a-Z_0.~ /%"), "a-Z_0.~%20%2F%25");
}

}  // namespace
