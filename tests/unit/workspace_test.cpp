// Workspaces: id rules, scaffold, API port, relative paths, .env updates and
// the workspace commands through the dispatcher.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "data/state.hpp"
#include "data/templates.hpp"
#include "data/workspace.hpp"
#include "test_util.hpp"

namespace brivok {
namespace {

using test::read_text;
using test::TempRoot;
using test::write_text;

// ---- Id rules -------------------------------------------------------------------

struct IdCase {
  std::string id;
  std::string error;  // empty: accepted
};

// Each row is checked twice: validate_workspace_id must give exactly the listed message, and
// is_valid_workspace_id must accept only the rows whose message is empty. The rows also fix the
// order of the checks: length first, then the character set, then at least one letter or digit,
// then reserved names. Reserved names match in any case (CON, Lpt7, nul). Only the digits 1 to 9
// after com or lpt count as reserved, so com0, com10 and lpt0 pass.
TEST(WorkspaceIdRules, Table) {
  // 64 characters is the longest id accepted, and long64 + "a" at 65 is refused. The multi-byte
  // row shows that length is counted in bytes.
  const std::string long64(64, 'a');
  const IdCase cases[] = {
      {"default", ""},
      {"team-1", ""},
      {"A_b-9", ""},
      {long64, ""},
      {long64 + "a", "workspace id too long (max 64 chars)"},
      {"", "workspace id is empty"},
      {"a.b", "workspace id can only contain a-z, A-Z, 0-9, _ and -"},
      {"a b", "workspace id can only contain a-z, A-Z, 0-9, _ and -"},
      {"..", "workspace id can only contain a-z, A-Z, 0-9, _ and -"},
      {"a/b", "workspace id can only contain a-z, A-Z, 0-9, _ and -"},
      {"a\\b", "workspace id can only contain a-z, A-Z, 0-9, _ and -"},
      {"工作区", "workspace id can only contain a-z, A-Z, 0-9, _ and -"},
      // 30 Chinese characters are 90 bytes: the length rule comes first.
      {[] { std::string s; for (int i = 0; i < 30; ++i) s += "区"; return s; }(),
       "workspace id too long (max 64 chars)"},
      {"__", "workspace id must contain at least one letter or digit"},
      {"-", "workspace id must contain at least one letter or digit"},
      {"CON", "workspace id conflicts with a reserved system name"},
      {"Lpt7", "workspace id conflicts with a reserved system name"},
      {"nul", "workspace id conflicts with a reserved system name"},
      {"com9", "workspace id conflicts with a reserved system name"},
      {"com0", ""},
      {"com10", ""},
      {"con1", ""},
      {"lpt0", ""},
  };
  for (const auto& c : cases) {
    auto st = validate_workspace_id(c.id);
    // Mapping success to an empty string lets one comparison cover both accepted and refused rows.
    // Streaming the id names the failing row.
    EXPECT_EQ(st.ok() ? "" : st.error(), c.error) << "id: " << c.id;
    EXPECT_EQ(is_valid_workspace_id(c.id), c.error.empty()) << "id: " << c.id;
  }
}

// checked_workspace_dir is looser than validate_workspace_id. It refuses only ids that act as
// paths (empty, dot entries, separators, absolute) and resolves the rest under the workspaces
// folder of TempRoot's root, as the expected paths show.
TEST(WorkspaceIdRules, CheckedDirRefusesBeforeAnyPath) {
  TempRoot root;
  for (const char* bad : {"..", ".", "../x", "a/b", "a\\b", "/etc", ""}) {
    auto r = checked_workspace_dir(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().find("invalid workspace id"), std::string::npos) << r.error();
  }
  // Ids of older installations that are single folder names stay usable.
  for (const char* old : {" default", "my.ws", "with space"}) {
    auto r = checked_workspace_dir(old);
    ASSERT_TRUE(r.ok()) << old;
    EXPECT_EQ(r.value(), root.root() / "workspaces" / old);
  }
  auto ok = checked_workspace_dir("default");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), root.root() / "workspaces" / "default");
}

