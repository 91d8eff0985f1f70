// Uploads from a phone over loopback, through our receive service.
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <random>
#include <sstream>

#include "fw/commands.hpp"
#include "shell/commands.hpp"
#include "lan/history.hpp"
#include "lan/pairing_gate.hpp"
#include "lan/transfer_harness.hpp"
#include "lan/transfers.hpp"
#include "support/wait.hpp"

namespace {

using namespace xfer_test;
namespace fs = std::filesystem;

// The multipart delimiter in a body is this text with "--" in front. head() announces it and
// part() and kClose use it, so the three must keep sharing this one constant.
const std::string kB = "----TestBoundary7";

// Sends no Content-Length by default, so the receiver has to find the end of the body by the
// closing delimiter. The blank line that ends the head follows `extra` directly, so header lines
// passed there must each bring their own CRLF.
std::string head(const std::string& code = kCode,
                 const std::string& content_type = "multipart/form-data; boundary=" + kB,
                 const std::string& extra = "") {
  return "POST /upload HTTP/1.1\r\nHost: x\r\nX-Pair-Code: " + code + "\r\nContent-Type: " + content_type + "\r\n" +
         extra + "\r\n";
}
// The name goes in as given, with no escaping, so a test can send percent codes or a raw NUL. File
// bytes start right after the blank line.
std::string part(const std::string& filename) {
  return "--" + kB + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}
// The leading CRLF belongs to the delimiter and not to the file, so it must not turn up in what is
// saved. Defined after kB because it is built from it at start-up.
const std::string kClose = "\r\n--" + kB + "--\r\n";

// The same seed gives the same bytes on each run, so a failure can be repeated. The cast keeps the
// low 8 bits of each number, which yields zeros, line ends and high bytes alike.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a content
// mismatch in the caller.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Built by hand without JSON escaping, so it suits plain paths. Tests with unusual names build the
// reply through fw::Json instead.
std::string saved_json(const fs::path& p) { return R"({"ok":true,"savedPath":")" + p.string() + R"("})"; }

class UploadTest : public ServiceFixture {
 protected:
  // Turns the callback style of invoke into a return value. The answer must arrive before invoke
  // returns, because `out` is a local taken by reference and is read straight afterwards.
  fw::Result<fw::Json> command(const std::string& name, const fw::Json& args) {
    std::optional<fw::Result<fw::Json>> out;
    pelno::shell::build_command_table().invoke(app(), name, args,
                                               [&](fw::Result<fw::Json> r) { out.emplace(std::move(r)); });
    return *out;
  }
  fw::Json history() { return command("get_transfer_history", fw::Json::object()).value(); }
  // Counts directory entries whatever their name, so a partial file left behind is counted too. A
  // folder that was never created counts as 0.
  size_t saved_files() {
    std::error_code ec;
    if (!fs::exists(save_dir(), ec)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(save_dir()), fs::directory_iterator()));
  }
  // The progress reports of one transfer.
  std::vector<fw::Json> progress() { return events("file-transfer-progress"); }
  // Waits for the first report, which tells a test that the receiver has begun the transfer and
  // under which id. It uses EXPECT because ASSERT cannot be used in a function that returns a
  // value; on a timeout the id is empty.
  std::string wait_transfer_id() {
    auto e = t.host->wait_for("file-transfer-progress", testsupport::kGenerousWait);
    EXPECT_TRUE(e.has_value());
    return e ? e->payload["id"].get<std::string>() : "";
  }
};

