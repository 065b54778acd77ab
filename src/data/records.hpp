// Records of the program's files and of the commands' answers, with their
// JSON forms. Writers: `to_json` (ordered keys, null for absent values).
// Readers of file records are strict (record_reader.cpp, on the strict
// parser of strict_json.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace brivok {

// The word this launcher writes as `started_by` in the pid files it writes.
inline constexpr const char* kLauncherMarker = "desktop";
inline constexpr const char* kExternalMarker = "external";

// ---- File records ---------------------------------------------------------

struct WorkspaceMeta {
  std::string id;
  std::string name;
};

struct AppStateFile {
  std::uint32_t configVersion = 1;
  std::optional<std::string> currentWorkspaceId;
  std::vector<WorkspaceMeta> workspaces;
  std::optional<bool> autoStartBackend;
  std::optional<std::string> lastInstalledVersion;
  std::optional<std::string> installMode;
  std::optional<bool> autoUpdate;
};

struct RootConfig {
  std::optional<std::string> custom_root;
};

struct CliConfig {
  std::vector<std::string> commands;
  bool addToPath = false;
  std::string binDir;
  std::string installedAt;
};

// What a registration put on the PATH for its bin folder, kept in cli.json
// as the member `added` after the CliConfig keys (which readers of
// CliConfig skip): the shell start files that hold the program's block and
// the user PATH store file that holds its entry.
struct CliAdded {
  std::vector<std::string> startFiles;
  std::optional<std::string> pathStore;
};

struct PidFileData {
  std::uint32_t pid = 0;
  std::string started_by = kLauncherMarker;
  std::uint64_t started_at = 0;
};

struct HeartbeatData {
  std::uint32_t pid = 0;
  double timestamp = 0;
  std::string phase;
  bool http_ready = false;
};

struct EnvEntry {
  std::string key;
  std::string value;
};

// ---- Command answers --------------------------------------------------------

struct WorkspaceInfo {
  std::string id;
  std::string name;
  std::string path;
  bool isCurrent = false;
};

struct PlatformInfo {
  std::string os;
  std::string arch;
  std::string homeDir;
  std::string brivokRootDir;
};

struct RootDirInfo {
  std::string defaultRoot;
  std::string currentRoot;
  std::optional<std::string> customRoot;
  // After a move: items that stayed (in part) in the old root, and why.
  // Written as "kept" only when not empty.
  std::vector<std::string> kept;
};

struct MigrateEntry {
  std::string name;
  double sizeMb = 0;
  bool existsAtTarget = false;
  bool isDir = false;
};

struct MigratePreflight {
  std::string sourcePath;
  double sourceSizeMb = 0;
  std::string targetPath;
  double targetFreeMb = 0;
  std::vector<MigrateEntry> entries;
  bool canMigrate = false;
  std::string reason;
};

struct EnvironmentCheck {
  std::string brivokRoot;
  bool hasOldVenv = false;
  bool hasOldRuntime = false;
  bool hasOldWorkspaces = false;
  std::optional<std::string> oldVersion;
  std::string currentVersion;
  std::vector<std::string> runningProcesses;
  std::uint64_t diskUsageMb = 0;
  std::vector<std::string> conflicts;
};

struct CliStatus {
  std::vector<std::string> registeredCommands;
  bool inPath = false;
  std::string binDir;
};

struct PythonCandidate {
  std::vector<std::string> command;
  std::string versionText;
  bool isUsable = false;
};

struct BundledPythonInfo {
  std::vector<std::string> pythonCommand;
  std::string pythonPath;
  std::string installDir;
  std::string assetName;
  std::string tag;
};

struct DiagnosticCheck {
  std::string id;
  std::string title;
  std::string status;
  std::string code;
  std::vector<std::string> evidence;
  bool autoFix = false;
  std::optional<std::string> fixHint;
};

struct DiagnosticEnvironment {
  std::string platform;
  std::optional<std::string> bundledPythonPath;
  std::optional<std::string> brivokVersion;
};

struct PythonDiagnosticReport {
  std::string summary;
  std::vector<DiagnosticCheck> contracts;
  DiagnosticEnvironment environment;
  std::string traceId;
  std::string generatedAt;
};

struct ProcessInfo {
  std::uint32_t pid = 0;
  std::string cmd;
};

struct BackendAvailability {
  bool bundled = false;
  bool venvReady = false;
  std::string exePath;
  std::string bundledChecked;
  std::string venvChecked;
};

struct TextFileContent {
  std::string path;
  std::string content;
  bool truncated = false;
};

struct ServiceStatus {
  bool running = false;
  std::optional<std::uint32_t> pid;
  std::string pidFile;
  std::string heartbeatPhase;
  std::optional<bool> heartbeatStale;
  std::optional<double> heartbeatAgeSecs;
};

struct PipInstallEvent {
  std::string kind;  // "line" or "stage"
  std::optional<std::string> stage;
  std::optional<std::uint8_t> percent;
  std::optional<std::string> text;
};

// ---- JSON writers (ordered keys; null for absent; NaN/inf as null) ---------

void to_json(json& j, const WorkspaceMeta& v);
void to_json(json& j, const AppStateFile& v);
void to_json(json& j, const RootConfig& v);
void to_json(json& j, const CliConfig& v);
void to_json(json& j, const CliAdded& v);
void to_json(json& j, const PidFileData& v);
void to_json(json& j, const HeartbeatData& v);
void to_json(json& j, const EnvEntry& v);
void to_json(json& j, const WorkspaceInfo& v);
void to_json(json& j, const PlatformInfo& v);
void to_json(json& j, const RootDirInfo& v);
void to_json(json& j, const MigrateEntry& v);
void to_json(json& j, const MigratePreflight& v);
void to_json(json& j, const EnvironmentCheck& v);
void to_json(json& j, const CliStatus& v);
void to_json(json& j, const PythonCandidate& v);
void to_json(json& j, const BundledPythonInfo& v);
void to_json(json& j, const DiagnosticCheck& v);
void to_json(json& j, const DiagnosticEnvironment& v);
void to_json(json& j, const PythonDiagnosticReport& v);
void to_json(json& j, const ProcessInfo& v);
void to_json(json& j, const BackendAvailability& v);
void to_json(json& j, const TextFileContent& v);
void to_json(json& j, const ServiceStatus& v);
void to_json(json& j, const PipInstallEvent& v);

// A finite double, or null.
json f64_json(double v);



// ---- Strict readers of file records (text of the whole file) ---------------

Result<AppStateFile> read_app_state_file(const std::string& text);
Result<RootConfig> read_root_config_file(const std::string& text);
Result<CliConfig> read_cli_config_file(const std::string& text);
// The `added` member of a cli.json text, by the same rules: none when the
// text is not an object or holds no such member (a file of an earlier
// version) or it is null.
Result<std::optional<CliAdded>> read_cli_added_file(const std::string& text);
Result<PidFileData> read_pid_file_data(const std::string& text);
Result<HeartbeatData> read_heartbeat_file(const std::string& text);
// EnvEntry from an already parsed value (the command argument `entries`).
Result<EnvEntry> read_env_entry(const json& value);

}  // namespace brivok