// ---- Scaffold -------------------------------------------------------------------

const char* const kScaffoldFiles[] = {
    ".env",
    "identity/SOUL.md",
    "identity/AGENT.md",
    "identity/USER.md",
    "identity/MEMORY.md",
    "identity/personas/default.md",
    "identity/personas/business.md",
    "identity/personas/tech_expert.md",
    "identity/personas/butler.md",
    "identity/personas/girlfriend.md",
    "identity/personas/boyfriend.md",
    "identity/personas/family.md",
    "identity/personas/jarvis.md",
    "identity/personas/user_custom.md",
    "identity/prompts/policies.md",
    "identity/runtime/agent.core.md",
    "identity/runtime/agent.tooling.md",
    "data/llm_endpoints.json",
};

// The five folders are identity, its personas, prompts and runtime subfolders, and data. The
// eighteen files are exactly the entries of kScaffoldFiles.
TEST(WorkspaceScaffold, FreshFolderGetsEveryFolderAndFile) {
  TempRoot root;
  fs::path dir = root.root() / "workspaces" / "w";
  ASSERT_TRUE(scaffold_workspace(dir).ok());

  size_t files = 0, dirs = 0;
  // The ternary picks which counter to bump. The recursive walk counts nested folders but not dir
  // itself.
  for (auto& e : fs::recursive_directory_iterator(dir)) (e.is_directory() ? dirs : files)++;
  EXPECT_EQ(dirs, 5u);
  EXPECT_EQ(files, 18u);

  // .env is the only scaffold file written from kEnvHeader and with LF line breaks, unlike the
  // CRLF templates below.
  const std::string env = read_text(dir / ".env");
  EXPECT_EQ(env.size(), 232u);
  EXPECT_EQ(env, std::string(kEnvHeader));
  EXPECT_EQ(env.find('\r'), std::string::npos);

  for (const char* rel : kScaffoldFiles) {
    // .env is skipped here because its content comes from kEnvHeader, not workspace_template, and
    // was checked above.
    if (std::string(rel) == ".env") continue;
    std::string text = read_text(dir / rel);
    ASSERT_FALSE(text.empty()) << rel;
    EXPECT_EQ(text, std::string(workspace_template(rel))) << rel;
    // Every line break is CRLF.
    for (size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n') { ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << rel << " at " << i; }
    // Templates under identity/runtime/ end without a final line break, while every other template
    // ends with CRLF.
    bool open_end = std::string(rel).starts_with("identity/runtime/");
    EXPECT_EQ(text.ends_with("\r\n"), !open_end) << rel;
    // An open-ended template must not end with a lone CR either, which would be half a line break.
    if (open_end) { EXPECT_NE(text.back(), '\r') << rel; }
  }
}

TEST(WorkspaceScaffold, MemoryTemplateIsExact) {
  const std::string expected =
      "# Core Memory\r\n\r\n"
      "> Agent 核心记忆，每次对话都会加载。每日凌晨自动刷新。\r\n"
      "> 最后更新: [自动生成]\r\n\r\n"
      "## 用户偏好\r\n\r\n[待学习]\r\n\r\n"
      "## 重要规则\r\n\r\n[待添加]\r\n\r\n"
      "## 关键事实\r\n\r\n[待记录]\r\n";
  // Comparing the full bytes and the byte size means any edit to this template, even to whitespace
  // or line breaks, fails the test.
  EXPECT_EQ(std::string(workspace_template("identity/MEMORY.md")), expected);
  EXPECT_EQ(expected.size(), 230u);
}

// A second scaffold run only fills gaps. A file that exists is kept even when empty, as with
// MEMORY.md, and its content is never compared with the template. Deleted files come back from the
// template, and an extra folder like x does not make the run fail.
TEST(WorkspaceScaffold, NeverOverwritesAndRestoresDeleted) {
  TempRoot root;
  fs::path dir = root.root() / "workspaces" / "w";
  ASSERT_TRUE(scaffold_workspace(dir).ok());
  write_text(dir / ".env", "OPENAI_API_KEY=sk-1\n");
  write_text(dir / "identity/MEMORY.md", "");
  fs::remove(dir / "identity/SOUL.md");
  fs::remove(dir / "data/llm_endpoints.json");
  fs::create_directories(dir / "x");

  ASSERT_TRUE(scaffold_workspace(dir).ok());
  EXPECT_EQ(read_text(dir / ".env"), "OPENAI_API_KEY=sk-1\n");
  EXPECT_EQ(read_text(dir / "identity/MEMORY.md"), "");
  EXPECT_EQ(read_text(dir / "identity/SOUL.md"), std::string(workspace_template("identity/SOUL.md")));
  EXPECT_TRUE(fs::exists(dir / "data/llm_endpoints.json"));
}

// A folder where .env belongs counts as present, so the scaffold neither replaces it nor fails.
TEST(WorkspaceScaffold, FolderNamedEnvIsLeftAlone) {
  TempRoot root;
  fs::path dir = root.root() / "w";
  fs::create_directories(dir / ".env");
  ASSERT_TRUE(scaffold_workspace(dir).ok());
  EXPECT_TRUE(fs::is_directory(dir / ".env"));
}

// A regular file named identity makes the identity folder creation fail. The error keeps the
// failing step's prefix, and since .env is absent, folders are created before any file is written.
TEST(WorkspaceScaffold, FirstFailureStopsWithItsMessage) {
  TempRoot root;
  fs::path dir = root.root() / "w";
  fs::create_directories(dir / "data");
  write_text(dir / "identity", "a file where a folder belongs");
  auto st = scaffold_workspace(dir);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().starts_with("create identity dir failed: ")) << st.error();
  EXPECT_FALSE(fs::exists(dir / ".env"));
}

