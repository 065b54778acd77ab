/*
 * Turns the records into JSON values through to_json overloads, one per record, each building an
 * object with its keys in a fixed order. The small helpers decide how optional values, lists and
 * doubles appear: an absent value is written as null with its key kept, lists convert each element
 * through that element's own overload, and a non-finite double becomes null. The file records
 * written here are the ones record_reader.cpp reads back strictly.
 */
#include "data/records.hpp"

#include <cmath>

namespace brivok {

// JSON has no literal for NaN or infinity, so 1.0/0 or NaN gives null, while 2.5 stays 2.5.
json f64_json(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

namespace {
// The key stays present with a null value, which the strict readers accept for every optional
// field.
template <class T>
json opt(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}
json opt_f64(const std::optional<double>& v) { return v ? f64_json(*v) : json(nullptr); }
// Each `json(i)` picks the to_json of the element type, so lists of records such as WorkspaceMeta
// nest as objects.
template <class T>
json list(const std::vector<T>& items) {
  json a = json::array();
  for (const auto& i : items) a.push_back(json(i));
  return a;
}
}  // namespace

void to_json(json& j, const WorkspaceMeta& v) { j = json{{"id", v.id}, {"name", v.name}}; }

// Every key is written, including configVersion and empty lists, so read_app_state_file reads the
// same values back.
void to_json(json& j, const AppStateFile& v) {
  j = json::object();
  j["configVersion"] = v.configVersion;
  j["currentWorkspaceId"] = opt(v.currentWorkspaceId);
  j["workspaces"] = list(v.workspaces);
  j["autoStartBackend"] = opt(v.autoStartBackend);
  j["lastInstalledVersion"] = opt(v.lastInstalledVersion);
  j["installMode"] = opt(v.installMode);
  j["autoUpdate"] = opt(v.autoUpdate);
}

// A null custom_root reads back as no custom root.
void to_json(json& j, const RootConfig& v) {
  j = json::object();
  j["custom_root"] = opt(v.custom_root);
}

void to_json(json& j, const CliConfig& v) {
  j = json::object();
  j["commands"] = list(v.commands);
  j["addToPath"] = v.addToPath;
  j["binDir"] = v.binDir;
  j["installedAt"] = v.installedAt;
}

void to_json(json& j, const CliAdded& v) {
  j = json::object();
  j["startFiles"] = list(v.startFiles);
  j["pathStore"] = opt(v.pathStore);
}

void to_json(json& j, const PidFileData& v) {
  j = json::object();
  j["pid"] = v.pid;
  j["started_by"] = v.started_by;
  j["started_at"] = v.started_at;
}

// timestamp passes through f64_json, so a non-finite value is written as null.
void to_json(json& j, const HeartbeatData& v) {
  j = json::object();
  j["pid"] = v.pid;
  j["timestamp"] = f64_json(v.timestamp);
  j["phase"] = v.phase;
  j["http_ready"] = v.http_ready;
}

void to_json(json& j, const EnvEntry& v) { j = json{{"key", v.key}, {"value", v.value}}; }

void to_json(json& j, const WorkspaceInfo& v) {
  j = json{{"id", v.id}, {"name", v.name}, {"path", v.path}, {"isCurrent", v.isCurrent}};
}

void to_json(json& j, const PlatformInfo& v) {
  j = json{{"os", v.os}, {"arch", v.arch}, {"homeDir", v.homeDir}, {"brivokRootDir", v.brivokRootDir}};
}

void to_json(json& j, const RootDirInfo& v) {
  j = json::object();
  j["defaultRoot"] = v.defaultRoot;
  j["currentRoot"] = v.currentRoot;
  j["customRoot"] = opt(v.customRoot);
  if (!v.kept.empty()) j["kept"] = v.kept;
}

void to_json(json& j, const MigrateEntry& v) {
  j = json::object();
  j["name"] = v.name;
  // Sizes in megabytes are doubles and use f64_json, so a NaN from a failed size computation
  // cannot produce invalid JSON.
  j["sizeMb"] = f64_json(v.sizeMb);
  j["existsAtTarget"] = v.existsAtTarget;
  j["isDir"] = v.isDir;
}

void to_json(json& j, const MigratePreflight& v) {
  j = json::object();
  j["sourcePath"] = v.sourcePath;
  j["sourceSizeMb"] = f64_json(v.sourceSizeMb);
  j["targetPath"] = v.targetPath;
  j["targetFreeMb"] = f64_json(v.targetFreeMb);
  j["entries"] = list(v.entries);
  j["canMigrate"] = v.canMigrate;
  j["reason"] = v.reason;
}

void to_json(json& j, const EnvironmentCheck& v) {
  j = json::object();
  j["brivokRoot"] = v.brivokRoot;
  j["hasOldVenv"] = v.hasOldVenv;
  j["hasOldRuntime"] = v.hasOldRuntime;
  j["hasOldWorkspaces"] = v.hasOldWorkspaces;
  j["oldVersion"] = opt(v.oldVersion);
  j["currentVersion"] = v.currentVersion;
  j["runningProcesses"] = list(v.runningProcesses);
  // diskUsageMb is an integer and is written as is.
  j["diskUsageMb"] = v.diskUsageMb;
  j["conflicts"] = list(v.conflicts);
}

void to_json(json& j, const CliStatus& v) {
  j = json::object();
  j["registeredCommands"] = list(v.registeredCommands);
  j["inPath"] = v.inPath;
  j["binDir"] = v.binDir;
}

void to_json(json& j, const PythonCandidate& v) {
  j = json::object();
  j["command"] = list(v.command);
  j["versionText"] = v.versionText;
  j["isUsable"] = v.isUsable;
}

void to_json(json& j, const BundledPythonInfo& v) {
  j = json::object();
  j["pythonCommand"] = list(v.pythonCommand);
  j["pythonPath"] = v.pythonPath;
  j["installDir"] = v.installDir;
  j["assetName"] = v.assetName;
  j["tag"] = v.tag;
}

void to_json(json& j, const DiagnosticCheck& v) {
  j = json::object();
  j["id"] = v.id;
  j["title"] = v.title;
  j["status"] = v.status;
  j["code"] = v.code;
  j["evidence"] = list(v.evidence);
  j["autoFix"] = v.autoFix;
  j["fixHint"] = opt(v.fixHint);
}

void to_json(json& j, const DiagnosticEnvironment& v) {
  j = json::object();
  j["platform"] = v.platform;
  j["bundledPythonPath"] = opt(v.bundledPythonPath);
  j["brivokVersion"] = opt(v.brivokVersion);
}

void to_json(json& j, const PythonDiagnosticReport& v) {
  j = json::object();
  j["summary"] = v.summary;
  j["contracts"] = list(v.contracts);
  // The nested environment converts through its own to_json into an object.
  j["environment"] = json(v.environment);
  j["traceId"] = v.traceId;
  j["generatedAt"] = v.generatedAt;
}

void to_json(json& j, const ProcessInfo& v) {
  j = json::object();
  j["pid"] = v.pid;
  j["cmd"] = v.cmd;
}

void to_json(json& j, const BackendAvailability& v) {
  j = json::object();
  j["bundled"] = v.bundled;
  j["venvReady"] = v.venvReady;
  j["exePath"] = v.exePath;
  j["bundledChecked"] = v.bundledChecked;
  j["venvChecked"] = v.venvChecked;
}

void to_json(json& j, const TextFileContent& v) {
  j = json::object();
  j["path"] = v.path;
  j["content"] = v.content;
  j["truncated"] = v.truncated;
}

void to_json(json& j, const ServiceStatus& v) {
  j = json::object();
  j["running"] = v.running;
  j["pid"] = opt(v.pid);
  j["pidFile"] = v.pidFile;
  j["heartbeatPhase"] = v.heartbeatPhase;
  j["heartbeatStale"] = opt(v.heartbeatStale);
  j["heartbeatAgeSecs"] = opt_f64(v.heartbeatAgeSecs);
}

void to_json(json& j, const PipInstallEvent& v) {
  j = json::object();
  j["kind"] = v.kind;
  j["stage"] = opt(v.stage);
  // The 8-bit percent is widened to unsigned first, so 42 is written as the number 42.
  j["percent"] = v.percent ? json(static_cast<unsigned>(*v.percent)) : json(nullptr);
  j["text"] = opt(v.text);
}


}  // namespace brivok
