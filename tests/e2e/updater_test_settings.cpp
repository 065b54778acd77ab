// Linked only into the test build's brivok-desktop-updater-test: the
// updater's endpoint and key come from BRIVOK_UPDATER_ENDPOINT and
// BRIVOK_UPDATER_PUBKEY, so that the end-to-end suite can point it at a
// loopback update server. The program itself (brivok-desktop) has no such
// source and reads neither variable.
#include <cstdlib>

#include "updater/updater.hpp"

namespace {

void from_environment(brivok::updater::Config& c) {
  if (const char* e = std::getenv("BRIVOK_UPDATER_ENDPOINT"); e && *e) c.endpoints = {e};
  if (const char* k = std::getenv("BRIVOK_UPDATER_PUBKEY"); k && *k) c.public_key = k;
}

const bool installed = (brivok::updater::set_test_config_hook(&from_environment), true);

}  // namespace