TEST(WorkspaceScaffold, UnwritableIdentityStopsAtSoul) {
  TempRoot root;
  fs::path dir = root.root() / "w";
  fs::create_directories(dir);
  // A folder in which nobody may create files, root included.
  fs::create_directory_symlink("/proc/sys/vm", dir / "identity");
  // Folder creation passes through the symlink, but writing SOUL.md fails. .env exists and
  // AGENT.md does not, which pins the order: .env first, SOUL.md first among the identity files,
  // and a stop at the first failure.
  auto st = scaffold_workspace(dir);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().starts_with("write identity/SOUL.md failed: ")) << st.error();
  EXPECT_FALSE(fs::exists(dir / "identity/AGENT.md"));
  EXPECT_TRUE(fs::exists(dir / ".env"));
}

// ---- API port -------------------------------------------------------------------

TEST(WorkspaceApiPort, Table) {
  // The rows fix parse_env_api_port's rules. A line is matched after leading whitespace but not
  // with a space before the equals sign, and the value is trimmed. A leading plus is allowed, the
  // range is 0 to 65535, and CRLF is accepted. Comments, export prefixes and lowercase keys are
  // ignored. An invalid API_PORT line ahead of a valid one yields none, so the later line does not
  // rescue it.
  const std::string h(kEnvHeader);
  const struct {
    std::string env;
    // std::nullopt means the text gives no usable port.
    std::optional<std::uint16_t> port;
  } cases[] = {
      {h + "API_PORT=18950\n", 18950},
      {h + "API_PORT =18950\n", std::nullopt},
      {h + "API_PORT=  18950  \n", 18950},
      {"  API_PORT=18950\r\n", 18950},
      {h + "API_PORT=abc\nAPI_PORT=18950\n", std::nullopt},
      {h + "API_PORT=70000\n", std::nullopt},
      {"API_PORT=65535", 65535},
      {"API_PORT=65536", std::nullopt},
      {"API_PORT=0", 0},
      {"API_PORT=+80", 80},
      {"API_PORT=+", std::nullopt},
      {"API_PORT=-1", std::nullopt},
      {"API_PORT=", std::nullopt},
      {"# API_PORT=1\nexport API_PORT=2\napi_port=3\nAPI_PORT=4", 4},
      {"", std::nullopt},
      {h, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_env_api_port(c.env), c.port) << c.env;
}

// With no folder or .env, read_workspace_api_port reports none and workspace_api_port falls back
// to 18901.
TEST(WorkspaceApiPort, ReadsTheWorkspaceEnvFile) {
  TempRoot root;
  fs::path dir = root.root() / "w";
  EXPECT_EQ(read_workspace_api_port(dir), std::nullopt);
  EXPECT_EQ(workspace_api_port(dir), 18901);
  fs::create_directories(dir);
  // Writing the folder and .env by hand shows that workspace_api_port reads the file on each call
  // rather than keeping an earlier result.
  write_text(dir / ".env", std::string(kEnvHeader) + "API_PORT=18950\n");
  EXPECT_EQ(workspace_api_port(dir), 18950);
}

// ---- Relative paths -------------------------------------------------------------

TEST(WorkspaceRelativePath, RefusesEveryWayOut) {
  // Both slash and backslash count as separators. A whole .. component is refused even when it
  // stays inside the folder, as with a/... Drive letters, UNC names and a leading backslash count
  // as absolute. A name that merely contains two dots, like a..b, is accepted.
  TempRoot root;
  const std::string abs = "relative path must not be absolute";
  const std::string up = "relative path must not contain parent directory references (..)";
  const struct {
    std::string rel;
    std::string error;
    std::string joined;  // when accepted: relative to the workspace folder
  } cases[] = {
      {"../x", up, ""},
      {"data/../../state.json", up, ""},
      {"data\\..\\..\\state.json", up, ""},
      {"..", up, ""},
      {"a/..", up, ""},
      {"/etc/passwd", abs, ""},
      {"\\etc\\passwd", abs, ""},
      {"\\\\server\\share\\x", abs, ""},
      {"C:\\Windows\\x", abs, ""},
      {"c:/x", abs, ""},
      {"data/llm_endpoints.json", "", "data/llm_endpoints.json"},
      {"data\\llm_endpoints.json", "", "data/llm_endpoints.json"},
      {"./identity/./SOUL.md", "", "./identity/./SOUL.md"},
      {"a..b/..c", "", "a..b/..c"},
  };
  // Accepted paths resolve under TempRoot's workspaces/w, the same folder checked_workspace_dir
  // gives for w.
  const fs::path base = root.root() / "workspaces" / "w";
  for (const auto& c : cases) {
    auto r = validate_relative_path("w", c.rel);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.rel << ": " << r.error();
      // Normalising both sides lets ./ segments stay in the result and makes backslash input
      // compare equal to its slash form.
      EXPECT_EQ(r.value().lexically_normal(), (base / c.joined).lexically_normal()) << c.rel;
    } else {
      ASSERT_FALSE(r.ok()) << c.rel;
      EXPECT_EQ(r.error(), c.error) << c.rel;
    }
  }
  // The workspace id is checked as well, with the same invalid workspace id wording as
  // checked_workspace_dir.
  auto bad_id = validate_relative_path("../w", "x");
  ASSERT_FALSE(bad_id.ok());
  EXPECT_NE(bad_id.error().find("invalid workspace id"), std::string::npos);
}

