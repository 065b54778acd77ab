// Linked only into the test build's brivok-desktop-crash-test: a command
// called with the extra argument "__e2eThrow": true throws from its body, one
// called with "__e2eFatal": true ends in the toolkit's fatal error (g_error),
// and one called with "__e2eRaise": N raises signal N on its thread, as a
// crash does, so that the end-to-end suite sees the crash paths of the real
// window. The program itself (brivok-desktop) has no such source and throws
// on no argument.
#include <glib.h>

#include <csignal>
#include <stdexcept>
#include <string>

#include "commands/dispatcher.hpp"

namespace {

void throw_when_asked(std::string_view command, const brivok::json& args) {
  if (args.is_object() && args.contains("__e2eThrow") && args["__e2eThrow"] == true)
    throw std::runtime_error("e2e: " + std::string(command) + " threw on request");
  if (args.is_object() && args.contains("__e2eFatal") && args["__e2eFatal"] == true)
    g_error("e2e: %s ended in a fatal error on request", std::string(command).c_str());
  if (args.is_object() && args.contains("__e2eRaise") && args["__e2eRaise"].is_number_integer())
    std::raise(args["__e2eRaise"].get<int>());
}

const bool installed = (brivok::set_test_body_hook(&throw_when_asked), true);

}  // namespace
