// The Linux toast layer: peer text is escaped, a missing service fails.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "fw/platform/libnotify_plugin.hpp"

namespace {

TEST(Libnotify, PeerTextIsNeverMarkup) {
  using fw::platform::LibnotifyNotifications;
  // The ampersand is escaped along with the brackets and quotes, but the entities just produced
  // are not escaped a second time.
  EXPECT_EQ(LibnotifyNotifications::escape("<b>粗</b> & \"q\" 'a'"),
            "&lt;b&gt;粗&lt;/b&gt; &amp; &quot;q&quot; &apos;a&apos;");
  EXPECT_EQ(LibnotifyNotifications::escape("普通文本"), "普通文本");
  // 0xFF can never occur in UTF-8, so it is replaced by U+FFFD, the bytes EF BF BD, while valid
  // multi-byte text passes unchanged.
  EXPECT_EQ(LibnotifyNotifications::escape("bad \xff"), "bad \xef\xbf\xbd");
}

TEST(Libnotify, TitleStaysPlainAndBodyIsEscapedForMarkupServices) {
  using fw::platform::LibnotifyNotifications;
  // `body_markup` says whether the service reads markup in the body. It changes only the body: the
  // summary stays unescaped in both cases, with just its invalid byte replaced.
  struct Case {
    bool body_markup;
    std::string summary, body;
  };
  const std::vector<Case> cases = {
      {true, "A & <b>B</b> \xef\xbf\xbd", "&lt;i&gt;x&lt;/i&gt; &amp; y"},
      {false, "A & <b>B</b> \xef\xbf\xbd", "<i>x</i> & y"},
  };
  for (const auto& c : cases) {
    auto t = LibnotifyNotifications::toast_texts("A & <b>B</b> \xff", "<i>x</i> & y", c.body_markup);
    EXPECT_EQ(t.summary, c.summary);
    EXPECT_EQ(t.body, c.body);
  }
}

TEST(Libnotify, MissingNotificationServiceIsAFailureNotACrash) {
  // A session bus address that leads nowhere: nothing may hang or crash.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pelno-test/bus", 1);
  // Built after the variable is set, so that a connection made by the constructor or by show()
  // uses the dead address.
  fw::platform::LibnotifyNotifications notes("Pelno test");
  auto start = std::chrono::steady_clock::now();
  auto r = notes.show("标题 <i>", "正文 & more");
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
  // Failing only after a long bus timeout counts as a failure of this test too.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