// ---- .env updates ---------------------------------------------------------------

TEST(WorkspaceEnvUpdate, ApplyTable) {
  // apply_env_entries returns the new text, or none when there is nothing to write. New keys are
  // appended in byte order, so uppercase sorts before lowercase, while existing lines are replaced
  // in place. A blank value removes every matching line, and a set value rewrites every duplicate.
  // Keys are trimmed but values are not. A rewritten file uses LF and ends with a line break.
  const std::string h(kEnvHeader);
  const struct {
    const char* what;
    std::string old_text;
    std::vector<EnvEntry> entries;
    std::optional<std::string> expected;  // none: written back unchanged
  } cases[] = {
      {"sorted append", h, {{"B", "2"}, {"A", "1"}}, h + "A=1\nB=2\n"},
      {"upper before lower", "", {{"b", "1"}, {"Z", "2"}}, "Z=2\nb=1\n"},
      {"replace in place", "X=1\nA=old\nY=2\n", {{"A", "new"}}, "X=1\nA=new\nY=2\n"},
      {"clear duplicates", h + "K=1\nO=2\nK=3\n", {{"K", "  "}}, h + "O=2\n"},
      {"set duplicates", "K=1\nK=2\n", {{"K", "9"}}, "K=9\nK=9\n"},
      {"later entry wins", "", {{"K", "1"}, {"K", "2"}}, "K=2\n"},
      {"value kept untrimmed", "", {{" K ", " v "}}, "K= v \n"},
      {"spacing of matched line lost", "  K = old \n", {{"K", "v"}}, "K=v\n"},
      {"comments and odd lines kept", "# K=1\n\nnot a setting\n#x\n", {{"K", "v"}},
       "# K=1\n\nnot a setting\n#x\nK=v\n"},
      {"missing final break", "A=1", {{"B", "2"}}, "A=1\nB=2\n"},
      {"CRLF becomes LF", "A=1\r\nB=2\r\n", {{"B", "3"}}, "A=1\nB=3\n"},
      {"lone CR kept", "A=1\r", {{"B", "2"}}, "A=1\r\nB=2\n"},
      {"clear missing key", "A=1\n", {{"Z", ""}}, "A=1\n"},
      {"clear all gives one LF", "A=1\n", {{"A", ""}}, "\n"},
      {"clear wins over set on a line", "A=1\n", {{"A", "2"}, {"A", ""}}, "\n"},
      {"set and clear, key absent", "", {{"A", "2"}, {"A", ""}}, "A=2\n"},
      {"blank keys ignored", "A=1\r\n", {{"  ", "x"}}, std::nullopt},
      {"empty list", "A=1\r\n", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = apply_env_entries(c.old_text, c.entries);
    // Each row is labelled by its what text, so a failure names the rule that broke.
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

// Calling the command on a missing workspace scaffolds it first, so .env starts as kEnvHeader
// before the sorted entries are appended.
TEST(WorkspaceEnvUpdate, CommandRewritesOnlyWhatItMust) {
  TempRoot root;
  const fs::path env = root.root() / "workspaces" / "w" / ".env";

  ASSERT_TRUE(workspace_update_env("w", {{"B", "2"}, {"A", "1"}}).ok());
  EXPECT_EQ(read_text(env), std::string(kEnvHeader) + "A=1\nB=2\n");

  // An empty entry list leaves the bytes alone, CRLF and missing final break included. Any real
  // change normalises the whole file to LF with a final break.
  write_text(env, "A=1\r\nB=2");
  ASSERT_TRUE(workspace_update_env("w", {}).ok());
  EXPECT_EQ(read_text(env), "A=1\r\nB=2");
  ASSERT_TRUE(workspace_update_env("w", {{"A", ""}}).ok());
  EXPECT_EQ(read_text(env), "B=2\n");
}

TEST(WorkspaceEnvUpdate, KeepsThePermissionsOfTheFile) {
  TempRoot root;
  const fs::path env = root.root() / "workspaces" / "w" / ".env";
  ASSERT_TRUE(workspace_update_env("w", {{"K", "1"}}).ok());
  // The mode is narrowed to owner read and write, and the rewrite must leave exactly that mode
  // while still changing the content.
  fs::permissions(env, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  ASSERT_TRUE(workspace_update_env("w", {{"K", "2"}}).ok());
  EXPECT_EQ(fs::status(env).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_text(env), std::string(kEnvHeader) + "K=2\n");
}

// A NUL or another control character in a key or a value is refused
// through the command, before anything is written; the .env stays as it was.
TEST(WorkspaceEnvUpdate, RefusesControlCharactersInKeysAndValues) {
  TempRoot root;
  // The first call creates the workspace and its .env, so each refusal below can be compared
  // against a known file.
  ASSERT_TRUE(workspace_update_env("w", {{"K", "1"}}).ok());
  const fs::path env = root.root() / "workspaces" / "w" / ".env";
  const std::string before = read_text(env);
  const std::string nul(1, '\0');
  // The rows put NUL, tab, other low control bytes, DEL, an escape sequence and a multi-byte
  // control into either the key or the value.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"K", "sk-1" + nul + "rest"}, {"K", "a\tb"},         {"K", "a\x01b"}, {"K", "a\x1b[2J"},
      {"K", "a\x7f"},               {"K", "a\xc2\x85" "b"}, {"K" + nul + "X", "1"}, {"K\tX", "1"},
      {"K\x0bX", "1"},              {"\x01K", "1"},
  };
  for (const auto& [k, v] : cases) {
    // The command goes through the dispatcher with JSON arguments, and the nested braces build an
    // array holding one key and value object. A refusal comes back as a JSON string in r.value.
    auto r = test::invoke("workspace_update_env", {{"workspaceId", "w"}, {"entries", {{{"key", k}, {"value", v}}}}});
    // Printing the key and value as compact JSON escapes the control bytes, so the failure message
    // stays readable.
    EXPECT_FALSE(r.ok) << to_compact(json(k)) << "=" << to_compact(json(v));
    ASSERT_TRUE(r.value.is_string());
    EXPECT_NE(r.value.get<std::string>().find("control character"), std::string::npos) << r.value;
    // Comparing with before after every row proves no refusal wrote even part of the file.
    EXPECT_EQ(read_text(env), before);
  }
}

TEST(WorkspaceEnvUpdate, RefusesLineBreaksAndBadIds) {
  TempRoot root;
  // A CR alone and a CRLF count as line breaks just as LF does, and the error names line break.
  for (const char* v : {"a\nINJECTED=1", "a\r", "\r\nX=1"}) {
    auto st = workspace_update_env("w", {{"K", v}});
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().find("line break"), std::string::npos) << st.error();
  }
  EXPECT_FALSE(workspace_update_env("w", {{"K\nX", "1"}}).ok());
  // Line breaks are refused before any folder is created, so the workspace never appears.
  EXPECT_FALSE(fs::exists(root.root() / "workspaces" / "w")) << "refused before the scaffold";
  EXPECT_FALSE(workspace_update_env("../w", {{"K", "1"}}).ok());
  // A path-shaped id is refused without creating anything beside the workspaces folder.
  EXPECT_FALSE(fs::exists(root.root() / "w"));
}

TEST(WorkspaceEnvUpdate, UnreadableEnvIsNotRewritten) {
  TempRoot root;
  fs::path dir = root.root() / "workspaces" / "w";
  // The workspace is scaffolded first so that only .env is broken when the command runs.
  ASSERT_TRUE(scaffold_workspace(dir).ok());
  fs::remove(dir / ".env");
  // A .env nobody may read, root included: a write-only /proc entry.
  fs::create_symlink("/proc/sys/vm/compact_memory", dir / ".env");
  // The read fails, so the command stops before writing. The link itself, and not its target, is
  // what the next two checks look at.
  auto st = workspace_update_env("w", {{"K", "v"}});
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().starts_with("read .env failed: ")) << st.error();
  EXPECT_TRUE(fs::is_symlink(dir / ".env")) << "never replaced";
  EXPECT_EQ(fs::read_symlink(dir / ".env"), "/proc/sys/vm/compact_memory");
}

TEST(WorkspaceEnvUpdate, FolderNamedEnvFailsWithoutDamage) {
  TempRoot root;
  fs::path dir = root.root() / "workspaces" / "w";
  fs::create_directories(dir / ".env");
  // A folder named .env makes the read fail, and the folder is neither removed nor replaced.
  auto st = workspace_update_env("w", {{"K", "v"}});
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().starts_with("read .env failed: ")) << st.error();
  EXPECT_TRUE(fs::is_directory(dir / ".env"));
}

