#pragma once
// The page commands of the updater plugin:
//   "plugin:updater|check"                {}              -> null | {rid, currentVersion, version, date, body}
//   "plugin:updater|download"             {rid, onEvent?} -> null (package downloaded and verified)
//   "plugin:updater|install"              {rid}           -> null (executable replaced)
//   "plugin:updater|download_and_install" {rid, onEvent?} -> null
// Progress goes to the calling window's channel `onEvent`:
//   {event: "Started", data: {contentLength}}, {event: "Progress", data: {chunkLength}}, {event: "Finished"}.
// Every command runs as a task. The page restarts the program afterwards
// through the process plugin.
#include <memory>

#include "fw/commands.hpp"
#include "fw/updater/updater.hpp"

namespace fw::updater {

void add_updater_commands(CommandTable& table, std::shared_ptr<Updater> updater);

// The channel message of one download report.
Json download_event_json(const DownloadEvent& event);

}  // namespace fw::updater