TEST_F(UploadTest, CurlCommandLineUploadArrivesByteIdenticalAndIsAnnounced) {
  // 3 * 1024 * 1024 + 17 is 3145745, the byte count expected in the log line below, and the
  // notification shows it as 3.0 MB. The extra 17 bytes keep the end of the file off a round
  // buffer size.
  const std::string content = random_bytes(3 * 1024 * 1024 + 17, 1);
  const fs::path src = t.root() / "src" / "photo 1.bin";
  fs::create_directories(src.parent_path());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before curl reads it.
  std::ofstream(src, std::ios::binary) << content;

  // The same file is sent twice. The second upload finds the name taken and must be saved with
  // "_1" before the extension, leaving the first file untouched.
  for (const std::string saved : {"photo 1.bin", "photo 1_1.bin"}) {
    const fs::path reply = t.root() / "reply.txt";
    // --noproxy keeps proxy settings in the environment from diverting the loopback request, and
    // the empty Expect header stops curl from asking for a 100 Continue first. The shell sees
    // single quotes around the paths, so these must not contain one themselves.
    const std::string cmd = fmt::format(
        "curl -sS --noproxy '*' -o '{}' -H 'Expect:' -H 'X-Pair-Code: {}' -H 'X-File-Size: {}' -F 'file=@\"{}\"' "
        "http://127.0.0.1:{}/upload",
        reply.string(), kCode, content.size(), src.string(), port);
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    EXPECT_EQ(slurp(reply), saved_json(save_dir() / saved));
    EXPECT_TRUE(slurp(save_dir() / saved) == content) << saved;
  }

  auto prog = progress();
  // Two uploads with at least a start and an end report each make 4. Reports in between depend on
  // timing, so the checks look at the first of the first upload and the last of the second.
  ASSERT_GE(prog.size(), 4u);
  EXPECT_EQ(prog.front()["status"], "receiving");
  EXPECT_EQ(prog.front()["sent"], 0);
  EXPECT_EQ(prog.front()["size"], content.size());
  EXPECT_EQ(prog.front()["direction"], "incoming");
  EXPECT_EQ(prog.front()["source_ip"], "127.0.0.1");
  // rfind with position 0 tests for a prefix. The id carries the test clock in milliseconds, while
  // the history record below holds the same moment in seconds.
  EXPECT_EQ(prog.front()["id"].get<std::string>().rfind("in-1700000000000-", 0), 0u);
  EXPECT_EQ(prog.back()["status"], "completed");
  EXPECT_EQ(prog.back()["sent"], content.size());

  auto received = events("file-received");
  ASSERT_EQ(received.size(), 2u);
  // Comparing the dumped text checks the order of the keys as well as their values.
  EXPECT_EQ(received[0].dump(), fw::Json({{"filename", "photo 1.bin"},
                                          {"size", content.size()},
                                          {"path", (save_dir() / "photo 1.bin").string()},
                                          {"source_ip", "127.0.0.1"}})
                                    .dump());
  EXPECT_EQ(events("peer-connected").at(0), "127.0.0.1");
  auto notes = events("new-message");
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0]["title"], "文件接收完成");
  EXPECT_EQ(notes[0]["message"], "photo 1.bin (3.0 MB)");
  EXPECT_EQ(notes[0]["package"], "pelno-file");
  EXPECT_EQ(notes[0]["id"], "file-1700000000000");

  fw::Json h = history();
  ASSERT_EQ(h.size(), 2u);
  // The second record keeps the name the phone sent, while its path carries the "_1" name under
  // which the file was really saved.
  EXPECT_EQ(h[1].dump(), fw::Json({{"filename", "photo 1.bin"},
                                   {"size", content.size()},
                                   {"time", 1700000000},
                                   {"peer", "127.0.0.1"},
                                   {"direction", "incoming"},
                                   {"status", "completed"},
                                   {"path", (save_dir() / "photo 1_1.bin").string()}})
                             .dump());
  EXPECT_TRUE(log.has_prefix("文件接收成功: photo 1.bin (3145745 bytes) 来自 127.0.0.1 -> "));
  // Polled, since a toast may be shown after the reply has already gone out.
  EXPECT_TRUE(eventually([&] { return t.toasts->toasts().size() == 2; }));
  // A finished transfer must no longer be listed as active, or its id would stay open to
  // cancelling.
  EXPECT_FALSE(pelno::lan::is_incoming_active(app(), prog.front()["id"]));
}