// ---- Workspace files ------------------------------------------------------------

TEST(WorkspaceFiles, ReadAndWrite) {
  TempRoot root;
  // Writing creates the missing a/b folders. Reading through backslashes finds the same file, and
  // UTF-8 content comes back byte for byte.
  ASSERT_TRUE(workspace_write_file("w", "a/b/c.txt", "内容").ok());
  auto r = workspace_read_file("w", "a\\b\\c.txt");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "内容");

  // Scaffolding an existing folder that already holds other files still succeeds, and templates
  // become readable through the workspace API.
  ASSERT_TRUE(scaffold_workspace(root.root() / "workspaces" / "w").ok());
  auto tpl = workspace_read_file("w", "data/llm_endpoints.json");
  ASSERT_TRUE(tpl.ok());
  EXPECT_EQ(tpl.value(), std::string(workspace_template("data/llm_endpoints.json")));

  const struct {
    const char* rel;
    const char* prefix;
  } bad[] = {
      {"missing.txt", "read failed: "},
      {"data", "read failed: "},
      {"../x", "relative path must not contain"},
      {"/etc/passwd", "relative path must not be absolute"},
  };
  for (const auto& b : bad) {
    auto e = workspace_read_file("w", b.rel);
    ASSERT_FALSE(e.ok()) << b.rel;
    EXPECT_TRUE(e.error().starts_with(b.prefix)) << e.error();
  }
  // 0xff never appears in valid UTF-8, so a read that yields this content must be refused rather
  // than returned.
  write_text(root.root() / "workspaces" / "w" / "bin.dat", std::string("\xff\xfe", 2));
  EXPECT_FALSE(workspace_read_file("w", "bin.dat").ok());
  EXPECT_FALSE(workspace_write_file("w", "../escape.txt", "x").ok());
  // The refused write leaves nothing beside the workspace folder.
  EXPECT_FALSE(fs::exists(root.root() / "workspaces" / "escape.txt"));
}

