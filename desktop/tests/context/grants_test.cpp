/*
 * Checks which window may call which command, using the table that Authority::build() makes. The
 * table maps a key such as "plugin:store|load" to entries that each name a window pattern, and
 * check() takes a window label, a page origin and a key and gives success or the error text the
 * page will see. The first tests count the table's content, so that a grant added or lost by
 * accident is noticed; the next ones ask it about single calls, origins and links to open. The
 * last ones make sure that the app context answers from the same table and that the granted
 * commands have handlers. Each test builds its own table and changes nothing in it.
 */
#include "context/grants.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "context/context.hpp"
#include "fw/plugin_commands.hpp"

namespace {

using pelno::context::Authority;
using pelno::context::kPageOrigin;

const std::string kOrigin(kPageOrigin);

TEST(Grants, CountsOfTheTwoWindows) {
  const Authority a = Authority::build();
  size_t both = 0, main_only = 0, other = 0;
  for (const auto& [key, entries] : a.grants()) {
    // A key may have several entries, so the flags are gathered over all of them before the key is
    // counted.
    bool main = false, popup = false;
    for (const auto& e : entries) {
      main |= e.window_pattern == "main";
      popup |= e.window_pattern == "popup";
      if (e.window_pattern != "main" && e.window_pattern != "popup") ++other;
    }
    // A command granted to the popup alone would stop the test here. This is why two counters are
    // enough, and why they add up: 92 + 54 = 146.
    ASSERT_TRUE(main) << key;
    (popup ? both : main_only)++;
  }
  EXPECT_EQ(a.grants().size(), 146u);
  EXPECT_EQ(both, 92u);
  EXPECT_EQ(main_only, 54u);
  EXPECT_EQ(other, 0u);
  // A grant for a command that no manifest lists would be a misspelt or outdated name.
  for (const auto& [key, entries] : a.grants()) EXPECT_TRUE(a.manifest_keys().contains(key)) << key;
}

TEST(Grants, CommandsPerNamespace) {
  const Authority a = Authority::build();
  std::map<std::string, std::pair<int, int>> per_ns;  // granted to both, to main only
  for (const auto& [key, entries] : a.grants()) {
    // "plugin:" has 7 characters and the namespace runs to the bar. In "plugin:store|load" the bar
    // is at 12, so 12 - 7 = 5 characters are taken: "store".
    std::string ns = key.substr(7, key.find('|') - 7);
    (entries.size() == 2 ? per_ns[ns].first : per_ns[ns].second)++;
  }
  // The columns add up to the totals of the test above, 92 and 54. A changed grant has to be
  // entered in both tests.
  const std::map<std::string, std::pair<int, int>> expected = {
      {"app", {8, 0}},      {"event", {4, 0}},     {"image", {5, 0}},  {"menu", {22, 0}},
      {"path", {8, 0}},     {"resources", {1, 0}}, {"tray", {12, 0}},  {"webview", {4, 0}},
      {"window", {28, 10}}, {"autostart", {0, 3}}, {"dialog", {0, 3}}, {"notification", {0, 16}},
      {"opener", {0, 2}},   {"process", {0, 2}},   {"store", {0, 14}}, {"updater", {0, 4}},
  };
  EXPECT_EQ(per_ns, expected);
}

// The full error text is part of the case because the page receives it, so a change of wording
// counts as a failure.
struct AccessCase {
  std::string label;
  std::string key;
  std::string expected;  // "ok" or the error text
};

TEST(Grants, AccessCheck) {
  const Authority a = Authority::build();
  // Names without "plugin:" are the app's own commands and pass for both windows. Some plugin
  // commands, such as closing a window or opening a path, are refused even to the main window. The
  // label "mai*" shows that wildcards work in a grant's pattern only: a label is plain text, and
  // an unknown or empty one gets nothing.
  const std::vector<AccessCase> cases = {
      {"popup", "plugin:store|load", "Command plugin:store|load not allowed by ACL"},
      {"main", "plugin:store|load", "ok"},
      {"popup", "plugin:event|listen", "ok"},
      {"popup", "hide_popup", "ok"},
      {"popup", "quit_app", "ok"},
      {"main", "get_config", "ok"},
      {"main", "plugin:window|close", "Command plugin:window|close not allowed by ACL"},
      {"popup", "plugin:window|close", "Command plugin:window|close not allowed by ACL"},
      {"main", "plugin:window|set_ignore_cursor_events",
       "Command plugin:window|set_ignore_cursor_events not allowed by ACL"},
      {"popup", "plugin:window|set_ignore_cursor_events",
       "Command plugin:window|set_ignore_cursor_events not allowed by ACL"},
      {"main", "plugin:opener|open_path", "Command plugin:opener|open_path not allowed by ACL"},
      {"popup", "plugin:opener|open_path", "Command plugin:opener|open_path not allowed by ACL"},
      {"main", "plugin:window|set_size", "ok"},
      {"main", "plugin:window|start_dragging", "ok"},
      {"popup", "plugin:window|set_size", "Command plugin:window|set_size not allowed by ACL"},
      {"popup", "plugin:window|start_dragging", "Command plugin:window|start_dragging not allowed by ACL"},
      {"popup", "plugin:opener|open_url", "Command plugin:opener|open_url not allowed by ACL"},
      {"main", "plugin:app|app_show", "Command plugin:app|app_show not allowed by ACL"},
      {"main", "plugin:app|default_window_icon", "Command plugin:app|default_window_icon not allowed by ACL"},
      {"popup", "plugin:app|version", "ok"},
      {"main", "plugin:updater|download_and_install", "ok"},
      {"other", "plugin:event|listen", "Command plugin:event|listen not allowed by ACL"},
      {"mai*", "plugin:event|listen", "Command plugin:event|listen not allowed by ACL"},
      {"", "plugin:event|listen", "Command plugin:event|listen not allowed by ACL"},
      {"main", "plugin:store|nope", "Command plugin:store|nope not allowed by ACL"},
      {"main", "plugin:shell|execute", "Command plugin:shell|execute not allowed by ACL"},
      {"popup", "plugin:fs|read_file", "Command plugin:fs|read_file not allowed by ACL"},
  };
  for (const auto& c : cases) {
    auto r = a.check(c.label, kOrigin, c.key);
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.expected) << c.label << " " << c.key;
  }
}

