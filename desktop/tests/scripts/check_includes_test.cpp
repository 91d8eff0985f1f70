// scripts/check-includes, the include wall the build runs before it
// compiles: on a small tree of units with include roots as the build makes
// them, which includes it refuses (naming file and line) and which it lets
// through. The CTest include_wall runs it on the real tree.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out;  // standard output and error
};

class CheckIncludes : public ::testing::Test {
 protected:
  // A source tree: fw (with the host fw/gtk below it), lan and shell
  // (beside each other under src), a program's main beside fw, and each
  // unit's include root (links to its headers under their include path).
  void SetUp() override {
    write(src("fw/app.hpp"), "#pragma once\n");
    write(src("fw/app.cpp"), "#include \"fw/app.hpp\"\n");
    write(src("fw/gtk/gtk_host.hpp"), "#pragma once\n");
    write(src("src/shell/geometry.hpp"), "#pragma once\n");
    write(src("src/lan/service.hpp"), "#pragma once\n#include \"fw/app.hpp\"\n");
    write(src("src/lan/service_fixture.hpp"), "#pragma once\n");
    root("pelno_fw", "fw/app.hpp", "fw/app.hpp");
    root("pelno_fw_gtk", "fw/gtk/gtk_host.hpp", "fw/gtk/gtk_host.hpp");
    root("pelno_shell", "src/shell/geometry.hpp", "shell/geometry.hpp");
    root("pelno_lan", "src/lan/service.hpp", "lan/service.hpp");
  }

  fs::path src(const std::string& rel) const { return dir_.path() / "src" / rel; }

  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  void root(const std::string& target, const std::string& header, const std::string& include_path) {
    const fs::path link = dir_.path() / "include" / target / include_path;
    fs::create_directories(link.parent_path());
    fs::create_symlink(src(header), link);
  }

  // A manifest for `target` compiling `files` against the roots of `roots`.
  fs::path manifest(const std::string& target, const std::vector<std::string>& files,
                    const std::vector<std::string>& roots) {
    std::string text = fmt::format("target {}\n", target);
    for (const auto& r : roots) text += fmt::format("root {}\n", (dir_.path() / "include" / r).string());
    text += "root \n";  // a target with no include directories writes this
    for (const auto& f : files) text += fmt::format("file {}\n", src(f).string());
    const fs::path p = dir_.path() / "wall" / (target + ".txt");
    write(p, text);
    return p;
  }

  static Outcome run(const std::vector<fs::path>& manifests) {
    std::string cmd = fmt::format("bash '{}/scripts/check-includes'", PELNO_SOURCE_DIR);
    for (const auto& m : manifests) cmd += fmt::format(" '{}'", m.string());
    cmd += " 2>&1";
    Outcome o;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return o;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) o.out.append(buf, n);
    const int st = ::pclose(p);
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return o;
  }

  testkit::TempDir dir_;
};

