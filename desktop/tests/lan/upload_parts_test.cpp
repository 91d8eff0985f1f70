// The upload receiver's parts on their own: sizes, boundary, names, the
// free-name search, the delimiter scanner and the chunked decoder.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "fw/text.hpp"
#include "lan/transfer_harness.hpp"
#include "lan/chunked.hpp"
#include "lan/multipart.hpp"
#include "lan/save_place.hpp"
#include "lan/upload.hpp"

namespace {

using namespace pelno::lan;

TEST(UploadParts, FormatSize) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {5242880, "5.0 MB"},
      {1073741824, "1.00 GB"},
      {3221225472, "3.00 GB"},
      {UINT64_MAX, "17179869184.00 GB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(format_size(n), text) << n;
}

TEST(UploadParts, BoundaryAndAnnouncedSize) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"multipart/form-data; BOUNDARY=\"AbC\"", "AbC"},
      {"multipart/form-data;boundary=x; charset=utf-8", "x"},
      {"multipart/form-data; boundary=", ""},
      {"multipart/form-data", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [ct, want] : cases) EXPECT_EQ(multipart_boundary(ct), want) << ct;
  EXPECT_EQ(fw::parse_unsigned("+12"), 12u);
  EXPECT_EQ(fw::parse_unsigned("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+", "-1", "1.5", "18446744073709551616", "1 2", "0x10"})
    EXPECT_EQ(fw::parse_unsigned(bad), std::nullopt) << bad;
}

std::string disposition(const std::string& filename_part) {
  return "Content-Disposition: form-data; name=\"file\"; " + filename_part + "\r\nContent-Type: text/plain";
}

std::string times(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(UploadParts, NamesFromPartHeadersAndTheirSavedForms) {
  struct Case {
    std::string filename;  // as sent in the quoted parameter
    std::string name;      // the upload name
    std::string first;     // saved name in an empty folder
    std::string second;    // saved name when the first is there
  } cases[] = {
      // A colon is an ordinary character: only folder separators cut.
      {"a/b\\c:d.txt", "c:d.txt", "c:d.txt", "c:d_1.txt"},
      {"会议 10:30.txt", "会议 10:30.txt", "会议 10:30.txt", "会议 10:30_1.txt"},
      {"%E4%B8%AD.txt", "中.txt", "中.txt", "中_1.txt"},
      {"+", " ", " ", " _1"},
      {".env", ".env", ".env", ".env_1"},
      {"archive.tar.gz", "archive.tar.gz", "archive.tar.gz", "archive.tar_1.gz"},
      {"", "", "file_1", "file_2"},
      {"..", "..", "file_1", "file_2"},
      {"../../etc/passwd", "passwd", "passwd", "passwd_1"},
      {"C:evil.txt", "C:evil.txt", "C:evil.txt", "C:evil_1.txt"},
      // Longer than the file system allows (255 bytes): shortened between
      // whole characters, keeping the start, the number and the extension;
      // the name shown stays the one sent.
      {times("%E4%B8%AD", 200) + ".txt", times("中", 200) + ".txt", times("中", 83) + ".txt",
       times("中", 83) + "_1.txt"},
      {"a" + times("中", 100), "a" + times("中", 100), "a" + times("中", 84), "a" + times("中", 84) + "_1"},
      {std::string(300, 'n') + ".tar.gz", std::string(300, 'n') + ".tar.gz", std::string(252, 'n') + ".gz",
       std::string(250, 'n') + "_1.gz"},
      // Every form is shortened by the same rule: an extension of more than
      // 32 bytes is not kept, the name is cut as a whole and the number ends it.
      {std::string(300, 'f') + "." + std::string(40, 'y'), std::string(300, 'f') + "." + std::string(40, 'y'),
       std::string(255, 'f'), std::string(253, 'f') + "_1"},
      {std::string(213, 'f') + "." + std::string(40, 'y'), std::string(213, 'f') + "." + std::string(40, 'y'),
       std::string(213, 'f') + "." + std::string(40, 'y'), std::string(213, 'f') + "." + std::string(39, 'y') + "_1"},
      {std::string(300, 'f') + "." + std::string(31, 'y'), std::string(300, 'f') + "." + std::string(31, 'y'),
       std::string(223, 'f') + "." + std::string(31, 'y'), std::string(221, 'f') + "_1." + std::string(31, 'y')},
      {"a+b%20c%zz.txt", "a b c%zz.txt", "a b c%zz.txt", "a b c%zz_1.txt"},
      // Control characters (NUL, the rest of C0, DEL, C1) are saved as "_";
      // the name shown stays.
      {"line%0Abreak.txt", "line\nbreak.txt", "line_break.txt", "line_break_1.txt"},
      {"a%00b.txt", std::string("a\0b.txt", 7), "a_b.txt", "a_b_1.txt"},
      {std::string("raw\0.txt", 8), std::string("raw\0.txt", 8), "raw_.txt", "raw__1.txt"},
      {"%1B]0;x%07%7F%C2%85.%09", "\x1b]0;x\x07\x7f\u0085.\t", "_]0;x___._", "_]0;x____1._"},
  };
  testkit::TestApp t;
  int row = 0;
  for (const auto& c : cases) {
    std::string name = upload_name_from_part_headers(disposition("filename=\"" + c.filename + "\""));
    EXPECT_EQ(name, c.name) << c.filename;
    auto folder = t.root() / ("row" + std::to_string(row++)) / "save";
    for (const auto& want : {c.first, c.second}) {
      auto made = create_upload_file(folder, name);
      ASSERT_TRUE(std::holds_alternative<CreatedFile>(made)) << c.filename;
      auto f = std::get<CreatedFile>(made);
      ::close(f.fd);
      EXPECT_EQ(f.path.filename().string(), want) << c.filename;
      EXPECT_LE(f.path.filename().string().size(), 255u);
      EXPECT_EQ(f.path.parent_path(), folder);
      struct stat st;
      ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0111, 0u) << "never executable";
    }
  }
  // Lines without a file name, an unclosed quote, an unquoted value.
  EXPECT_EQ(upload_name_from_part_headers("Content-Disposition: form-data; name=\"file\""), "unnamed_file");
  EXPECT_EQ(upload_name_from_part_headers(disposition("filename=\"open.txt")), "unnamed_file");
  EXPECT_EQ(upload_name_from_part_headers("X-Note: filename=\"no.txt\"\r\n" + disposition("filename=yes.txt; size=3")),
            "yes.txt");
  EXPECT_EQ(upload_name_from_part_headers("content-disposition: form-data; FILENAME=\"Up.TXT\""), "Up.TXT");
}

