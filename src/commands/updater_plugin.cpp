/*
 * Runs the updater plugin's check, download, download_and_install and install commands on a
 * detached thread, one at a time. A busy flag in a process-wide Session enforces this. check
 * stores whatever it finds, including nothing. The other commands first require a configured
 * public key, then use the stored update or check again. Downloads go into a fresh mkdtemp folder
 * and are verified against the update's signature. download keeps the verified file in the session
 * for a later install, and install verifies it again before replacing files and removing its
 * folder. Progress reaches the page's onEvent channel as Started, Progress and Finished messages.
 */
#include "commands/updater_plugin.hpp"

#include <stdlib.h>

#include <mutex>
#include <optional>
#include <thread>

namespace brivok::updater {

namespace {

// What the page's earlier calls left: the last update found and the
// downloaded file that verified against it.
struct Session {
  // Guards every field below; it is never held across network or install work.
  std::mutex mu;
  // Set by run_plugin_command before the worker starts and cleared by the worker before it
  // answers.
  bool busy = false;
  std::optional<Update> update;
  std::optional<fs::path> downloaded;
};

Session& session() {
  // Constructed on first use and shared by all calls for the life of the process.
  static Session s;
  return s;
}

std::string message_json(const DownloadEvent& e) {
  json m = json::object();
  switch (e.kind) {
    case DownloadEvent::Kind::Started:
      m["event"] = "Started";
      // contentLength is null when the server gave no length.
      m["data"] = {{"contentLength", e.content_length ? json(*e.content_length) : json(nullptr)}};
      break;
    case DownloadEvent::Kind::Progress:
      m["event"] = "Progress";
      m["data"] = {{"chunkLength", e.chunk_length}};
      break;
    case DownloadEvent::Kind::Finished:
      m["event"] = "Finished";
      break;
  }
  return m.dump();
}

// Removes the whole parent folder, which is the mkdtemp folder the file was downloaded into, not
// just the file.
void remove_download(const fs::path& file) {
  std::error_code ec;
  fs::remove_all(file.parent_path(), ec);
}

// The update to act on: the last one checked, else a fresh check.
Result<Update> current_update(const Config& cfg) {
  {
    std::lock_guard lk(session().mu);
    // A stored update is reused without contacting the server.
    if (session().update) return *session().update;
  }
  auto r = check(cfg);
  if (!r.ok()) return err(r.error());
  // A successful check that finds nothing is an error here and stores nothing.
  if (!*r) return err("no update is available");
  std::lock_guard lk(session().mu);
  session().update = **r;
  return **r;
}

// Downloads into a private temporary folder and verifies; the file is removed
// when the signature does not verify.
Result<fs::path> download_verified(const Update& u, const Config& cfg, const std::shared_ptr<AppHandle>& app,
                                   const json& channel) {
  // mkdtemp replaces the trailing XXXXXX in place, which is why the string's mutable buffer is
  // passed.
  std::string tmpl = (fs::temp_directory_path() / "brivok-update-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return err("cannot create a folder for the download");
  fs::path dir = tmpl;
  auto file = download(u, dir, [&](const DownloadEvent& e) {
    // Events are dropped when there is no app or the page gave no onEvent channel.
    if (app && !channel.is_null()) app->channel_send(channel, message_json(e));
  });
  if (!file.ok()) {
    std::error_code ec;
    // No file path exists on failure, so the folder itself is removed.
    fs::remove_all(dir, ec);
    return err(file.error());
  }
  Status v = verify(*file, u, cfg.public_key);
  if (!v.ok()) {
    remove_download(*file);
    return err(v.error());
  }
  return *file;
}

Status install_file(const fs::path& file, const Update& u, const PluginEnv& env) {
  // Checked again right before the files are replaced.
  Status v = verify(file, u, env.config.public_key);
  if (!v.ok()) return v;
  // A missing target provider makes installing impossible here.
  auto target = env.target ? env.target() : Result<InstallTarget>(err("cannot install the update here"));
  if (!target.ok()) return err(target.error());
  return install(file, *target);
}

Status no_key_check(const Config& cfg) {
  if (cfg.public_key.empty())
    return err("updates cannot be verified: no public key is configured for the updater, so nothing is installed");
  return ok_status();
}

json run(const std::string& cmd, const json& args, const std::shared_ptr<AppHandle>& app, const PluginEnv& env,
         std::string& error) {
  // A missing onEvent gives a null channel, which suppresses progress messages.
  const json channel = args.is_object() && args.contains("onEvent") ? args["onEvent"] : json(nullptr);
  auto fail = [&](const std::string& e) {
    error = e;
    return json(nullptr);
  };
  if (cmd == "check") {
    auto r = check(env.config);
    if (!r.ok()) return fail(r.error());
    std::lock_guard lk(session().mu);
    // Stored even when empty, so a check that finds nothing clears an earlier update.
    session().update = *r;
    return update_json(*r);
  }
  if (Status k = no_key_check(env.config); !k.ok()) return fail(k.error());
  auto u = current_update(env.config);
  if (!u.ok()) return fail(u.error());
  if (cmd == "download" || cmd == "download_and_install") {
    auto file = download_verified(*u, env.config, app, channel);
    if (!file.ok()) return fail(file.error());
    if (cmd == "download") {
      std::lock_guard lk(session().mu);
      // A newer download replaces the previous one, and the old folder is deleted.
      if (session().downloaded) remove_download(*session().downloaded);
      session().downloaded = *file;
      return nullptr;
    }
    Status s = install_file(*file, *u, env);
    remove_download(*file);
    return s.ok() ? json(nullptr) : fail(s.error());
  }
  if (cmd == "install") {
    std::optional<fs::path> file;
    {
      std::lock_guard lk(session().mu);
      // Swapping takes the file out of the session, so a second install reports that nothing was
      // downloaded; the file is removed whether the install succeeds or fails.
      std::swap(file, session().downloaded);
    }
    if (!file) return fail("no update has been downloaded");
    Status s = install_file(*file, *u, env);
    remove_download(*file);
    return s.ok() ? json(nullptr) : fail(s.error());
  }
  return fail("command updater:" + cmd + " is not available in this build");
}

}  // namespace

json update_json(const std::optional<Update>& u) {
  if (!u) return nullptr;
  json j = json::object();
  j["version"] = u->version;
  j["currentVersion"] = u->current_version;
  j["notes"] = u->notes ? json(*u->notes) : json(nullptr);
  j["date"] = u->date ? json(*u->date) : json(nullptr);
  return j;
}

void run_plugin_command(const std::string& key, const json& args, std::shared_ptr<AppHandle> app,
                        std::shared_ptr<Responder> responder, PluginEnv env) {
  // Text after the first colon, so "updater:install" gives "install"; with no colon, npos + 1 is 0
  // and the whole key is used.
  std::string cmd = key.substr(key.find(':') + 1);
  {
    std::lock_guard lk(session().mu);
    if (session().busy) {
      // A second call while one runs is rejected at once instead of queued.
      responder->reject(json("an update operation is already running"));
      return;
    }
    session().busy = true;
  }
  std::thread([cmd, args, app = std::move(app), responder = std::move(responder), env = std::move(env)] {
    std::string error;
    json value = run(cmd, args, app, env, error);
    {
      std::lock_guard lk(session().mu);
      // Cleared before answering, so the page may start another command as soon as it has the
      // reply.
      session().busy = false;
    }
    // An empty error means success; the replace handler keeps invalid UTF-8, for example in
    // release notes, from throwing while the value is serialised.
    if (error.empty()) responder->resolve(value.dump(-1, ' ', false, json::error_handler_t::replace));
    else responder->reject(json(error));
  }).detach();
}

}  // namespace brivok::updater
