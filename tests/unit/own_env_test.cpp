// Variables the program sets for itself and the web engine's helpers (the
// graphics stack's cache folder) stay out of the processes it starts.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/env.hpp"
#include "platform/spawn.hpp"

namespace brivok {
namespace {

TEST(OwnEnvironment, KeptFromTheProcessesTheProgramStarts) {
  const char* kOwn = "BRIVOK_TEST_OWN_VARIABLE";
  const char* kShared = "BRIVOK_TEST_SHARED_VARIABLE";
  ::setenv(kShared, "shared", 1);
  platform::set_own_env(kOwn, "own");
  ASSERT_STREQ(std::getenv(kOwn), "own");
  EXPECT_TRUE(platform::is_own_env(kOwn));
  EXPECT_FALSE(platform::is_own_env(kShared));

  const auto map = platform::environment_map();
  EXPECT_EQ(map.count(kOwn), 0u);
  EXPECT_EQ(map.at(kShared), "shared");

  struct Case {
    const char* what;
    std::optional<std::map<std::string, std::string>> env;
  };
  const Case cases[] = {
      {"the inherited environment", std::nullopt},
      {"an environment built from environment_map", map},
  };
  for (const auto& c : cases) {
    platform::SpawnOptions opts;
    opts.argv = {"env"};
    opts.env = c.env;
    auto out = platform::run_capture(opts);
    ASSERT_TRUE(out.ok()) << c.what << ": " << out.error();
    EXPECT_EQ(out.value().out.find(std::string(kOwn) + "="), std::string::npos) << c.what;
    EXPECT_NE(out.value().out.find(std::string(kShared) + "=shared\n"), std::string::npos) << c.what;
  }

  // Given to a child by name, it reaches that child.
  platform::SpawnOptions named;
  named.argv = {"env"};
  named.env = std::map<std::string, std::string>{{kOwn, "given"}};
  auto out = platform::run_capture(named);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_NE(out.value().out.find(std::string(kOwn) + "=given\n"), std::string::npos);
  ::unsetenv(kShared);
}

}  // namespace
}  // namespace brivok