TEST_F(UploadTest, RefusalsAnswerAfterTheBodyWithTheirReplies) {
  const std::string body = part("a.txt") + "hello" + kClose;
  // Wrong code: JSON 403, counted, and only once the body has been read.
  {
    PhoneClient c(port);
    // The request stops inside the file content, after "hel". Silence for 100 ms then shows that
    // the refusal waits for the rest, which the next send supplies.
    c.send(head("111111") + part("a.txt") + "hel");
    EXPECT_EQ(c.read_reply(100ms), "") << "the rest of the body is drained first";
    c.send(std::string("lo") + kClose);
    EXPECT_EQ(c.read_reply(), reply_json(403, "Forbidden", R"({"ok":false,"error":"forbidden"})"));
  }
  EXPECT_TRUE(log.has_prefix("文件上传配对码不匹配"));
  // The rejected code may be logged, but the right one must not appear in the log.
  for (const auto& l : log.lines()) EXPECT_EQ(l.find(kCode), std::string::npos) << l;
  // No boundary: read to the end, empty 400.
  {
    PhoneClient c(port);
    // With neither a boundary nor a Content-Length the receiver cannot tell where the body ends,
    // so the phone has to close its sending side before a reply can come.
    c.send(head(kCode, "multipart/form-data") + body);
    c.shut_write();
    EXPECT_EQ(c.read_reply(), reply_empty(400, "Bad Request"));
  }
  EXPECT_TRUE(log.has_prefix("文件上传：无法解析 boundary"));
  // Locked out: 429 even with the right code; the boundary is tested first.
  auto& reg = pelno::lan::pair_failure_registry(app());
  // The failures are put straight into the registry under the loopback address, the one this phone
  // connects from, which saves sending five wrong requests.
  for (int i = 0; i < 5; ++i) reg.record_pair_failure(*t.clock, "127.0.0.1");
  EXPECT_EQ(exchange(head() + body), reply_empty(429, "Too Many Requests"));
  {
    PhoneClient c(port);
    c.send(head(kCode, "multipart/form-data") + body);
    c.shut_write();
    EXPECT_EQ(c.read_reply(), reply_empty(400, "Bad Request"));
  }
  // Refused requests must leave no trace of a transfer: no file on disk and no progress report.
  EXPECT_EQ(saved_files(), 0u);
  EXPECT_TRUE(progress().empty());
}

