#include "data/root_users.hpp"

#include "core/text.hpp"
#include "platform/folder_users.hpp"

namespace brivok {

namespace {

// How many processes the text names one by one.
constexpr size_t kNamed = 5;

std::string held_text(const platform::FolderUser& u) {
  using Hold = platform::FolderUser::Hold;
  const char* how = u.hold == Hold::WorkingFolder ? "工作目录 " : u.hold == Hold::OpenFile ? "打开了 " : "映射了 ";
  return escape_control_characters(u.name) + " (PID=" + std::to_string(u.pid) + ")：" + how +
         escape_control_characters(u.path);
}

}  // namespace

std::optional<std::string> root_in_use_refusal(const std::filesystem::path& root) {
  const auto users = platform::processes_using_folder(root, platform::own_process_tree());
  if (users.empty()) return std::nullopt;
  std::string list;
  for (size_t i = 0; i < users.size() && i < kNamed; ++i) list += (i ? "；" : "") + held_text(users[i]);
  if (users.size() > kNamed) list += "；等共 " + std::to_string(users.size()) + " 个进程";
  return "数据目录正被其他程序使用（" + list + "），已中止迁移，配置未更改。请关闭这些程序后重试。";
}

}  // namespace brivok
