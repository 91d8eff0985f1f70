#pragma once
// The small commands of the pages that run without a window: the LAN
// address, staging of dropped page files, opening files and URLs, start at
// log-on, the store-package query and quitting.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fw/app.hpp"
#include "fw/commands.hpp"
#include "fw/json.hpp"
#include "fw/result.hpp"

namespace pelno::shell {

// {connect_string, ip, mode, pair_code, port, server}, keys in byte order.
fw::Json get_lan_info(const fw::AppHandle& app);

// The folder dropped page files are staged in: the temp folder joined
// with "pelno_drag_drop".
std::filesystem::path staging_dir(const fw::AppHandle& app);
// `filename` with / \ : * ? " < > | each replaced by "_".
std::string clean_staged_name(std::string_view filename);
// Writes the decoded bytes to a new file of the staging folder and answers
// its full path.
fw::Result<std::string> save_temp_file(const fw::AppHandle& app, std::string_view filename, std::string_view data);
// Removes a staged file. A path outside the staging folder, or any
// failure, is ignored.
void delete_temp_file(const fw::AppHandle& app, const std::string& path);

// Opens an existing file or folder with its default handler.
fw::Result<void> open_file(const fw::AppHandle& app, const std::string& path);
// Whether a URL may be opened: http, https, mailto and tel only.
bool url_in_scope(std::string_view url);
fw::Result<void> open_url(const fw::AppHandle& app, const std::string& url);

fw::Result<void> set_autostart(const fw::AppHandle& app, bool enabled);
bool get_autostart(const fw::AppHandle& app);
// Whether the program runs from a store package: never on Linux.
bool ismsix();

void register_inline_commands(fw::CommandTable& table);   // quit_app, get_lan_info, open_file,
                                                          // save_temp_file, delete_temp_file
void register_wrapped_commands(fw::CommandTable& table);  // set_autostart, get_autostart, ismsix, open_url

}  // namespace pelno::shell
