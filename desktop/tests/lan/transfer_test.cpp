// The registries of running transfers and the cancel command.
#include "lan/transfers.hpp"

#include "fw/commands.hpp"
#include "shell/commands.hpp"
#include "lan/transfer_harness.hpp"

namespace {

using namespace pelno::lan;

// The command has to answer before invoke returns, because the result is read straight afterwards
// and the callback writes to a local variable.
fw::Result<fw::Json> cancel(const fw::AppHandle& app, const std::string& id) {
  std::optional<fw::Result<fw::Json>> out;
  pelno::shell::build_command_table().invoke(app, "cancel_file_transfer", {{"id", id}},
                                             [&](fw::Result<fw::Json> r) { out.emplace(std::move(r)); });
  return *out;
}

TEST(TransferRegistry, CancelSetsTheFlagOfEitherDirectionUntilTheEntryGoes) {
  testkit::TestApp t;
  auto app = t.handle();
  // Both registries go through the same steps, while the command gets only an id and is not told
  // the direction.
  for (bool outgoing : {true, false}) {
    auto flag = make_cancel_flag();
    const std::string id = outgoing ? "out-1-2" : "in-1-2";
    if (outgoing)
      register_active_transfer(app, id, flag);
    else
      register_incoming_transfer(app, id, flag);
    // Twice while it runs: both succeed, the flag stays set.
    ASSERT_TRUE(cancel(app, id).ok());
    ASSERT_TRUE(cancel(app, id).ok());
    EXPECT_TRUE(flag->load());
    if (outgoing)
      unregister_active_transfer(app, id);
    else
      unregister_incoming_transfer(app, id);
    auto r = cancel(app, id);
    ASSERT_FALSE(r.ok());
    // The text says that no running transfer was found; a finished id gets the same answer as an
    // unknown one.
    EXPECT_EQ(r.error(), "未找到进行中的传输");
  }
  // Re-registering an id replaces the old flag; unknown ids change nothing.
  auto first = make_cancel_flag(), second = make_cancel_flag();
  register_active_transfer(app, "out-9", first);
  register_active_transfer(app, "out-9", second);
  ASSERT_TRUE(cancel(app, "out-9").ok());
  // The first flag stays clear: once replaced, it is out of the command's reach, and whoever still
  // watches it sees no cancel.
  EXPECT_FALSE(first->load());
  EXPECT_TRUE(second->load());
  EXPECT_EQ(cancel(app, "in-unknown").error(), "未找到进行中的传输");
  unregister_active_transfer(app, "out-absent");  // no error
  // Calls the command directly because the helper above always passes an id; with none at all the
  // result must be an error.
  auto missing = [&] {
    std::optional<fw::Result<fw::Json>> out;
    pelno::shell::build_command_table().invoke(app, "cancel_file_transfer", fw::Json::object(),
                                               [&](fw::Result<fw::Json> r) { out.emplace(std::move(r)); });
    return *out;
  }();
  EXPECT_FALSE(missing.ok());
}

}  // namespace
