/*
 * Checks the environment maps built for Python child processes. Every name in kClearedPythonVars
 * is first set to an "/inherited/" value. Each builder must then set its own pairs, leave out the
 * listed names and never pass an inherited cleared value on. It must also drop a lower-case
 * spelling and keep unrelated variables and PATH. A second test checks join_path_list's
 * colon-joined value and its error text.
 */
#include <gtest/gtest.h>

#include "python/child_env.hpp"
#include "test_util.hpp"

namespace brivok::python {
namespace {

using test::ScopedEnv;

// Every Python variable of the cleared list plus a few that must survive.
struct InheritedPythonVars {
  std::vector<ScopedEnv> vars;
  InheritedPythonVars() {
    // Room for every cleared name plus the seven extra entries added below, so no ScopedEnv
    // already placed is moved by a reallocation.
    vars.reserve(kClearedPythonVars.size() + 8);
    for (const char* name : kClearedPythonVars) vars.emplace_back(name, std::string("/inherited/") + name);
    vars.emplace_back("pythonpath", "/lower/case");  // dropped too: names compare ignoring case
    vars.emplace_back("PYTHONDONTWRITEBYTECODE", "1");
    vars.emplace_back("BRIVOK_KEEP_ME", "yes");
    // Set to "0" so the cases can tell an override to "1" apart from the inherited value that the
    // pip case keeps.
    vars.emplace_back("PYTHONUTF8", "0");
    // These three are set to null, so a builder that reports them must have added them itself.
    vars.emplace_back("PYTHONUNBUFFERED", nullptr);
    vars.emplace_back("NO_COLOR", nullptr);
    vars.emplace_back("PYTHONIOENCODING", nullptr);
  }
};

TEST(PythonChildEnv, EachChildKindGetsItsVariables) {
  // Constructed before the cases, because each builder reads the process environment when it is
  // called while building the vector below.
  InheritedPythonVars inherited;
  struct Case {
    const char* what;
    EnvMap env;
    std::map<std::string, std::string> must;
    std::vector<std::string> absent;
  };
  const std::vector<std::string> none_py = {"PYTHONPATH", "PYTHONHOME"};
  std::vector<Case> cases = {
      {"server", server_child_env(),
       {{"PYTHONUTF8", "1"}, {"PYTHONIOENCODING", "utf-8"}, {"PYTHONUNBUFFERED", "1"}, {"NO_COLOR", "1"}},
       none_py},
      {"bridge without path", utf8_child_env(std::nullopt),
       {{"PYTHONUTF8", "1"}, {"PYTHONIOENCODING", "utf-8"}},
       {"PYTHONPATH", "PYTHONHOME", "PYTHONUNBUFFERED", "NO_COLOR"}},
      {"bridge with path", utf8_child_env("/rt:/rt/Lib"),
       {{"PYTHONUTF8", "1"}, {"PYTHONIOENCODING", "utf-8"}, {"PYTHONPATH", "/rt:/rt/Lib"}},
       {"PYTHONHOME", "PYTHONUNBUFFERED", "NO_COLOR"}},
      {"pip uninstall", plain_child_env("/rt"),
       {{"PYTHONPATH", "/rt"}, {"PYTHONUTF8", "0"}},  // no UTF-8 pair: the inherited value stays
       {"PYTHONHOME", "PYTHONIOENCODING", "NO_COLOR"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [k, v] : c.must) {
      ASSERT_TRUE(c.env.count(k)) << k;
      EXPECT_EQ(c.env.at(k), v) << k;
    }
    for (const auto& k : c.absent) EXPECT_FALSE(c.env.count(k)) << k;
    // A builder may set a cleared name such as PYTHONPATH, but only with its own value, never one
    // starting with "/inherited/".
    for (const char* name : kClearedPythonVars) {
      if (c.env.count(name)) {
        EXPECT_NE(c.env.at(name).rfind("/inherited/", 0), 0u) << name;
      }
    }
    EXPECT_FALSE(c.env.count("pythonpath"));
    EXPECT_EQ(c.env.at("PYTHONDONTWRITEBYTECODE"), "1");
    EXPECT_EQ(c.env.at("BRIVOK_KEEP_ME"), "yes");
    EXPECT_TRUE(c.env.count("PATH"));
  }
}

TEST(PythonChildEnv, PathListJoinRejectsSeparator) {
  // Spaces inside a segment are kept; only the ':' separator makes the join fail, and then value
  // carries the message instead of a path.
  auto ok = join_path_list({"/a", "/b c", "/d"});
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.value, "/a:/b c:/d");
  auto bad = join_path_list({"/a", "/b:c"});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, "path segment contains separator `:`");
}

}  // namespace
}  // namespace brivok::python
