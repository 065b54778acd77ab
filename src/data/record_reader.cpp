// Strict readers of the file records. Placeholder until the strict reader lands.
#include "data/records.hpp"

namespace brivok {

Result<EnvEntry> read_env_entry(const json& value) {
  if (value.is_object()) {
    auto k = value.find("key");
    auto v = value.find("value");
    if (k == value.end()) return err("missing field `key`");
    if (v == value.end()) return err("missing field `value`");
    if (!k->is_string() || !v->is_string()) return err("invalid type, expected a string");
    return EnvEntry{k->get<std::string>(), v->get<std::string>()};
  }
  if (value.is_array() && value.size() == 2 && value[0].is_string() && value[1].is_string())
    return EnvEntry{value[0].get<std::string>(), value[1].get<std::string>()};
  return err("invalid type, expected struct EnvEntry");
}

Result<AppStateFile> read_app_state_file(const std::string&) { return err("not built"); }
Result<RootConfig> read_root_config_file(const std::string&) { return err("not built"); }
Result<CliConfig> read_cli_config_file(const std::string&) { return err("not built"); }
Result<PidFileData> read_pid_file_data(const std::string&) { return err("not built"); }
Result<HeartbeatData> read_heartbeat_file(const std::string&) { return err("not built"); }

}  // namespace brivok
