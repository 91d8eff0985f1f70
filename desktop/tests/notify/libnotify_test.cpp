// The Linux toast layer: peer text is escaped, a missing service fails.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "framework/libnotify_plugin.hpp"

namespace {

TEST(Libnotify, PeerTextIsNeverMarkup) {
  using fw::LibnotifyNotifications;
  EXPECT_EQ(LibnotifyNotifications::escape("<b>粗</b> & \"q\" 'a'"), "&lt;b&gt;粗&lt;/b&gt; &amp; &quot;q&quot; &apos;a&apos;");
  EXPECT_EQ(LibnotifyNotifications::escape("普通文本"), "普通文本");
  EXPECT_EQ(LibnotifyNotifications::escape("bad \xff"), "bad \xef\xbf\xbd");
}

TEST(Libnotify, MissingNotificationServiceIsAFailureNotACrash) {
  // A session bus address that leads nowhere: nothing may hang or crash.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pelno-test/bus", 1);
  fw::LibnotifyNotifications notes("Pelno test");
  auto start = std::chrono::steady_clock::now();
  auto r = notes.show("标题 <i>", "正文 & more");
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