TEST(UploadParts, CreationFailures) {
  testkit::TestApp t;
  auto folder = t.root() / "full";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "a.txt").put('x');
  for (int i = 1; i <= 998; ++i) std::ofstream(folder / ("a_" + std::to_string(i) + ".txt")).put('x');
  auto made = create_upload_file(folder, "a.txt");
  ASSERT_TRUE(std::holds_alternative<CreateFailure>(made));
  EXPECT_TRUE(std::get<CreateFailure>(made).save_place);
  EXPECT_EQ(std::get<CreateFailure>(made).text, "文件名冲突过多");

  made = create_upload_file(folder / "a.txt" / "sub", "x");
  ASSERT_TRUE(std::holds_alternative<CreateFailure>(made));
  EXPECT_TRUE(std::get<CreateFailure>(made).save_place);
  EXPECT_EQ(std::get<CreateFailure>(made).text.rfind("创建目录失败: ", 0), 0u);
}

// Runs with the current folder set to `dir`, then back where it was.
class InFolder {
 public:
  explicit InFolder(const std::filesystem::path& dir) : back_(std::filesystem::current_path()) {
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
  }
  ~InFolder() { std::filesystem::current_path(back_); }

 private:
  std::filesystem::path back_;
};

// Every path reported is absolute and valid UTF-8, so that it names the
// saved file wherever it is read: a folder that cannot be named so is
// passed over with a warning, and with none left the upload is refused.
TEST(UploadParts, SaveFoldersAreAbsoluteUtf8Paths) {
  xfer_test::LogRecorder log;
  fw::log::ScopedLogger log_guard(&log);
  testkit::TempDir root;
  testkit::TestApp plain;
  testkit::TestApp latin1(root / "caf\xe9");
  const auto downloads = plain.handle().paths().downloads_dir / "Pelno";
  // As the system names the current folder (no link on the way).
  const auto base = std::filesystem::canonical(root.path());
  const auto utf8_cwd = base / "ici";
  const auto latin1_cwd = base / "l\xe0";
  const std::string eilseq = "创建目录失败: Invalid or incomplete multibyte or wide character (os error 84)";
  const struct {
    const char* what;
    bool latin1_downloads;
    std::filesystem::path cwd;
    std::string save_dir;
    std::variant<std::filesystem::path, std::string> want;  // the folder, or the failure's text
    const char* warning;
  } cases[] = {
      {"default", false, utf8_cwd, "", downloads, nullptr},
      {"chosen", false, utf8_cwd, (root / "café").string(), root / "café", nullptr},
      {"chosen, relative", false, utf8_cwd, "in/here", utf8_cwd / "in/here", nullptr},
      {"chosen, not UTF-8", false, utf8_cwd, (root / "caf\xe9").string(), downloads, "保存目录不可用（"},
      {"chosen, relative in a folder not UTF-8", false, latin1_cwd, "in", downloads, "保存目录不可用（"},
      {"Downloads not UTF-8", true, utf8_cwd, "", utf8_cwd / "Pelno", "下载目录不可用（"},
      {"neither Downloads nor the current folder", true, latin1_cwd, "", eilseq, "下载目录不可用（"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InFolder in(c.cwd);
    pelno::config::AppConfig cfg;
    cfg.file_save_dir = c.save_dir;
    const size_t lines_before = log.lines().size();
    auto got = upload_save_folder((c.latin1_downloads ? latin1 : plain).handle(), cfg);
    if (const auto* folder = std::get_if<std::filesystem::path>(&c.want)) {
      ASSERT_TRUE(std::holds_alternative<std::filesystem::path>(got));
      EXPECT_EQ(std::get<std::filesystem::path>(got), *folder);
      EXPECT_TRUE(std::get<std::filesystem::path>(got).is_absolute());
    } else {
      ASSERT_TRUE(std::holds_alternative<CreateFailure>(got));
      EXPECT_TRUE(std::get<CreateFailure>(got).save_place);
      EXPECT_EQ(std::get<CreateFailure>(got).text, std::get<std::string>(c.want));
    }
    const auto lines = log.lines();
    if (c.warning) {
      ASSERT_EQ(lines.size(), lines_before + 1);
      EXPECT_EQ(lines.back().rfind(c.warning, 0), 0u) << lines.back();
      EXPECT_TRUE(fw::is_valid_utf8(lines.back()));
    } else {
      EXPECT_EQ(lines.size(), lines_before);
    }
  }
}

TEST(UploadParts, FittingANameIntoTheFileSystemsLimit) {
  struct Case {
    std::string name;
    size_t limit;
    std::string fitted;
  } cases[] = {
      {"short.txt", 255, "short.txt"},
      {std::string(255, 'a'), 255, std::string(255, 'a')},
      {std::string(256, 'a'), 255, std::string(255, 'a')},
      // The cut never splits a character: 2, 3 and 4 byte ones.
      {"ab" + times("é", 5) + ".md", 10, "abéé.md"},
      {"a" + times("中", 5) + ".md", 10, "a中中.md"},
      {times("😀", 5) + ".md", 10, "😀.md"},
      // No extension: a leading dot, no dot, or one longer than 32 bytes.
      {"." + std::string(20, 'e'), 10, "." + std::string(9, 'e')},
      {"x." + std::string(40, 'e'), 10, "x." + std::string(8, 'e')},
      {"x." + std::string(31, 'e'), 40, "x." + std::string(31, 'e')},
      {"xyz." + std::string(31, 'e'), 34, "xy." + std::string(31, 'e')},
      // An extension that leaves no room for the start is cut as well.
      {"x." + std::string(31, 'e'), 20, "x." + std::string(18, 'e')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_file_name(c.name, c.limit), c.fitted) << c.name;
    EXPECT_TRUE(fw::is_valid_utf8(fit_file_name(c.name, c.limit))) << c.name;
  }
}

// Feeds `stream` to a scanner in pieces of `step` bytes.
std::pair<std::string, bool> scan_all(const std::string& delim, const std::string& stream, size_t first, size_t step,
                                      size_t read_size) {
  DelimiterScanner scan(delim, std::string_view(stream).substr(0, first), read_size);
  size_t pos = std::min(first, stream.size());
  std::string out;
  for (;;) {
    bool found = false;
    auto w = scan.next(found);
    out.append(w);
    if (found) return {out, true};
    auto room = scan.space();
    EXPECT_LE(scan.held(), std::max(first, delim.size()));
    size_t n = std::min({room.size(), step, stream.size() - pos});
    if (n == 0) return {out, false};
    std::memcpy(room.data(), stream.data() + pos, n);
    pos += n;
    scan.commit(n);
  }
}

TEST(UploadParts, ScannerFindsTheClosingDelimiterAcrossReads) {
  const std::string delim = "\r\n--XyZ--";
  std::mt19937 rng(7);
  std::string noise(5000, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  // Content full of near misses: the boundary line without the closing hyphens.
  const std::string content = "a\r\n--XyZ\r\n--XyZ-x\r\n-\r\n--XyZ-" + noise + "\r\n--Xy";
  const std::string stream = content + delim + "\r\ntrailing bytes never written";
  for (size_t first : {size_t(0), size_t(3), size_t(40)})
    for (size_t step : {size_t(1), size_t(2), size_t(9), size_t(4096), stream.size()})
      for (size_t read_size : {size_t(1), size_t(16), size_t(65536)}) {
        auto [out, found] = scan_all(delim, stream, first, step, read_size);
        EXPECT_TRUE(found) << first << "/" << step << "/" << read_size;
        EXPECT_EQ(out, content) << first << "/" << step << "/" << read_size;
      }
  // Without the delimiter the source runs dry; what could begin it stays held.
  auto [out, found] = scan_all(delim, content, 0, 100, 64);
  EXPECT_FALSE(found);
  EXPECT_EQ(out, content.substr(0, content.size() - delim.size()));
}

std::string chunk(const std::string& body, size_t size) {
  std::string out;
  for (size_t i = 0; i < body.size(); i += size) {
    size_t n = std::min(size, body.size() - i);
    out += fmt::format("{:X}{}\r\n", n, i == 0 ? ";ext=1" : "") + body.substr(i, n) + "\r\n";
  }
  return out + "0\r\nX-Trailer: t\r\n\r\n";
}

TEST(UploadParts, ChunkedBodiesAreDecodedWhateverTheReads) {
  std::string body;
  for (int i = 0; i < 3000; ++i) body.push_back(static_cast<char>(i * 7));
  for (size_t chunk_size : {size_t(1), size_t(100), size_t(4096)}) {
    const std::string raw = chunk(body, chunk_size);
    for (size_t step : {size_t(1), size_t(5), size_t(8192)}) {
      size_t pos = 0;
      BodySource src(
          [&](char* b, size_t cap) -> long {
            size_t n = std::min({cap, step, raw.size() - pos});
            std::memcpy(b, raw.data() + pos, n);
            pos += n;
            return static_cast<long>(n);
          },
          raw.substr(0, 3), true);
      pos = 3;
      std::string out;
      char buf[700];
      long n;
      while ((n = src.read(buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
      EXPECT_EQ(n, 0);
      EXPECT_EQ(out, body) << chunk_size << "/" << step;
    }
  }
  for (std::string bad : {"zz\r\n", "3\r\nabcX", "\r\n", "3\nabc"}) {
    ChunkedDecoder d;
    EXPECT_EQ(d.decode(bad.data(), bad.size()), -1) << bad;
  }
}

// A body that is not chunked ends after its declared length: the source
// never asks the connection for a byte past it.
TEST(UploadParts, BodySourceEndsAtTheDeclaredLength) {
  const struct {
    std::string prefix;
    std::string connection;
    std::optional<uint64_t> declared;
    std::string body;
    size_t taken;  // bytes read from the connection
  } cases[] = {
      {"abcdef", "ghi", 3, "abc", 0},
      {"ab", "cdefgh", 5, "abcde", 3},
      {"", "xyz", 0, "", 0},
      {"", "xyz", 3, "xyz", 3},
      {"ab", "cd", 9, "abcd", 2},  // the connection ends first
      {"ab", "cd", std::nullopt, "abcd", 2},
  };
  for (const auto& c : cases) {
    size_t pos = 0;
    BodySource src(
        [&](char* b, size_t cap) -> long {
          size_t n = std::min({cap, size_t{2}, c.connection.size() - pos});
          std::memcpy(b, c.connection.data() + pos, n);
          pos += n;
          return static_cast<long>(n);
        },
        c.prefix, false, c.declared);
    std::string out;
    char buf[4];
    long n;
    while ((n = src.read(buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(n, 0);
    EXPECT_EQ(out, c.body) << c.prefix << "|" << c.connection;
    EXPECT_EQ(pos, c.taken) << c.prefix << "|" << c.connection;
  }
}

}  // namespace
