// Adapters of the data-root relocation commands.
#include <cstdio>
#include <string>
#include <vector>

#include "backend/backend_proof.hpp"
#include "backend/processes.hpp"
#include "commands/dispatcher.hpp"
#include "data/cli.hpp"
#include "data/relocation.hpp"
#include "data/state.hpp"

namespace brivok {
namespace {

const bool reg_set_custom_root_dir = bind_sync("set_custom_root_dir", [](const Args& a, const Context&) {
  auto path = a.opt_typed_path("path");
  auto migrate = a.boolean("migrate");
  // The backends of the root being moved stop before its data is copied;
  // pid files that prove nothing are set aside and named in the answer.
  std::vector<std::string> set_aside, stopped;
  auto info = set_custom_root_dir(
      path, migrate, [&] { return stop_backends_of_root_naming(set_aside, &stopped); }, is_stopped_with_root);
  if (!info.ok() && !stopped.empty()) {
    // Refused once they were stopped: they are not started again (the
    // program knows neither how another launcher started them nor whether
    // a start would now succeed), and the answer says so.
    std::string list;
    for (const auto& s : stopped) list += (list.empty() ? "" : "；") + s;
    info = err(info.error() + "\n迁移前已停止的后端服务：" + list + "。它们未自动重新启动，请在状态面板中重新启动服务。");
  }
  if (!set_aside.empty()) {
    if (info.ok()) {
      auto& kept = info.value().kept;
      kept.insert(kept.end(), set_aside.begin(), set_aside.end());
    } else {
      std::string text = info.error();
      for (const auto& note : set_aside) text += "\n" + note;
      info = err(std::move(text));
    }
  }
  // Shims registered in the root now in use run its backend, not the old root's
  // (cli.json is written under the root's lock, as by register_cli).
  if (info.ok()) {
    auto lock = lock_state_file();
    auto s = lock.ok() ? refresh_cli_registration() : err(lock.error());
    if (!s.ok()) std::fprintf(stderr, "[cli] shims not updated after the data root changed: %s\n", s.error().c_str());
  }
  return Reply::from(std::move(info));
});

const bool reg_preflight_migrate_root = bind_sync("preflight_migrate_root", [](const Args& a, const Context&) {
  return Reply::from(preflight_migrate_root(a.typed_path("targetPath")));
});

}  // namespace
}  // namespace brivok