TEST(Grants, OnlyOurOwnPagesMayCall) {
  const Authority a = Authority::build();
  // A slash after the host makes no difference to the origin.
  EXPECT_TRUE(a.check("main", "pelno://localhost/", "plugin:store|load"));
  for (const char* origin : {"https://example.com", "", "null", "pelno://localhost.evil", "http://localhost"}) {
    auto r = a.check("main", origin, "plugin:store|load");
    ASSERT_FALSE(r) << origin;
    EXPECT_EQ(r.error(), "Command plugin:store|load not allowed by ACL");
    EXPECT_TRUE(a.check("main", origin, "get_config")) << origin;  // own commands carry no grant
  }
}

TEST(Grants, OpenerScope) {
  const Authority a = Authority::build();
  EXPECT_EQ(a.opener_allow(), (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  EXPECT_TRUE(a.opener_deny().empty());
  // The patterns are in lower case, so the upper-case address passes only if case is ignored. The
  // telephone codes contain stars of their own, which must be read as text.
  for (const char* url : {"https://example.com/a?b=c#d", "http://example.com", "mailto:someone@example.com",
                          "tel:+8613800000000", "HTTPS://EXAMPLE.COM/", "tel:*31#", "tel:**21*123#"})
    EXPECT_TRUE(a.check_open_url(url)) << url;
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"file:///etc/passwd", "Not allowed to open url file:///etc/passwd"},
      {"javascript:alert(1)", "Not allowed to open url javascript:alert(1)"},
      {"ftp://example.com", "Not allowed to open url ftp://example.com"},
      {"https:example.com", "Not allowed to open url https:example.com"},
      {"", "Not allowed to open url "},
      {"https://a b", "Not allowed to open url https://a b"},
      {"https://x\n", "Not allowed to open url https://x\n"},
  };
  for (const auto& [url, text] : refused) {
    auto r = a.check_open_url(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), text);
  }
  // When a program is named, the message names it as well.
  auto r = a.check_open_url("smb://host/share", "firefox");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not allowed to open url smb://host/share with firefox");
}

TEST(Grants, GlobPatterns) {
  using pelno::context::glob_match;
  EXPECT_TRUE(glob_match("main", "main"));
  // The pattern has to cover the whole text; a match at its beginning is not enough.
  EXPECT_FALSE(glob_match("main", "main2"));
  EXPECT_FALSE(glob_match("main", "mai"));
  // A star may stand for nothing at all.
  EXPECT_TRUE(glob_match("https://*", "https://"));
  // The last star has to take in "Yb" if the first one stops at "X". A matcher that settles on the
  // first "b" it finds must be able to go back and let a star take more.
  EXPECT_TRUE(glob_match("a*b*c", "aXbYbc"));
  EXPECT_FALSE(glob_match("a*b*c", "aXbYb"));
  EXPECT_TRUE(glob_match("?x", "yx"));
  // A star in the text is no reason to skip the pattern's wildcard.
  EXPECT_TRUE(glob_match("tel:*", "tel:*31#"));
  EXPECT_TRUE(glob_match("a*", "a*"));
  // Taking the two stars as equal characters leaves "b" against "x" and fails. The pattern's star
  // must cover "*x" for the match to succeed.
  EXPECT_TRUE(glob_match("*b", "*xb"));
  EXPECT_FALSE(glob_match("a*c", "a*b"));
}

// One refusal and one permission of each kind are enough here, as the rules themselves are tested
// above. This covers the calls that the context passes on.
TEST(Grants, TheContextUsesTheTable) {
  auto ctx = pelno::context::build_app_context({});
  auto r = ctx.check_access("popup", kOrigin, "plugin:store|load");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Command plugin:store|load not allowed by ACL");
  EXPECT_TRUE(ctx.check_access("main", kOrigin, "plugin:store|load"));
  EXPECT_FALSE(ctx.check_open_url("file:///etc/passwd"));
  EXPECT_TRUE(ctx.check_open_url("mailto:a@b.c"));
}

}  // namespace

namespace {

// Every granted command has a handler (the updater adds its own), and the
// table serves nothing the grants cannot reach.
TEST(Grants, EveryGrantedCommandIsServed) {
  const Authority a = Authority::build();
  fw::CommandTable table = fw::plugin_command_table({});
  for (const auto& [key, entries] : a.grants()) {
    // The table built here comes without the updater's commands, so looking for them would fail.
    if (key.starts_with("plugin:updater|")) continue;
    EXPECT_NE(table.find(key), nullptr) << key;
  }
  // The other direction: a handler without a grant could never be called. With the loop above, the
  // two sets of names agree except for the updater.
  for (const auto& name : table.names()) EXPECT_TRUE(a.grants().contains(name)) << name;
}

}  // namespace
