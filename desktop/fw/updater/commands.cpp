/*
 * Adds the updater's check, download, install and combined commands to a command table and shapes
 * their answers as JSON. A check stores the offer it found under a numeric id, and the later
 * commands bring that id back to look the offer up and work on it. The handlers share one
 * Resources object whose mutex guards just the table of offers, while each offer has its own mutex
 * for the long work. An offer can be installed only after a download for it has succeeded.
 */
#include "fw/updater/commands.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>

namespace fw::updater {
namespace {

// An offered update as the page holds it by id, with its package once
// downloaded.
struct Pending {
  UpdateInfo info;
  std::mutex mu;  // held while the update downloads or installs
  // Null until a download succeeds, after a failed one, and again after a successful install; used
  // only with mu held.
  std::unique_ptr<DownloadedPackage> package;
};

struct Resources {
  std::mutex mu;
  // Ids are not reused, so a stale one misses instead of naming a newer offer: after checks that
  // gave 1 and then 2, rid 1 finds nothing.
  uint64_t next_id = 1;
  std::map<uint64_t, std::shared_ptr<Pending>> items;

  // A new check forgets the earlier offers (and deletes their packages once
  // nothing uses them any more).
  uint64_t replace_all(UpdateInfo info) {
    std::lock_guard lk(mu);
    items.clear();
    auto p = std::make_shared<Pending>();
    p->info = std::move(info);
    uint64_t id = next_id++;
    items.emplace(id, std::move(p));
    return id;
  }
  void clear() {
    std::lock_guard lk(mu);
    items.clear();
  }
  std::shared_ptr<Pending> find(uint64_t id) {
    std::lock_guard lk(mu);
    auto it = items.find(id);
    // The caller gets its own reference, so an offer in use outlives a replace_all or clear that
    // runs meanwhile.
    return it == items.end() ? nullptr : it->second;
  }
};

Result<std::shared_ptr<Pending>> pending_of(Resources& res, const Json& args, std::string_view command) {
  PELNO_TRY(rid, arg<uint64_t>(args, command, "rid"));
  auto p = res.find(*rid);
  if (!p) return err(fmt::format("no update with id {}; check for updates again", *rid));
  return p;
}

// The caller must hold p.mu, since the package is replaced here. Without an onEvent channel the
// progress callback stays empty.
Result<void> download_into(const Updater& updater, Pending& p, const AppHandle& app, const CallContext& ctx,
                           const Json& args, std::string_view command) {
  PELNO_TRY(channel, arg<std::optional<uint64_t>>(args, command, "onEvent"));
  DownloadProgress progress;
  if (*channel) {
    Host* host = &app.host();
    std::string label = ctx.label;
    uint64_t id = **channel;
    progress = [host, label, id](const DownloadEvent& e) { host->send_channel(label, id, download_event_json(e)); };
  }
  // The old package goes first, so a failed download leaves none behind and install_from refuses
  // rather than installing an earlier one.
  p.package.reset();
  PELNO_TRY(pkg, updater.download(p.info, progress));
  p.package = std::move(*pkg);
  return {};
}

Result<void> install_from(const Updater& updater, Pending& p) {
  if (!p.package) return err("the update has not been downloaded yet");
  auto r = updater.install(*p.package);
  // A failed install keeps the package, so the page can try again without another download.
  if (r) p.package.reset();
  return r;
}

}  // namespace

Json download_event_json(const DownloadEvent& event) {
  Json j = Json::object();
  switch (event.kind) {
    case DownloadEvent::Kind::Started:
      j["event"] = "Started";
      // An unknown length is sent as an explicit null, so the key is always present in a Started
      // message.
      j["data"] = Json{{"contentLength", event.content_length ? Json(*event.content_length) : Json()}};
      break;
    case DownloadEvent::Kind::Progress:
      j["event"] = "Progress";
      j["data"] = Json{{"chunkLength", event.chunk_length}};
      break;
    case DownloadEvent::Kind::Finished: j["event"] = "Finished"; break;
  }
  return j;
}

void add_updater_commands(CommandTable& table, std::shared_ptr<Updater> updater) {
  auto res = std::make_shared<Resources>();

  table.add("plugin:updater|check", CommandKind::Task, [updater, res](const AppHandle&, const Json&) -> Result<Json> {
    PELNO_TRY(r, updater->check());
    if (!*r) {
      // With no update on offer, ids from earlier checks stop working too.
      res->clear();
      return Json();
    }
    const UpdateInfo& info = **r;
    Json answer = Json::object();
    answer["currentVersion"] = info.current_version;
    answer["version"] = info.version;
    answer["date"] = info.date ? Json(*info.date) : Json();
    answer["body"] = info.body ? Json(*info.body) : Json();
    uint64_t rid = res->replace_all(info);
    Json out = Json::object();
    out["rid"] = rid;
    out.update(answer);
    return out;
  });

  auto busy = [] { return err("this update is already being downloaded or installed"); };

  table.add_with_context(
      "plugin:updater|download", CommandKind::Task,
      [updater, res, busy](const AppHandle& app, const CallContext& ctx, const Json& args) -> Result<Json> {
        PELNO_TRY(p, pending_of(*res, args, "plugin:updater|download"));
        // A second command on the same offer is answered at once instead of waiting out the first.
        // The lock is declared after the shared pointer and so released before it, which matters
        // when this is the last reference to the offer that owns the mutex.
        std::unique_lock lk((*p)->mu, std::try_to_lock);
        if (!lk) return busy();
        return null_answer(download_into(*updater, **p, app, ctx, args, "plugin:updater|download"));
      });

  table.add("plugin:updater|install", CommandKind::Task,
            [updater, res, busy](const AppHandle&, const Json& args) -> Result<Json> {
              PELNO_TRY(p, pending_of(*res, args, "plugin:updater|install"));
              std::unique_lock lk((*p)->mu, std::try_to_lock);
              if (!lk) return busy();
              return null_answer(install_from(*updater, **p));
            });

  table.add_with_context(
      "plugin:updater|download_and_install", CommandKind::Task,
      [updater, res, busy](const AppHandle& app, const CallContext& ctx, const Json& args) -> Result<Json> {
        constexpr std::string_view kCmd = "plugin:updater|download_and_install";
        PELNO_TRY(p, pending_of(*res, args, kCmd));
        // One lock spans both steps, so no other command can replace or use the package between
        // download and install.
        std::unique_lock lk((*p)->mu, std::try_to_lock);
        if (!lk) return busy();
        PELNO_TRY(r, download_into(*updater, **p, app, ctx, args, kCmd));
        return null_answer(install_from(*updater, **p));
      });
}

}  // namespace fw::updater