// ---- Commands -------------------------------------------------------------------

TEST(WorkspaceCommands, CreateListSwitchAndStateFile) {
  TempRoot root;
  // The id is trimmed, so " default " is stored as default. The first workspace becomes current
  // even with setCurrent false.
  auto c1 = test::invoke("create_workspace", {{"id", " default "}, {"name", "默认"}, {"setCurrent", false}});
  ASSERT_TRUE(c1.ok) << c1.value;
  const std::string dpath = (root.root() / "workspaces" / "default").string();
  EXPECT_EQ(c1.value, json({{"id", "default"}, {"name", "默认"}, {"path", dpath}, {"isCurrent", true}}));

  // The embedded quotes are checked later in state.json, where they must be escaped.
  auto c2 = test::invoke("create_workspace", {{"id", "work"}, {"name", "Work \"A\""}, {"setCurrent", false}});
  ASSERT_TRUE(c2.ok) << c2.value;
  EXPECT_EQ(c2.value["isCurrent"], false);

  // A duplicate id is refused even with setCurrent true.
  auto dup = test::invoke("create_workspace", {{"id", "work"}, {"name", "x"}, {"setCurrent", true}});
  EXPECT_FALSE(dup.ok);
  EXPECT_EQ(dup.value, "workspace id already exists");

  // The list follows creation order.
  auto list = test::invoke("list_workspaces");
  ASSERT_TRUE(list.ok);
  ASSERT_EQ(list.value.size(), 2u);
  EXPECT_EQ(list.value[0]["id"], "default");
  EXPECT_EQ(list.value[1]["id"], "work");

  auto sw = test::invoke("set_current_workspace", {{"id", "work"}});
  ASSERT_TRUE(sw.ok) << sw.value;
  // A successful switch returns JSON null, not the workspace.
  EXPECT_EQ(sw.value, nullptr);
  // The exact bytes pin the format: two-space indentation, a fixed key order, unset fields written
  // as null, non-ASCII text written raw, escaped quotes and no final line break.
  EXPECT_EQ(read_text(root.root() / "state.json"),
            "{\n"
            "  \"configVersion\": 1,\n"
            "  \"currentWorkspaceId\": \"work\",\n"
            "  \"workspaces\": [\n"
            "    {\n"
            "      \"id\": \"default\",\n"
            "      \"name\": \"默认\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"work\",\n"
            "      \"name\": \"Work \\\"A\\\"\"\n"
            "    }\n"
            "  ],\n"
            "  \"autoStartBackend\": null,\n"
            "  \"lastInstalledVersion\": null,\n"
            "  \"installMode\": null,\n"
            "  \"autoUpdate\": null\n"
            "}");

  auto missing = test::invoke("set_current_workspace", {{"id", "nope"}});
  EXPECT_EQ(missing.value, "workspace id not found");
  // A path-shaped id is refused too, before any lookup.
  auto bad = test::invoke("set_current_workspace", {{"id", "../x"}});
  EXPECT_FALSE(bad.ok);
}