TEST_F(UploadTest, PhoneTextsStayOnOneLogLine) {
  // Saved with "_" for the line feed; the name shown keeps it, escaped in the log.
  const fs::path saved = save_dir() / "line_break.txt";
  // The service decodes %0A into a real line feed before it picks the name for disk, so this
  // checks the handling of the decoded text and not of the percent code.
  EXPECT_EQ(exchange(head() + part("line%0Abreak.txt") + "hi" + kClose),
            reply_json(200, "OK", fw::Json({{"ok", true}, {"savedPath", saved.string()}}).dump()));
  EXPECT_TRUE(log.has_prefix("文件接收成功: line\\x0abreak.txt (2 bytes) 来自 127.0.0.1 -> "));
  // The Unicode line breaks as well: U+2028 in the name.
  EXPECT_EQ(exchange(head() + part("line%E2%80%A8sep.txt") + "hi" + kClose).substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_TRUE(log.has_prefix("文件接收成功: line\\u2028sep.txt (2 bytes) 来自 127.0.0.1 -> "));
  PhoneClient c(port);
  // The pairing code here holds an escape sequence with ESC and BEL. It is refused like other
  // wrong codes, but its text still reaches the log.
  c.send(head("\x1b]0;x\x07") + part("a.txt") + "a" + kClose);
  EXPECT_EQ(c.read_reply(), reply_json(403, "Forbidden", R"({"ok":false,"error":"forbidden"})"));
  EXPECT_TRUE(log.has_prefix("文件上传配对码不匹配，拒绝（收到: \"\\u001b]0;x\\u0007\"）"));
  // Goes over the whole log, so a raw control character in a line not matched above is found as
  // well.
  for (const auto& l : log.lines()) {
    EXPECT_EQ(l.find('\n'), std::string::npos) << l;
    EXPECT_EQ(l.find("\u2028"), std::string::npos) << l;
    EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;
  }
}

TEST_F(UploadTest, NamesAreSavedInSafeFormsWhileThePhonesNameIsShown) {
  std::string long_name;
  for (int i = 0; i < 200; ++i) long_name += "中";
  long_name += ".txt";
  std::string long_saved;
  // Each of these characters takes 3 bytes in UTF-8. 83 of them make 249, and ".txt" brings the
  // name to 253; one more would give 256, past the usual limit of 255 bytes for a file name. The
  // name sent has 604.
  for (int i = 0; i < 83; ++i) long_saved += "中";
  long_saved += ".txt";
  // `sent` is what the request carries, `shown` what events and history report, and `saved` the
  // name on disk. Strings with a NUL are given their length of 8, since the literal would
  // otherwise end at the NUL.
  struct Case {
    std::string sent;
    std::string shown;
    std::string saved;
  } cases[] = {
      {long_name, long_name, long_saved},
      {"会议 10:30.txt", "会议 10:30.txt", "会议 10:30.txt"},
      // A NUL, encoded or raw, is saved as "_" like the other control characters.
      {"nul%00.txt", std::string("nul\0.txt", 8), "nul_.txt"},
      {std::string("raw\0.txt", 8), std::string("raw\0.txt", 8), "raw_.txt"},
  };
  for (const auto& c : cases) {
    const fs::path saved = save_dir() / c.saved;
    EXPECT_EQ(exchange(head() + part(c.sent) + "hi" + kClose),
              reply_json(200, "OK", fw::Json({{"ok", true}, {"savedPath", saved.string()}}).dump()));
    EXPECT_EQ(slurp(saved), "hi");
    // The event is waited for, as the reply alone does not show that it has been recorded.
    ASSERT_TRUE(eventually([&] { return !events("file-received").empty(); }));
    const auto received = events("file-received").back();
    EXPECT_EQ(received["filename"], c.shown);
    EXPECT_EQ(received["path"], saved.string());
    EXPECT_EQ(history().back()["filename"], c.shown);
    EXPECT_EQ(history().back()["path"], saved.string());
    // Every path reported names the file that is there.
    EXPECT_TRUE(fs::is_regular_file(fs::path(received["path"].get<std::string>())));
    // Without this the wait in the next round would be met at once by the event of this one.
    t.host->clear();
  }
}

TEST_F(UploadTest, CreationFailuresAnswerJson500AtOnce) {
  struct Case {
    std::string filename;
    std::string save_dir;
    std::string error;
  } cases[] = {
      {"a.txt", "/proc/pelno-cannot-exist", "创建目录失败: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    // Directories cannot be made under /proc, not even by root, so the failure does not depend on
    // who runs the tests.
    if (!c.save_dir.empty()) edit_config([&](auto& cfg) { cfg.file_save_dir = c.save_dir; });
    PhoneClient phone(port);
    // The whole body arrives with the head; the phone then waits.
    phone.send(head() + part(c.filename) + "data" + kClose);
    // The error text is put through fw::Json so that it is escaped the same way as in a real
    // reply.
    fw::Json body = {{"ok", false}, {"error", c.error}};
    EXPECT_EQ(phone.read_reply(testsupport::kGenerousWait), reply_json(500, "Internal Server Error", body.dump()))
        << c.filename;
  }
  EXPECT_EQ(saved_files(), 0u);
}

TEST_F(UploadTest, PhoneClosingEarlyLeavesNoFileAndRecordsFailure) {
  PhoneClient c(port);
  c.send(head() + part("early.bin") + std::string(500, 'x'));
  // Waiting for the first report makes sure the transfer has begun; otherwise the close could come
  // before there was a transfer to fail.
  const std::string id = wait_transfer_id();
  // Closes just the sending half, so the phone can still read the reply.
  c.shut_write();
  EXPECT_EQ(c.read_reply(), reply_empty(400, "Bad Request"));
  auto p = progress();
  // The start and the failure make exactly two reports, since the test clock is not moved in
  // between.
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1]["status"], "failed");
  EXPECT_EQ(p[1]["error"], "传输中断（连接提前关闭）");
  EXPECT_EQ(p[1]["id"], id);
  EXPECT_EQ(saved_files(), 0u);
  fw::Json h = history();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["status"], "failed");
  EXPECT_EQ(h[0]["filename"], "early.bin");
  // The partial file is gone, so the failed record must not point to it.
  EXPECT_FALSE(h[0].contains("path"));
  EXPECT_TRUE(log.has_prefix("文件上传未完成（连接中断），已删除半成品: "));
}

TEST_F(UploadTest, CancelMidUploadRemovesFileWithoutHistory) {
  PhoneClient c(port);
  c.send(head() + part("big.bin") + std::string(1000, 'y'));
  const std::string id = wait_transfer_id();
  ASSERT_TRUE(command("cancel_file_transfer", {{"id", id}}).ok());
  c.send(std::string(10, 'z'));  // the receiver notices at its next read
  EXPECT_EQ(c.read_reply(), reply_empty(400, "Bad Request"));
  auto p = progress();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1]["status"], "cancelled");
  // Cancelling is the user's choice and not a fault, so the report has no error text, unlike that
  // of a broken connection.
  EXPECT_FALSE(p[1].contains("error"));
  EXPECT_EQ(saved_files(), 0u);
  // A connection that breaks leaves a failed record, but a cancelled transfer leaves none.
  EXPECT_EQ(history(), fw::Json::array());
  // A second cancel with the same id fails, which shows that the transfer was taken off the active
  // ones.
  EXPECT_EQ(command("cancel_file_transfer", {{"id", id}}).error(), "未找到进行中的传输");
}

