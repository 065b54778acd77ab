// The self-updater: asks the update endpoint for the release manifest,
// compares versions, downloads the artifact of this platform with progress,
// verifies its minisign signature and installs it. No GTK.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace brivok::updater {

namespace fs = std::filesystem;

// The platform key of this build in the release manifest's `platforms`.
inline constexpr const char* kPlatformKey = "linux-x86_64";

// --- versions -------------------------------------------------------------------------------

struct Semver {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers
  std::string build;             // ignored in comparisons
};
// "1.2.3", "1.2.3-rc.1+b5"; a leading "v" is accepted.
Result<Semver> parse_semver(const std::string& text);
// Precedence: <0, 0, >0.
int compare(const Semver& a, const Semver& b);

// --- release manifest -------------------------------------------------------------------------

struct PlatformEntry {
  std::string url;
  std::string signature;  // base64 of the minisign signature file
};

struct ReleaseManifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, PlatformEntry> platforms;
};

// One JSON object: `version` (semantic version), optional `notes` and
// `pub_date` (RFC 3339), `platforms` with `url` (https, see allowed_url) and
// `signature` per platform. Repeated keys and wrong types are refused.
Result<ReleaseManifest> parse_release_manifest(const std::string& text);

// --- settings ---------------------------------------------------------------------------------

struct Config {
  std::vector<std::string> endpoints;
  std::string public_key;  // empty: updates cannot be verified and are never installed
  std::string current_version;
};

// The updater's settings: the manifest's, fixed at build time. Nothing is
// read from a file or the environment.
Config config_from(std::vector<std::string> endpoints, std::string public_key, std::string current_version);

// A test binary's own settings (a test endpoint and key): installed by a
// source compiled only into that binary, before the shell starts. The
// program installs none.
using ConfigHook = void (*)(Config&);
void set_test_config_hook(ConfigHook hook);

// Only https URLs are fetched; plain http only to the loopback interface
// (127.0.0.0/8, localhost, [::1]), where the test and staging servers run.
bool allowed_url(const std::string& url);

// --- check ------------------------------------------------------------------------------------

struct Update {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> date;
  std::string url;
  std::string signature;
};

// Asks the endpoints in order; the first that answers decides. nullopt when
// the release is not newer than the current version (or the answer is 204).
Result<std::optional<Update>> check(const Config& cfg);

// --- download ---------------------------------------------------------------------------------

struct DownloadEvent {
  enum class Kind { Started, Progress, Finished } kind;
  std::optional<std::uint64_t> content_length;  // Started
  std::uint64_t chunk_length = 0;               // Progress
};
using ProgressFn = std::function<void(const DownloadEvent&)>;

// Streams the artifact into a new file in `dir` and answers its path; the
// file is removed on failure.
Result<fs::path> download(const Update& update, const fs::path& dir, const ProgressFn& progress);

// Verifies the file against the update's signature and the public key
// (an empty key refuses).
Status verify(const fs::path& file, const Update& update, const std::string& public_key);

// --- install ----------------------------------------------------------------------------------

struct InstallTarget {
  fs::path install_dir;    // the program's installation folder
  std::string exe_name;    // the program file the new tree must contain
  std::optional<fs::path> appimage;  // the running AppImage file, when the program is one
  // Folders of the installation (relative) whose files an update keeps: the
  // files the new tree does not bring itself are carried over into it.
  std::vector<fs::path> keep;
};

// Installs a verified artifact: a .tar.gz of the installation folder (its
// files at the top, or in one top folder, plus the files of `keep` that it
// lacks) replaces `install_dir` in one rename; an AppImage replaces the `appimage` file. Refused when the folder
// (or the AppImage's folder) is not writable.
Status install(const fs::path& artifact, const InstallTarget& target);

// The running program's target: its executable's folder and name, and
// $APPIMAGE when set; it keeps "bin", where the CLI shims live.
Result<InstallTarget> current_target();

}  // namespace brivok::updater