// The last two rows show that the id is checked before the name and that blank ids and names are
// trimmed to empty.
TEST(WorkspaceCommands, CreateRefusals) {
  TempRoot root;
  const struct {
    json args;
    std::string error;
  } cases[] = {
      {{{"id", "a.b"}, {"name", "x"}, {"setCurrent", true}},
       "workspace id can only contain a-z, A-Z, 0-9, _ and -"},
      {{{"id", "CON"}, {"name", "x"}, {"setCurrent", true}}, "workspace id conflicts with a reserved system name"},
      {{{"id", "ok"}, {"name", "   "}, {"setCurrent", true}}, "workspace name is empty"},
      {{{"id", "   "}, {"name", "   "}, {"setCurrent", true}}, "workspace id is empty"},
  };
  for (const auto& c : cases) {
    auto r = test::invoke("create_workspace", c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, c.error);
  }
  // No refusal creates state.json.
  EXPECT_FALSE(fs::exists(root.root() / "state.json"));
}

// Ids that differ only in case are distinct workspaces. The first one created stays current
// because setCurrent is false.
TEST(WorkspaceCommands, CaseDistinctIdsAndCurrentKept) {
  TempRoot root;
  ASSERT_TRUE(create_workspace("default", "a", false).ok());
  ASSERT_TRUE(create_workspace("Default", "b", false).ok());
  auto st = read_app_state();
  ASSERT_EQ(st.workspaces.size(), 2u);
  EXPECT_EQ(st.currentWorkspaceId, "default");
}

