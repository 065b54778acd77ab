// The application's manifest: identity, the window "main", the security
// policy, the updater settings and the default window icon. Constant data.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace brivok::manifest {

inline constexpr const char* kProductName = "Brivok Desktop";
#ifndef BRIVOK_VERSION
#error "BRIVOK_VERSION comes from the build (the CMake project version)"
#endif
// The build's version: the CMake project version, also given to the page.
inline constexpr const char* kVersion = BRIVOK_VERSION;
inline constexpr std::uint64_t kVersionMajor = BRIVOK_VERSION_MAJOR;
inline constexpr std::uint64_t kVersionMinor = BRIVOK_VERSION_MINOR;
inline constexpr std::uint64_t kVersionPatch = BRIVOK_VERSION_PATCH;
inline constexpr const char* kIdentifier = "com.brivok.setupcenter";
inline constexpr const char* kAuthors = "Brivok";
inline constexpr const char* kDescription = "Brivok Desktop Setup Center";
inline constexpr const char* kPackageName = "brivok-setup-center";

// The program's own origin: assets are served from this scheme and host.
inline constexpr const char* kAppScheme = "brivok";
inline constexpr const char* kAppOrigin = "brivok://localhost";
// The asset protocol for local files: asset://localhost/<percent-encoded path>.
inline constexpr const char* kAssetScheme = "asset";
inline constexpr const char* kAssetOrigin = "asset://localhost";

struct WindowConfig {
  std::string label;
  std::string page;  // a page of the program's own origin
  std::string title;
  int width, height;
  int min_width, min_height;
  bool visible;
  bool resizable;
  bool file_drop;
  bool zoom_hotkeys;
};
const WindowConfig& main_window();

// The security policy, directives in order with their sources.
using Policy = std::vector<std::pair<std::string, std::vector<std::string>>>;
const Policy& security_policy();

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string public_key;  // base64 of a two-line minisign public-key file
  std::string install_mode;
};
const UpdaterSettings& updater_settings();

// The default window icon (also the tray icon): 32 x 32, 8-bit RGBA.
inline constexpr int kIconSize = 32;
const std::vector<std::uint8_t>& default_icon_rgba();

}  // namespace brivok::manifest
