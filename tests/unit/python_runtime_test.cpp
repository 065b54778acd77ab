/*
 * Tests locating and preparing the shipped Python runtime and choosing an interpreter. It covers
 * the version markers in a runtime folder, and the path file and environment written by
 * prepare_shipped_python_env. It also covers the pip probe of a shipped runtime, the interpreter
 * order (venv, then data-root venv, then error), parsing version text and running a version
 * command. detect_python's candidates, the invoke driver's bundled-Python answers and the isolated
 * package probe complete it. Small shell scripts stand in for interpreters, so each case controls
 * what a version query prints or how it fails.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "py_fixture.hpp"
#include "python/detection.hpp"
#include "python/runtime.hpp"

namespace brivok::python {
namespace {

using test::TempDir;
using test::TempRoot;

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  test::write_text(p, "");
}

// An executable script standing in for an interpreter.
void script(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  test::write_text(p, "#!/bin/sh\n" + body + "\n");
  // Replaces all bits with owner read, write and execute, so the script can be run directly.
  fs::permissions(p, fs::perms::owner_all);
}

TEST(ShippedRuntime, MinorVersionMarkers) {
  struct Case {
    std::vector<std::string> files;
    int minor;
    bool want;
  };
  const std::vector<Case> cases = {
      {{"python311.dll"}, 11, true},
      {{"libpython3.12.so.1.0"}, 12, true},
      {{"libpython3.12.so.1.0"}, 11, false},
      {{"libpython3.1.so"}, 11, false},
      {{"libpython3.11.a"}, 11, false},  // no ".so"
      {{}, 11, false},
  };
  for (const auto& c : cases) {
    TempDir d;
    for (const auto& f : c.files) touch(d.path() / f);
    EXPECT_EQ(find_python_minor_version(d.path(), c.minor), c.want) << ::testing::PrintToString(c.files);
  }
  // A folder that does not exist yields false, not an error.
  EXPECT_FALSE(find_python_minor_version("/nonexistent/runtime", 11));
}

TEST(ShippedRuntime, PathFileRepairAndEnvironment) {
  // Inherited values that the prepared environment must replace (PYTHONHOME) or drop
  // (CONDA_PREFIX).
  test::ScopedEnv inherited_home("PYTHONHOME", "/elsewhere");
  test::ScopedEnv inherited_conda("CONDA_PREFIX", "/conda");
  {
    // All entries: six lines; the lowest minor version wins.
    TempDir d;
    const fs::path& r = d.path();
    touch(r / "python311.dll");
    // Two DLL markers: the path file is named after 311, and none is written for 312.
    touch(r / "python312.dll");
    touch(r / "base_library.zip");
    touch(r / "python311.zip");
    fs::create_directories(r / "Lib");
    fs::create_directories(r / "DLLs");
    EnvMap env = prepare_shipped_python_env(r);
    EXPECT_EQ(test::read_text(r / "python311._pth"), "base_library.zip\npython311.zip\n.\nLib\nDLLs\nimport site\n");
    EXPECT_FALSE(fs::exists(r / "python312._pth"));
    EXPECT_EQ(env.at("PYTHONHOME"), r.string());
    // PYTHONPATH joins base_library.zip, the folder, Lib and DLLs with ':'; the versioned zip
    // appears only in the path file.
    EXPECT_EQ(env.at("PYTHONPATH"),
              (r / "base_library.zip").string() + ":" + r.string() + ":" + (r / "Lib").string() + ":" + (r / "DLLs").string());
    EXPECT_FALSE(env.count("CONDA_PREFIX"));
    // Fails only if the map holds PYTHONUTF8=1 while the process has none, i.e. the prepared map
    // must not add it on its own.
    EXPECT_FALSE(env.count("PYTHONUTF8") && env.at("PYTHONUTF8") == "1" && !std::getenv("PYTHONUTF8"));
  }
  {
    // A path file that mentions base_library.zip anywhere is left alone.
    TempDir d;
    touch(d.path() / "libpython3.11.so");
    // The text only needs to contain base_library.zip anywhere, even inside a comment, for the
    // file to be kept.
    test::write_text(d.path() / "python311._pth", "# not base_library.zip really\n");
    (void)prepare_shipped_python_env(d.path());
    EXPECT_EQ(test::read_text(d.path() / "python311._pth"), "# not base_library.zip really\n");
  }
  {
    // Bare runtime: "." and "import site"; PYTHONPATH is the folder alone.
    TempDir d;
    touch(d.path() / "libpython3.11.so");
    // Stale contents are replaced by the two lines a bare runtime needs.
    test::write_text(d.path() / "python311._pth", "stale\n");
    EnvMap env = prepare_shipped_python_env(d.path());
    EXPECT_EQ(test::read_text(d.path() / "python311._pth"), ".\nimport site\n");
    EXPECT_EQ(env.at("PYTHONPATH"), d.path().string());
  }
  {
    // No marker: the path file is not touched, the variables are still set.
    TempDir d;
    EnvMap env = prepare_shipped_python_env(d.path());
    // Nothing is written without a marker, yet both variables still point at the folder.
    EXPECT_TRUE(fs::is_empty(d.path()));
    EXPECT_EQ(env.at("PYTHONHOME"), d.path().string());
    EXPECT_EQ(env.at("PYTHONPATH"), d.path().string());
  }
  // root ignores permission bits, so the read-only case is checked only for other users.
  if (::geteuid() != 0) {
    // A read-only runtime keeps its path file and reports nothing.
    TempDir d;
    touch(d.path() / "libpython3.11.so");
    test::write_text(d.path() / "python311._pth", "old\n");
    // The folder loses write permission; the call must not throw and the old contents stay.
    fs::permissions(d.path(), fs::perms::owner_read | fs::perms::owner_exec);
    (void)prepare_shipped_python_env(d.path());
    // Write access is restored so TempDir can remove the folder.
    fs::permissions(d.path(), fs::perms::owner_all);
    EXPECT_EQ(test::read_text(d.path() / "python311._pth"), "old\n");
  }
}

TEST(ShippedRuntime, ProbeNeedsWorkingPip) {
  TempDir d;
  EXPECT_FALSE(find_shipped_python_in(d.path() / "missing"));
  test::make_shipped_runtime(d.path() / "with-pip");
  // false builds the runtime without a working pip, which makes the probe reject it.
  test::make_shipped_runtime(d.path() / "no-pip", false);
  auto found = find_shipped_python_in(d.path() / "with-pip");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, d.path() / "with-pip" / "_internal" / "python");
  EXPECT_FALSE(find_shipped_python_in(d.path() / "no-pip"));
}

TEST(InterpreterChoice, VenvThenDataRootVenvThenError) {
  TempRoot root;
  TempDir d;
  // No interpreter anywhere (the test binary has no shipped runtime beside it).
  auto none = build_shipped_pythonpath((d.path() / "venv").string());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "未找到可用 Python 解释器（venv/bundled）。请重新安装 Brivok 以恢复内置 Python。");
  EXPECT_FALSE(locate_usable_python());
  auto check = check_python_for_pip();
  ASSERT_FALSE(check.ok());
  EXPECT_EQ(check.error(), "未找到可用的 Python 解释器");

  // The data root's venv.
  script(root.root() / "venv" / "bin" / "python", "echo Python 3.11.4");
  auto from_root = build_shipped_pythonpath((d.path() / "venv").string());
  ASSERT_TRUE(from_root.ok());
  EXPECT_EQ(from_root->interpreter, root.root() / "venv" / "bin" / "python");
  EXPECT_FALSE(from_root->pythonpath);
  EXPECT_EQ(*check_python_for_pip(), "Python 可用: " + (root.root() / "venv" / "bin" / "python").string());

  // The venv's own interpreter wins.
  script(d.path() / "venv" / "bin" / "python", "echo Python 3.12.1");
  auto own = build_shipped_pythonpath((d.path() / "venv").string());
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->interpreter, d.path() / "venv" / "bin" / "python");
  EXPECT_FALSE(own->pythonpath);
}

TEST(PythonDetection, VersionVerdicts) {
  struct Case {
    const char* text;
    bool usable;
  };
  const Case cases[] = {
      {"Python 3.11.9", true},      {"Python 3.12.0rc1", true}, {"PYTHON 3.13.1", true},
      {"Python 3.10.14", false},    {"Python 3.11rc1", false},  {"Python 4.0.0", false},
      {"Python", false},            {"", false},                {"Python 3", false},
      {"xx python  +3.11 yy", true}, {"Python 3.99999999999", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_python_version(c.text), c.usable) << c.text;
}

TEST(PythonDetection, VersionCommandOutputAndFailure) {
  TempDir d;
  script(d.path() / "py-stderr", "echo 'Python 3.11.2' >&2; exit 3");
  auto r = run_version_command({(d.path() / "py-stderr").string(), "--version"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "Python 3.11.2");  // stderr read the same way; exit code ignored

  auto missing = run_version_command({(d.path() / "no \"such\"").string(), "--version"});
  ASSERT_FALSE(missing.ok());
  // The error shows the command as a quoted list with inner quotes escaped, followed by the
  // system's reason.
  EXPECT_EQ(missing.error().rfind("failed to run [\"" + d.path().string() + "/no \\\"such\\\"\", \"--version\"]: ", 0),
            0u)
      << missing.error();
  EXPECT_EQ(run_version_command({}).error(), "empty command");
}

TEST(PythonDetection, CandidatesAndPlaceholder) {
  TempRoot root;
  auto none = detect_python();
  ASSERT_EQ(none.size(), 1u);
  // With no candidate a single placeholder is returned, with an empty command and a message in
  // versionText.
  EXPECT_TRUE(none[0].command.empty());
  EXPECT_EQ(none[0].versionText, "未检测到可用的项目内置 Python");
  EXPECT_FALSE(none[0].isUsable);

  script(root.root() / "venv" / "bin" / "python", "echo Python 3.10.14");
  auto old = detect_python();
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(old[0].command, std::vector<std::string>{(root.root() / "venv" / "bin" / "python").string()});
  EXPECT_EQ(old[0].versionText, "Python 3.10.14");
  EXPECT_FALSE(old[0].isUsable);

  // An interpreter that exists but cannot start.
  test::write_text(root.root() / "venv" / "bin" / "python", "not a program");
  // Readable but not executable, so starting it fails and versionText carries the failure.
  fs::permissions(root.root() / "venv" / "bin" / "python", fs::perms::owner_read);
  auto broken = detect_python();
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_EQ(broken[0].versionText.rfind("failed to run ", 0), 0u);
  EXPECT_FALSE(broken[0].isUsable);
}

TEST(ShippedRuntimeInvoke, BundledPythonDetectionAndPathFromCopy) {
  TempRoot root;
  TempDir d;
  test::InvokeCopy inv(d.path() / "app");
  // Without a shipped runtime the call fails with a fixed message naming the runtime folder.
  auto missing = inv.run("install_bundled_python", json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "安装包内置 Python 不可用。请重新安装 Brivok 以恢复 resources/brivok-server/_internal");

  test::make_shipped_runtime(inv.server_dir());
  auto info = inv.run("install_bundled_python", json{{"pythonSeries", "3.11"}, {"logPath", nullptr}});
  ASSERT_TRUE(info.ok) << info.value;
  std::string py = (inv.server_dir() / "_internal" / "python").string();
  EXPECT_EQ(info.value, (json{{"pythonCommand", {py}},
                              {"pythonPath", py},
                              {"installDir", inv.server_dir().string()},
                              {"assetName", "bundled-internal"},
                              {"tag", "bundled"}}));

  auto detected = inv.run("detect_python", json::object());
  ASSERT_TRUE(detected.ok);
  ASSERT_EQ(detected.value.size(), 1u);
  // After the runtime is made, detect_python lists its interpreter as the single, usable
  // candidate.
  EXPECT_EQ(detected.value[0]["command"][0], py);
  EXPECT_TRUE(detected.value[0]["isUsable"].get<bool>()) << detected.value;
}

// The venv's own interpreter decides, in isolated mode: a `brivok` folder in
// the working folder or on an inherited PYTHONPATH does not count.
TEST(PlatformPackageProbe, AsksTheVenvsInterpreter) {
  TempDir d;
  test::make_fake_brivok_venv(d.path() / "with");
  const auto bare = d.path() / "bare";
  // A venv without pip and without the package, the case that must read Missing.
  ASSERT_EQ(test::run_cmd({test::python3().string(), "-m", "venv", "--without-pip", bare.string()}).status, 0);
  touch(d.path() / "decoy" / "brivok" / "__init__.py");
  test::ScopedEnv pp("PYTHONPATH", (d.path() / "decoy").string());
  const fs::path cwd = fs::current_path();
  // The decoy package is reachable through both PYTHONPATH and the working folder, and a
  // non-isolated import would find it.
  fs::current_path(d.path() / "decoy");
  // exec replaces the shell with sleep 30, so the probe never gets an answer before its limit.
  script(d.path() / "hangs" / "python", "exec sleep 30");
  script(d.path() / "fails" / "python", "exit 1");
  struct Case {
    const char* name;
    fs::path interpreter;
    PackageState want;
  };
  const Case cases[] = {
      {"package present", d.path() / "with" / "bin" / "python", PackageState::Installed},
      {"package absent", bare / "bin" / "python", PackageState::Missing},
      {"interpreter that fails", d.path() / "fails" / "python", PackageState::Unknown},
      {"no interpreter", d.path() / "none" / "python", PackageState::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(probe_platform_package(c.interpreter, std::chrono::seconds(test::kStateWaitSecs)), c.want);
  }
  // One that does not answer is given up on at the limit.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(probe_platform_package(d.path() / "hangs" / "python", std::chrono::milliseconds(300)), PackageState::Unknown);
  // Well under the 30 s sleep, showing the probe stopped at its limit instead of waiting for the
  // script.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  // Restores the working folder so later tests do not run inside the removed decoy folder.
  fs::current_path(cwd);
}

}  // namespace
}  // namespace brivok::python
