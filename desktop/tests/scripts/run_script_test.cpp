// scripts/run, the start behind `make run`: what it tells the user about the
// phone side, and the display it asks for. It runs from a copy beside a stand-in for xvfb-session, so no
// X server starts.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

class RunScript : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "scripts");
    fs::copy_file(fs::path(PELNO_SOURCE_DIR) / "scripts" / "run", dir_.path() / "scripts" / "run");
    write_executable(dir_.path() / "scripts" / "xvfb-session", "#!/bin/sh\necho \"xvfb-session $*\"\n");
    write_executable(dir_.path() / "build" / "pelno-desktop", "#!/bin/sh\nexit 0\n");
  }

  static void write_executable(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    fs::permissions(p, fs::perms::owner_all);
  }

  // The config.json the program would read; none when `text` is empty.
  void config(const std::string& text) {
    const fs::path p = dir_.path() / "data" / "com.pelno.desktop" / "config.json";
    fs::create_directories(p.parent_path());
    if (text.empty())
      fs::remove(p);
    else
      std::ofstream(p) << text;
  }

  // The script's standard output, run without a display.
  std::string run() {
    const std::string cmd =
        fmt::format("cd '{}' && env -u DISPLAY XDG_DATA_HOME='{}' HOME='{}' bash scripts/run build 2>&1",
                    dir_.path().string(), (dir_.path() / "data").string(), dir_.path().string());
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
  }

  testkit::TempDir dir_;
};

TEST_F(RunScript, NamesThePortTheProgramWillListenOn) {
  struct Case {
    const char* config;  // "" : no config.json yet
    const char* says;
  } cases[] = {
      {"", "it listens on TCP 18765 (messages, files)"},
      {R"({"mode":"local","local_port":20123,"voice":"冰糖"})", "it listens on TCP 20123 (messages, files)"},
      {"{\n  \"local_port\": 19000,\n  \"file_port\": 18765\n}", "it listens on TCP 19000 (messages, files)"},
      // Numbers the program does not take as a port give its default.
      {R"({"local_port":"20123"})", "it listens on TCP 18765 (messages, files)"},
      {R"({"local_port":20123.5})", "it listens on TCP 18765 (messages, files)"},
      {R"({"local_port":-1})", "it listens on TCP 18765 (messages, files)"},
      // Kept to 16 bits, as the program keeps it.
      {R"({"local_port":85536})", "it listens on TCP 20000 (messages, files)"},
      {R"({"local_port":0})", "it listens on a TCP port the system picks (the Settings tab and the log show it)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    config(c.config);
    const std::string out = run();
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_NE(out.find("and UDP 18766 (discovery)"), std::string::npos) << out;
  }
}

TEST_F(RunScript, LetsTheXServerTakeAFreeDisplay) {
  const std::string out = run();
  EXPECT_NE(out.find("xvfb-session --display auto --desktop -- bash -c"), std::string::npos) << out;
  EXPECT_NE(out.find("build/pelno-desktop"), std::string::npos) << out;
}

}  // namespace