TEST_F(UploadTest, ProgressComesAtMostEvery100ms) {
  PhoneClient c(port);
  c.send(head() + part("p.bin"));
  // The first report must be out before the clock moves, because the 100 ms are counted from it.
  wait_transfer_id();
  const fs::path file = save_dir() / "p.bin";
  uint64_t sent = 0;
  // Moves the clock before sending, so the receiver meets the new time when it handles the piece,
  // and then waits for the bytes to reach the disk. A failed ASSERT in here leaves the lambda but
  // not the test.
  auto piece = [&](std::chrono::milliseconds advance) {
    t.clock->advance(advance);
    c.send(std::string(1000, 'p'));
    sent += 1000;
    // Written once it cannot begin the delimiter.
    ASSERT_TRUE(eventually([&] { return fs::file_size(file) == sent - (kClose.size() - 2); }));
  };
  auto receiving = [&] {
    size_t n = 0;
    for (const auto& e : progress()) n += e["status"] == "receiving";
    return n;
  };
  // The steps are 100, 0, 0, 99 and 1 ms. The first brings report two, the next three add up to 99
  // and bring none, and the last reaches 100 and brings report three. Completion makes four.
  piece(100ms);
  ASSERT_TRUE(eventually([&] { return receiving() == 2; }));
  piece(0ms);
  piece(0ms);
  piece(99ms);
  piece(1ms);
  ASSERT_TRUE(eventually([&] { return receiving() == 3; }));
  c.send(kClose);
  EXPECT_EQ(c.read_reply(), reply_json(200, "OK", saved_json(file)));
  auto p = progress();
  ASSERT_EQ(p.size(), 4u);
  // Which piece a report carries depends on when the receiver looked at the
  // clock; how many reports came does not.
  EXPECT_LE(p[1]["sent"].get<uint64_t>(), p[2]["sent"].get<uint64_t>());
  // The third report may be made before the fifth piece is written, so it is sure to cover just
  // the first four: 4000 - 23 = 3977 bytes.
  EXPECT_GE(p[2]["sent"].get<uint64_t>(), 4000 - (kClose.size() - 2));
  for (const auto& e : p) EXPECT_EQ(e["size"], 0) << "no x-file-size header";
  // With no declared size, the final figure is the count of bytes received, five pieces of 1000.
  EXPECT_EQ(events("file-received").at(0)["size"], 5000);
}

TEST_F(UploadTest, ChunkedBodyIsDecodedBeforeItIsWritten) {
  const std::string content = random_bytes(200000, 2);
  const std::string body = part("c.bin") + content + kClose;
  std::string raw;
  // The whole multipart body is cut into chunks of 7000 bytes (1b58 in hex), so chunk headers fall
  // inside the file content. If they were not removed, they would end up in the saved file.
  for (size_t i = 0; i < body.size(); i += 7000) {
    size_t n = std::min<size_t>(7000, body.size() - i);
    raw += fmt::format("{:x}\r\n", n) + body.substr(i, n) + "\r\n";
  }
  raw += "0\r\n\r\n";
  EXPECT_EQ(exchange(head(kCode, "multipart/form-data; boundary=" + kB, "Transfer-Encoding: chunked\r\n") + raw),
            reply_json(200, "OK", saved_json(save_dir() / "c.bin")));
  EXPECT_TRUE(slurp(save_dir() / "c.bin") == content);
}

