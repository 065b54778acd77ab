/*
 * Builds the manifest's constant records and hands out references to them: the main window, the
 * ordered security policy, the updater settings and the default icon's pixels. Each is a
 * function-local static, so the language initializes it once, on the first call, even when threads
 * call at once, and every later call returns the same object.
 */
#include "manifest/manifest.hpp"

#include <cmath>

namespace brivok::manifest {

const WindowConfig& main_window() {
  // Designated initializers must follow WindowConfig's member order, so a field moved in the
  // struct must move here too.
  static const WindowConfig w{
      .label = "main",
      .page = "index.html",
      .title = "Brivok",
      .width = 1100,
      .height = 760,
      .min_width = 800,
      .min_height = 600,
      .visible = true,
      .resizable = true,
      .file_drop = true,
      .zoom_hotkeys = false,
  };
  return w;
}

const Policy& security_policy() {
  // A vector of pairs rather than a map, so the directives come out in the order written here.
  static const Policy p = {
      {"default-src", {"'self'"}},
      // Sockets reach the hosts requests may: any loopback port (ws:) and any https origin (wss:).
      {"connect-src",
       {"'self'", "http://127.0.0.1:*", "http://localhost:*", "https://*", "ws://127.0.0.1:*", "ws://localhost:*",
        "wss://*"}},
      {"img-src",
       {"'self'", "data:", "blob:", "http:", "https:", "asset:", "http://asset.localhost", "https://asset.localhost"}},
      {"media-src",
       {"'self'", "blob:", "http://127.0.0.1:*", "http://localhost:*", "asset:", "http://asset.localhost",
        "https://asset.localhost"}},
      // The page's fonts are the system's: no outside host serves styles or fonts.
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"font-src", {"'self'", "data:"}},
      {"script-src",
       {"'self'", "'unsafe-inline'", "'unsafe-eval'", "https://js.cdn.brivok.com", "https://static.cdn.brivok.com"}},
      {"frame-src", {"'self'", "http://127.0.0.1:18901", "http://localhost:18901", "https://*.brivok.com"}},
  };
  return p;
}

const UpdaterSettings& updater_settings() {
  static const UpdaterSettings u{
      .endpoints = {"https://update.brivok.com/api/latest.json"},
      .public_key = "",
      .install_mode = "passive",
  };
  return u;
}

const std::vector<std::uint8_t>& default_icon_rgba() {
  // A sky-blue disc with a white ring, drawn once.
  static const std::vector<std::uint8_t> icon = [] {
    std::vector<std::uint8_t> px(kIconSize * kIconSize * 4, 0);
    // The centre sits between pixels. With kIconSize 32, c is 15.5, so pixel (15, 5) lies
    // hypot(0.5, 10.5), about 10.5, from it and falls in the ring band from 9 to 11.5.
    const double c = (kIconSize - 1) / 2.0;
    for (int y = 0; y < kIconSize; ++y) {
      for (int x = 0; x < kIconSize; ++x) {
        double d = std::hypot(x - c, y - c);
        std::uint8_t* p = &px[(y * kIconSize + x) * 4];
        // Pixels farther out than 15.5 keep the zero fill and stay fully transparent; the corner
        // (0, 0), about 21.9 away, is one of them.
        if (d <= 15.5) {
          bool ring = d >= 9.0 && d <= 11.5;
          p[0] = ring ? 255 : 14;
          p[1] = ring ? 255 : 165;
          p[2] = ring ? 255 : 233;
          p[3] = 255;
        }
      }
    }
    return px;
  }();
  return icon;
}

}  // namespace brivok::manifest
