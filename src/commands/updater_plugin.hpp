// The updater plugin's commands as the page calls them: check, download,
// install and download_and_install. Each runs on its own thread and answers
// through the responder; download progress goes to the channel `onEvent`.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "commands/call.hpp"
#include "updater/updater.hpp"

namespace brivok::updater {

struct PluginEnv {
  Config config;
  // Where an update is installed (the running program's folder in the shell).
  std::function<Result<InstallTarget>()> target;
};

// `key` is "updater:<command>". A second operation while one runs is refused.
void run_plugin_command(const std::string& key, const json& args, std::shared_ptr<AppHandle> app,
                        std::shared_ptr<Responder> responder, PluginEnv env);

// The check's answer to the page: {version, currentVersion, notes, date} or null.
json update_json(const std::optional<Update>& u);

}  // namespace brivok::updater