TEST_F(CheckIncludes, RefusesAnIncludeThatGetsPastTheRootsAndNamesFileAndLine) {
  struct Case {
    const char* include;
    const char* says;
  } cases[] = {
      // Upward out of the unit, into a neighbour and into the host.
      {"#include \"../shell/geometry.hpp\"", "leaves its folder by a relative path"},
      {"#include \"../../fw/gtk/gtk_host.hpp\"", "leaves its folder by a relative path"},
      // Through an include root into another target's root.
      {"#include <lan/../../pelno_shell/shell/geometry.hpp>", "leaves its folder by a relative path"},
      {"  #  include \"./../shell/geometry.hpp\"", "leaves its folder by a relative path"},
      {"#include \"/usr/include/stdio.h\"", "names an absolute path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.include);
    write(src("src/lan/service.cpp"), fmt::format("#include \"lan/service.hpp\"\n\n{}\n", c.include));
    const Outcome o = run({manifest("pelno_lan", {"src/lan/service.cpp"}, {"pelno_lan", "pelno_fw"})});
    EXPECT_EQ(o.status, 1) << o.out;
    EXPECT_NE(o.out.find(src("src/lan/service.cpp").string() + ":3: error:"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(c.says), std::string::npos) << o.out;
  }
}

TEST_F(CheckIncludes, RefusesASubfoldersHeaderFoundBesideTheFileUnlessTheRootsGiveIt) {
  // fw/app.cpp reaching its host below it; a main beside fw reaching the
  // host without linking it.
  write(src("fw/app.cpp"), "#include \"fw/app.hpp\"\n#include \"gtk/gtk_host.hpp\"\n");
  write(src("main.cpp"), "#include \"fw/app.hpp\"\n#include \"fw/gtk/gtk_host.hpp\"\n");
  const Outcome o =
      run({manifest("pelno_fw", {"fw/app.cpp"}, {"pelno_fw"}), manifest("pelno-program", {"main.cpp"}, {"pelno_fw"})});
  EXPECT_EQ(o.status, 1) << o.out;
  EXPECT_NE(o.out.find(src("fw/app.cpp").string() + ":2: error: #include \"gtk/gtk_host.hpp\" is found only beside"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find(src("main.cpp").string() + ":2: error:"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("include roots of pelno-program"), std::string::npos) << o.out;
  // The main's fw/app.hpp, beside it too, is the one its roots give.
  EXPECT_EQ(o.out.find(src("main.cpp").string() + ":1:"), std::string::npos) << o.out;

  // Linking the host lets the main's include through.
  const Outcome linked = run({manifest("pelno-program", {"main.cpp"}, {"pelno_fw", "pelno_fw_gtk"})});
  EXPECT_EQ(linked.status, 0) << linked.out;
}

TEST_F(CheckIncludes, ChecksTheHeadersNamedAsWellAsTheSources) {
  write(src("src/lan/service.cpp"), "#include \"lan/service.hpp\"\n");
  write(src("src/lan/service_fixture.hpp"), "#pragma once\n// a fixture\n#include \"../shell/geometry.hpp\"\n");
  const Outcome o =
      run({manifest("pelno_lan", {"src/lan/service.cpp", "src/lan/service_fixture.hpp"}, {"pelno_lan", "pelno_fw"})});
  EXPECT_EQ(o.status, 1) << o.out;
  EXPECT_NE(o.out.find(src("src/lan/service_fixture.hpp").string() + ":3: error:"), std::string::npos) << o.out;
}

TEST_F(CheckIncludes, LetsThroughIncludesByTheRootsAndTheFilesOwnFolder) {
  write(src("src/lan/service.cpp"),
        "#include \"lan/service.hpp\"\n"
        "#include \"service_fixture.hpp\"\n"  // the folder's own
        "#include <vector>\n"
        "#include <sys/socket.h>\n"
        "#include \"fw/app.hpp\"\n"
        "// #include \"../shell/geometry.hpp\" (a comment, not an include)\n"
        "const char* s = \"#include \\\"../x.hpp\\\"\";\n");
  write(src("fw/app.cpp"), "#include \"fw/app.hpp\"\n");
  const Outcome o =
      run({manifest("pelno_lan", {"src/lan/service.cpp", "src/lan/service.hpp"}, {"pelno_lan", "pelno_fw"}),
           manifest("pelno_fw", {"fw/app.cpp", "fw/app.hpp"}, {"pelno_fw"})});
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.out, "");
}

TEST_F(CheckIncludes, AManifestOrFileItCannotReadIsAFaultOfItsOwn) {
  EXPECT_EQ(run({dir_.path() / "wall" / "missing.txt"}).status, 2);
  EXPECT_EQ(run({manifest("pelno_lan", {"src/lan/gone.cpp"}, {"pelno_lan"})}).status, 2);
  EXPECT_EQ(run({}).status, 2);
}

}  // namespace