TEST(WorkspaceCommands, ListRecreatesAndSkipsForeignIds) {
  TempRoot root;
  // With no state, listing creates the workspaces folder and returns an empty list.
  auto list = list_workspaces();
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list.value().empty());
  EXPECT_TRUE(fs::is_directory(root.root() / "workspaces"));

  write_text(root.root() / "state.json",
             R"({"configVersion":1,"currentWorkspaceId":"w","workspaces":[{"id":"w","name":"W"},)"
             R"({"id":"../../evil","name":"E"}]})");
  // The path-shaped id in state.json is dropped from the list and gets no folder. The valid entry
  // has its folder scaffolded, .env included.
  list = list_workspaces();
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list.value().size(), 1u);
  EXPECT_TRUE(fs::exists(root.root() / "workspaces" / "w" / ".env"));
  EXPECT_FALSE(fs::exists(root.root() / "evil"));
}

TEST(WorkspaceCommands, SwitchRecreatesMissingFolder) {
  TempRoot root;
  ASSERT_TRUE(create_workspace("w", "W", true).ok());
  fs::remove_all(root.root() / "workspaces" / "w");
  // Switching to a workspace whose folder was deleted scaffolds it again, so its templates
  // reappear.
  ASSERT_TRUE(set_current_workspace("w").ok());
  EXPECT_TRUE(fs::exists(root.root() / "workspaces" / "w" / "identity" / "SOUL.md"));
}

}  // namespace
}  // namespace brivok
