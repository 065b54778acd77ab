// The web process extension that hands loopback response bodies to the page
// as bytes (webext/), found beside the program.
#include <glib.h>

#include <filesystem>
#include <cstdio>
#include <system_error>

#include "manifest/manifest.hpp"
#include "shell/shell_internal.hpp"

namespace brivok {

void install_body_stream_extension(ShellState& st) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  auto dir = exe.parent_path() / "webext";
  if (!std::filesystem::is_regular_file(dir / "libbrivok-webext.so", ec)) {
    std::fprintf(stderr, "body stream extension not found in %s; page fetches use channel messages\n",
                 dir.c_str());
    return;
  }
  webkit_web_context_set_web_extensions_directory(st.context, dir.c_str());
  // The extension serves pages of this origin only.
  webkit_web_context_set_web_extensions_initialization_user_data(st.context,
                                                                 g_variant_new_string(manifest::kAppOrigin));
  st.body_streams = true;
}

}  // namespace brivok