// A body that is not chunked ends after its Content-Length: one that ends
// before its closing delimiter is answered at once, while the phone keeps
// the connection open, and leaves no file.
TEST_F(UploadTest, TheBodyEndsAtItsDeclaredLength) {
  // Reads may wait far longer than the test does, so an answer that came
  // only when a read gave up would come too late.
  pelno::lan::stop_local_service(app());
  // The service is stopped first, so that it starts again with the long limits in place.
  auto& settings = app().state<pelno::lan::ServiceSettings>();
  settings.read_timeout = 600s;
  settings.head_deadline = 600s;
  pelno::lan::start_local_service(app(), 0);
  // Port 0 lets the system choose, so the fixture's port has to be read again or the phones would
  // call the old one.
  port = pelno::lan::local_service_port(app());
  ASSERT_NE(port, 0);

  auto length = [](const std::string& body) { return fmt::format("Content-Length: {}\r\n", body.size()); };
  auto chunked = [](const std::string& body) { return fmt::format("{:x}\r\n", body.size()) + body + "\r\n0\r\n\r\n"; };
  const std::string open_part = part("a.txt") + "hello";
  // Ends with the last "-" of the closing delimiter, without the CRLF after it. Declaring this
  // length must be enough for success.
  const std::string ends_at_delimiter = open_part + "\r\n--" + kB + "--";
  // Used as the declared length while the full delimiter is sent. The missing last "-" does
  // arrive, but beyond the declared end, so it must not count.
  const std::string one_short = ends_at_delimiter.substr(0, ends_at_delimiter.size() - 1);
  const std::string bad = reply_empty(400, "Bad Request");
  const std::string good = reply_json(200, "OK", saved_json(save_dir() / "a.txt"));
  struct Case {
    const char* what;
    std::string headers;  // besides the pairing code and the content type
    std::string sent;     // what follows the head; the phone then waits
    std::string reply;
    const char* status;  // the last progress report; none when no transfer began
  } cases[] = {
      {"no body", "Content-Length: 0\r\n", "", bad, nullptr},
      {"only the closing delimiter", length("--" + kB + "--\r\n"), "--" + kB + "--\r\n", bad, nullptr},
      {"a part without the closing delimiter", length(open_part), open_part, bad, "failed"},
      {"the delimiter past the declared length", length(one_short), ends_at_delimiter + "\r\n", bad, "failed"},
      {"the delimiter as the last declared bytes", length(ends_at_delimiter), ends_at_delimiter + "\r\n", good,
       "completed"},
      // A chunked body ends with its coding, whatever length is declared.
      {"chunked", "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n", chunked(open_part + kClose), good,
       "completed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    t.host->clear();
    // History carries over from one case to the next, so its growth is checked and not its size.
    const size_t history_before = history().size();
    PhoneClient phone(port);
    ASSERT_TRUE(phone.send(head(kCode, "multipart/form-data; boundary=" + kB, c.headers) + c.sent));
    EXPECT_EQ(phone.read_reply(), c.reply);
    auto p = progress();
    if (c.status) {
      ASSERT_FALSE(p.empty());
      EXPECT_EQ(p.back()["status"], c.status);
      ASSERT_EQ(history().size(), history_before + 1);
      EXPECT_EQ(history().back()["status"], c.status);
    } else {
      EXPECT_TRUE(p.empty());
      EXPECT_EQ(history().size(), history_before);
    }
    if (c.reply == good) {
      EXPECT_EQ(slurp(save_dir() / "a.txt"), "hello");
      // The next good case expects the name "a.txt" again; with this file still there it would be
      // saved as "a_1.txt".
      fs::remove(save_dir() / "a.txt");
    }
    EXPECT_EQ(saved_files(), 0u) << "no partial file is left";
  }
}

TEST_F(UploadTest, DiskWriteFailureEndsWithFailedReport) {
  // Files may not grow past 64 KiB for this test; the write then fails.
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // Passing the limit raises SIGXFSZ, which by default ends the process. When it is ignored, the
  // write fails with error 27 instead, and that is the case wanted here.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Lowers just the soft limit, so the old value can be restored without privileges. It holds for
  // the whole test process, so it is put back before the checks.
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string reply = exchange(head() + part("w.bin") + std::string(300 * 1024, 'w') + kClose);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);

  const std::string error = "写盘失败: File too large (os error 27)";
  EXPECT_EQ(reply, reply_json(500, "Internal Server Error", fw::Json({{"ok", false}, {"error", error}}).dump()));
  auto p = progress();
  ASSERT_GE(p.size(), 2u);
  EXPECT_EQ(p.back()["status"], "failed");
  EXPECT_EQ(p.back()["error"], error);
  EXPECT_EQ(saved_files(), 0u);
  // A failed write is reported but not recorded, unlike an upload that the phone breaks off.
  EXPECT_EQ(history(), fw::Json::array());
}

}  // namespace
