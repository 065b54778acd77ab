// The self-updater: versions, the release manifest, the check against a
// loopback update server, minisign signatures made here with a fresh key
// pair, the download's progress events, installing and the plugin commands.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "commands/updater_plugin.hpp"
#include "data/cli.hpp"
#include "data/paths.hpp"
#include "platform/minisign.hpp"
#include "updater/updater.hpp"
#include "py_fixture.hpp"
#include "test_util.hpp"

namespace brivok {
namespace {

using test::TempDir;
using namespace updater;

// ---- signing helpers (the release tooling's side, made here) ---------------------------------

struct KeyPair {
  // Each KeyPair is a fresh Ed25519 key pair from libsodium plus 8 random bytes that serve as its
  // minisign key id; the public key is `pk`, the signing key is `sk`.
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  unsigned char id[8];
  KeyPair() {
    // libsodium must be initialised before any other call. A failure throws, so no test signs with
    // an unset key.
    if (sodium_init() < 0) throw std::runtime_error("sodium");
    crypto_sign_keypair(pk, sk);
    randombytes_buf(id, sizeof id);
  }
  // Wraps `n` raw bytes in a string of exactly that length, so zero bytes inside a key or
  // signature are kept.
  std::string bytes(const unsigned char* p, size_t n) const { return std::string(reinterpret_cast<const char*>(p), n); }
  // The manifest's setting: base64 of the two-line public-key file.
  std::string public_setting() const {
    // The key line is the algorithm tag "Ed", the 8-byte id and the 32-byte key, in base64. The
    // whole two-line file is then base64-encoded again, because that is the form the manifest
    // setting and `verify` take.
    std::string line = minisign::base64_encode("Ed" + bytes(id, 8) + bytes(pk, 32));
    return minisign::base64_encode("untrusted comment: minisign public key\n" + line + "\n");
  }
  // base64 of a signature file over `data`; `key_id` overrides the id written.
  std::string sign(const std::string& data, bool prehashed = true, const std::string& comment = "timestamp:1 file:a",
                   const unsigned char* key_id = nullptr) const {
    std::string msg = data;
    // A prehashed signature signs the 64-byte BLAKE2b hash of the data (crypto_generichash with
    // BYTES_MAX). A legacy one signs the data itself.
    if (prehashed) {
      unsigned char h[crypto_generichash_BYTES_MAX];
      crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
      msg = bytes(h, sizeof h);
    }
    unsigned char sig[64], global[64];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk);
    // The global signature covers the 64 signature bytes followed by the trusted comment. This
    // binds the comment to the signature, so editing the comment alone makes the file fail to
    // verify.
    std::string g = bytes(sig, 64) + comment;
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(g.data()), g.size(), sk);
    // "ED" marks a prehashed signature and "Ed" a legacy one. `key_id` writes another id than the
    // signer's, for the key-id cases.
    std::string line = minisign::base64_encode(std::string(prehashed ? "ED" : "Ed") + bytes(key_id ? key_id : id, 8) +
                                               bytes(sig, 64));
    // Four lines: the untrusted comment, the signature line, the trusted comment, and the base64
    // global signature. The whole file is base64-encoded once more, as the manifest carries it.
    return minisign::base64_encode("untrusted comment: signature from minisign secret key\n" + line +
                                   "\ntrusted comment: " + comment + "\n" + minisign::base64_encode(bytes(global, 64)) +
                                   "\n");
  }
};

// A manifest with a single platform entry. The notes and date are fixed so the tests can compare
// them with what `check` and `update_json` give back. The default platform is this build's key, so
// `check` finds a build.
std::string manifest_json(const std::string& version, const std::string& url, const std::string& signature,
                          const std::string& platform = kPlatformKey) {
  json j = {{"version", version},
            {"notes", "修复与改进"},
            {"pub_date", "2026-12-01T10:00:00Z"},
            {"platforms", {{platform, {{"url", url}, {"signature", signature}}}}}};
  return j.dump();
}

// A program folder packed as .tar.gz (files at the top, or in `top`).
std::string make_tarball(const fs::path& work, const std::string& marker, const std::string& top = "") {
  fs::path src = work / "pack";
  // The old pack tree is removed first so files from an earlier call do not end up in this
  // archive. KeepsTheCliShims relies on the tree staying in place after the call.
  fs::remove_all(src);
  // An empty `top` puts the files at the root of the archive. A name puts them under one folder;
  // those are the two layouts install accepts.
  fs::path tree = top.empty() ? src : src / top;
  fs::create_directories(tree / "lib");
  test::write_text(tree / "brivok-desktop", "#!/bin/sh\necho " + marker + "\n");
  // Mode 0700, so the program file in the archive is executable.
  fs::permissions(tree / "brivok-desktop", fs::perms::owner_all);
  test::write_text(tree / "lib" / "data.txt", marker);
  fs::path out = work / "artifact.tar.gz";
  auto r = test::run_cmd({"tar", "-czf", out.string(), "-C", src.string(), "."});
  if (r.status != 0) throw std::runtime_error("tar: " + r.out);
  // Returns the archive's bytes; the caller writes them to wherever it wants the artifact.
  return test::read_text(out);
}

// ---- versions ----------------------------------------------------------------------------------

TEST(UpdaterVersion, CompareTable) {
  // `compare` answers -1, 0 or 1. Number parts compare as numbers (10 > 9), and a pre-release
  // sorts below its release. Numeric identifiers compare as numbers (rc.2 < rc.10), and an
  // alphanumeric identifier sorts above a numeric one (alpha > 1). A longer set of identifiers
  // with an equal prefix sorts higher. Build metadata is ignored, and a leading "v" is accepted.
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"1.26.8", "1.26.8", 0},       {"1.26.9", "1.26.8", 1},        {"1.27.0", "1.26.8", 1},
      {"2.0.0", "1.99.99", 1},       {"1.26.7", "1.26.8", -1},       {"1.26.10", "1.26.9", 1},
      {"1.27.0-rc.1", "1.27.0", -1}, {"1.27.0-rc.2", "1.27.0-rc.10", -1}, {"1.27.0-alpha", "1.27.0-1", 1},
      {"1.27.0-a", "1.27.0-a.1", -1}, {"1.26.8+build5", "1.26.8", 0}, {"v1.27.0", "1.26.8", 1},
  };
  for (const auto& c : cases) {
    auto a = parse_semver(c.a), b = parse_semver(c.b);
    ASSERT_TRUE(a.ok() && b.ok()) << c.a << " " << c.b;
    EXPECT_EQ(compare(*a, *b), c.want) << c.a << " vs " << c.b;
  }
  // Refused: fewer or more than three numbers, a leading zero in a number or in a numeric
  // pre-release identifier, an empty pre-release or part, and non-numeric parts.
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1..3", "a.b.c"})
    EXPECT_FALSE(parse_semver(bad).ok()) << bad;
}

// ---- release manifest --------------------------------------------------------------------------

TEST(UpdaterManifest, ParsesTheFormat) {
  // Parsing only requires a non-empty signature string. Whether the signature is valid is decided
  // later, by `verify`.
  auto m = parse_release_manifest(manifest_json("1.27.0", "https://h/a.tar.gz", "c2ln"));
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->version, "1.27.0");
  EXPECT_EQ(m->notes, "修复与改进");
  EXPECT_EQ(m->pub_date, "2026-12-01T10:00:00Z");
  ASSERT_EQ(m->platforms.count(kPlatformKey), 1u);
  EXPECT_EQ(m->platforms.at(kPlatformKey).url, "https://h/a.tar.gz");
  // notes and pub_date may be absent
  EXPECT_TRUE(parse_release_manifest(R"({"version":"1.0.0","platforms":{}})").ok());
}

// `https` is allowed for any host, and the scheme is matched without regard to case. Plain `http`
// is allowed only when the whole host is loopback: any 127.x.y.z, localhost or [::1]. A user-info
// prefix naming a loopback address before another host is refused. So is a name that starts like a
// loopback host but goes on with further labels, and so is an empty host.
TEST(UpdaterTransport, HttpsOnlyExceptTheLoopbackInterface) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://update.example/latest.json", true}, {"HTTPS://update.example/a", true},
      {"http://127.0.0.1:8080/latest.json", true},  {"http://localhost/a", true},
      {"http://[::1]:9/a", true},                   {"http://127.1.2.3/a", true},
      {"http://update.example/latest.json", false}, {"http://127.0.0.1@update.example/a", false},
      {"http://127.0.0.1.example/a", false},        {"http://localhost.example/a", false},
      {"ftp://127.0.0.1/a", false},                 {"https://", false},
      {"http://", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed_url(c.url), c.allowed) << c.url;
}

// Each malformed text must fail with a message that contains the given phrase. A repeated
// `version` key is refused rather than one value winning, and text after the closing brace is
// refused. A platform URL that is neither `https` nor loopback `http` is refused at parse time.
TEST(UpdaterManifest, RefusesMalformedManifests) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "invalid release manifest"},
      {"[]", "must be an object"},
      {R"({"platforms":{}})", "missing `version`"},
      {R"({"version":1,"platforms":{}})", "`version` must be a string"},
      {R"({"version":"1.x","platforms":{}})", "not a semantic version"},
      {R"({"version":"1.0.0","version":"9.0.0","platforms":{}})", "duplicate key `version`"},
      {R"({"version":"1.0.0"})", "missing `platforms`"},
      {R"({"version":"1.0.0","platforms":[]})", "must be an object"},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://h/a"}}})", "missing `signature`"},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"file:///etc/passwd","signature":"s"}}})",
       "not https"},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"http://cdn.example/a.tar.gz","signature":"s"}}})",
       "not https"},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://h/a","signature":""}}})", "empty"},
      {R"({"version":"1.0.0","pub_date":"yesterday","platforms":{}})", "RFC 3339"},
      {R"({"version":"1.0.0","notes":5,"platforms":{}})", "`notes` must be a string"},
      {R"({"version":"1.0.0","platforms":{}} x)", "invalid release manifest"},
  };
  for (const auto& c : cases) {
    auto m = parse_release_manifest(c.text);
    ASSERT_FALSE(m.ok()) << c.text;
    // Only a substring is matched, so the parser may add context around the phrase.
    EXPECT_NE(m.error().find(c.want), std::string::npos) << c.text << " -> " << m.error();
  }
}

// ---- signatures --------------------------------------------------------------------------------

class UpdaterSignature : public ::testing::Test {
 protected:
  TempDir dir;
  KeyPair key, other;
  // About 200 KB of data, so the prehashed and legacy paths both sign more than a few bytes. SetUp
  // writes it, and a test may overwrite it.
  std::string data = std::string(200000, 'x') + "payload";
  fs::path file = dir.path() / "artifact";
  void SetUp() override { test::write_text(file, data); }
  // Only the signature field of the Update is set, because `verify` needs just that, the file and
  // the public key.
  Status verify_with(const std::string& signature, const std::string& public_key) {
    Update u;
    u.signature = signature;
    return verify(file, u, public_key);
  }
};

TEST_F(UpdaterSignature, AcceptsPrehashedAndLegacySignatures) {
  EXPECT_TRUE(verify_with(key.sign(data, true), key.public_setting()).ok());
  Status legacy = verify_with(key.sign(data, false), key.public_setting());
  EXPECT_TRUE(legacy.ok()) << legacy.error();
}

// "another key" has a different random id and is refused by the id check. "another key with our
// key id" gets past the id check and fails on the signature itself. "key id mismatch" is our own
// valid signature that names the other key's id.
TEST_F(UpdaterSignature, RefusesWhatDoesNotVerify) {
  std::string good = key.sign(data);
  struct Case {
    const char* name;
    std::string signature, public_key;
    bool tamper_file;
    const char* want;
  } cases[] = {
      {"another key", other.sign(data), key.public_setting(), false, "signed with another key"},
      {"another key with our key id", other.sign(data, true, "c", key.id), key.public_setting(), false,
       "does not verify"},
      {"key id mismatch", key.sign(data, true, "c", other.id), key.public_setting(), false, "key id"},
      {"tampered artifact", good, key.public_setting(), true, "does not verify"},
      {"tampered legacy artifact", key.sign(data, false), key.public_setting(), true, "does not verify"},
      {"empty public key", good, "", false, "no public key is configured"},
      {"garbage public key", good, "bm90IGEga2V5", false, "public key is invalid"},
      {"garbage signature", "%%%", key.public_setting(), false, "signature is invalid"},
  };
  for (const auto& c : cases) {
    // The file is rewritten for every case, so a case that appends "!" does not leave tampered
    // data for the cases after it.
    test::write_text(file, c.tamper_file ? data + "!" : data);
    Status s = verify_with(c.signature, c.public_key);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_NE(s.error().find(c.want), std::string::npos) << c.name << ": " << s.error();
  }
}

TEST_F(UpdaterSignature, RefusesAnAlteredTrustedComment) {
  // Swap the trusted comment line of a good signature file.
  auto text = minisign::base64_decode(key.sign(data, true, "file:a"));
  ASSERT_TRUE(text.ok());
  std::string t = *text;
  t.replace(t.find("file:a"), 6, "file:b");
  Status s = verify_with(minisign::base64_encode(t), key.public_setting());
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("trusted comment"), std::string::npos) << s.error();
}

// ---- check and download against a loopback server ------------------------------------------------

class UpdaterServer : public ::testing::Test {
 protected:
  // The Python update server serves the `www` folder on a loopback `http` URL, which `allowed_url`
  // accepts. Each test publishes into that folder.
  TempDir dir;
  fs::path www = dir.path() / "www";
  KeyPair key;
  std::unique_ptr<test::PyServer> server;
  void SetUp() override {
    fs::create_directories(www);
    server = std::make_unique<test::PyServer>("update_server.py", std::vector<std::string>{www.string()});
  }
  Config cfg(const std::string& path = "/latest.json") {
    // Endpoint list, public key, and the running version 1.26.8 that releases are compared
    // against.
    return Config{{server->url(path)}, key.public_setting(), "1.26.8"};
  }
  // The artifact is always written as artifact.tar.gz; `url_path` changes only the URL the
  // manifest names. The signature comes from the fixture key, so the default Config verifies it.
  void publish(const std::string& version, const std::string& artifact, const std::string& platform = kPlatformKey,
               const std::string& url_path = "/artifact.tar.gz") {
    test::write_text(www / "artifact.tar.gz", artifact);
    test::write_text(www / "latest.json", manifest_json(version, server->url(url_path), key.sign(artifact), platform));
  }
};

// An equal or older version means no update. A pre-release of a newer version (1.27.0-rc.1) counts
// as newer than 1.26.8. A newer release with no build for this platform is an error, but an older
// one is plain "no update", so the version is compared before the platform is looked up.
TEST_F(UpdaterServer, CheckDecidesByVersionAndPlatform) {
  struct Case {
    const char* version;
    const char* platform;
    bool update;
    const char* error;  // nullptr: no error
  } cases[] = {
      {"1.26.8", kPlatformKey, false, nullptr},
      {"1.26.7", kPlatformKey, false, nullptr},
      {"1.27.0-rc.1", kPlatformKey, true, nullptr},
      {"1.27.0", kPlatformKey, true, nullptr},
      {"1.27.0", "windows-x86_64", false, "no build for the platform linux-x86_64"},
      {"1.26.0", "windows-x86_64", false, nullptr},  // not newer: the platforms do not matter
  };
  for (const auto& c : cases) {
    // "bytes" stands in for the artifact, since `check` downloads nothing.
    publish(c.version, "bytes", c.platform);
    auto r = check(cfg());
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.version;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.version << ": " << r.error();
    // The result holds an optional Update: empty means no update.
    ASSERT_EQ(r->has_value(), c.update) << c.version;
    if (c.update) {
      EXPECT_EQ((*r)->version, c.version);
      EXPECT_EQ((*r)->current_version, "1.26.8");
      EXPECT_EQ((*r)->url, server->url("/artifact.tar.gz"));
      // `update_json` gives exactly these four keys, in camelCase, and leaves out the URL and
      // signature.
      EXPECT_EQ(update_json(*r).dump(),
                json({{"version", c.version}, {"currentVersion", "1.26.8"}, {"notes", "修复与改进"},
                      {"date", "2026-12-01T10:00:00Z"}})
                    .dump());
    }
  }
}

TEST_F(UpdaterServer, CheckErrors) {
  // The manifest lacks a signature, so the check fails while parsing it.
  test::write_text(www / "bad.json", R"({"version":"1.27.0","platforms":{"linux-x86_64":{"url":"https://h/a"}}})");
  struct Case {
    std::string endpoint;
    const char* want;
  } cases[] = {
      {server->url("/bad.json"), "invalid release manifest"},
      {server->url("/missing.json"), "404"},
      {"file://" + (www / "bad.json").string(), "must be an https URL"},
      {"ftp://127.0.0.1/latest.json", "must be an https URL"},
      {"http://update.example/latest.json", "must be an https URL"},
      {server->url("/redirect?to=file:///etc/hostname"), "update check failed"},
  };
  for (const auto& c : cases) {
    // Every case has no public key: `check` does not need one, so these failures come from the
    // transport or the manifest.
    auto r = check(Config{{c.endpoint}, "", "1.26.8"});
    ASSERT_FALSE(r.ok()) << c.endpoint;
    EXPECT_NE(r.error().find(c.want), std::string::npos) << c.endpoint << ": " << r.error();
  }
  // 204: no update; the first endpoint that answers decides
  auto none = check(Config{{"ftp://x/", server->url("/nocontent")}, "", "1.26.8"});
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->has_value());
}

// The program's updater settings are the manifest's: the environment
// changes neither the endpoint nor the key.
TEST_F(UpdaterServer, EnvironmentChangesNothing) {
  // Both variables are set to values that would work, so a config that used them would differ from
  // the arguments. `config_from` must return exactly the endpoints and key it was given.
  test::ScopedEnv e("BRIVOK_UPDATER_ENDPOINT", server->url("/latest.json"));
  test::ScopedEnv k("BRIVOK_UPDATER_PUBKEY", key.public_setting());
  Config c = config_from({"https://update.invalid/api/latest.json"}, "", "1.26.8");
  EXPECT_EQ(c.endpoints, std::vector<std::string>{"https://update.invalid/api/latest.json"});
  EXPECT_EQ(c.public_key, "");
  Config d = config_from({"https://a/x.json"}, "k", "1.26.8");
  EXPECT_EQ(d.endpoints, std::vector<std::string>{"https://a/x.json"});
  EXPECT_EQ(d.public_key, "k");
}

TEST_F(UpdaterServer, DownloadReportsProgressInOrder) {
  std::string artifact(300000, 'a');
  // Each byte is i*7 cut to a char, so chunks that were lost, repeated or reordered would change
  // the content that is compared.
  for (size_t i = 0; i < artifact.size(); ++i) artifact[i] = static_cast<char>(i * 7);
  // The plain route sends a Content-Length, so Started carries the size. The chunked route sends
  // none, so Started has no length.
  for (const char* path : {"/artifact.tar.gz", "/chunked/artifact.tar.gz"}) {
    bool chunked = std::string(path).find("chunked") != std::string::npos;
    publish("1.27.0", artifact, kPlatformKey, path);
    auto u = check(cfg());
    ASSERT_TRUE(u.ok() && u->has_value()) << (u.ok() ? "no update" : u.error());
    std::vector<DownloadEvent> events;
    // Both rounds download into the same `dl` folder.
    auto file = download(**u, dir.path() / "dl", [&](const DownloadEvent& e) { events.push_back(e); });
    ASSERT_TRUE(file.ok()) << file.error();
    EXPECT_EQ(test::read_text(*file), artifact);
    // At least Started, one Progress and Finished. Every event between the first and the last must
    // be Progress, and their chunk lengths must add up to the artifact's size.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().kind, DownloadEvent::Kind::Started);
    if (chunked) EXPECT_FALSE(events.front().content_length.has_value());
    else EXPECT_EQ(events.front().content_length, artifact.size());
    EXPECT_EQ(events.back().kind, DownloadEvent::Kind::Finished);
    std::uint64_t sum = 0;
    for (size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i].kind, DownloadEvent::Kind::Progress);
      sum += events[i].chunk_length;
    }
    EXPECT_EQ(sum, artifact.size());
    EXPECT_TRUE(verify(*file, **u, key.public_setting()).ok());
  }
  // A failed download leaves no file and sends no Finished.
  Update missing{"1.27.0", "1.26.8", {}, {}, server->url("/nothing"), "s"};
  std::vector<DownloadEvent> events;
  auto r = download(missing, dir.path() / "dl2", [&](const DownloadEvent& e) { events.push_back(e); });
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("404"), std::string::npos) << r.error();
  EXPECT_TRUE(events.empty());
  // `fs::is_empty` throws when the path does not exist, so this also requires `download` to have
  // made `dl2` before it failed.
  EXPECT_TRUE(fs::is_empty(dir.path() / "dl2"));
}

// ---- install -----------------------------------------------------------------------------------

class UpdaterInstall : public ::testing::Test {
 protected:
  TempDir dir;
  // The install folder, with the program file named "brivok-desktop", no AppImage and no keep
  // list.
  fs::path app = dir.path() / "opt" / "brivok";
  fs::path artifact = dir.path() / "artifact.tar.gz";
  InstallTarget target{app, "brivok-desktop", std::nullopt, {}};
  void SetUp() override {
    fs::create_directories(app / "old");
    test::write_text(app / "brivok-desktop", "old program");
    // Mode 0750 on the folder lets the tests check that the new folder gets the old folder's mode.
    fs::permissions(app, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
  // The folder's parent should hold only "brivok" after an install, so no staging or old copy was
  // left beside it.
  std::vector<std::string> siblings() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(app.parent_path())) out.push_back(e.path().filename().string());
    return out;
  }
};

// The second round replaces the tree the first one installed. "old" vanishing shows that the
// folder is replaced, not merged.
TEST_F(UpdaterInstall, ReplacesTheFolderFromEitherLayout) {
  for (const char* top : {"", "brivok-1.27.0"}) {
    test::write_text(artifact, make_tarball(dir.path(), std::string("v-") + top, top));
    Status s = install(artifact, target);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(test::read_text(app / "lib" / "data.txt"), std::string("v-") + top);
    EXPECT_FALSE(fs::exists(app / "old"));
    EXPECT_TRUE(fs::status(app / "brivok-desktop").permissions() != fs::perms::none);
    EXPECT_EQ(fs::status(app).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_EQ(siblings(), std::vector<std::string>{"brivok"});  // no stage left behind
  }
}

// The CLI shims live in <program folder>/bin, where cli.json and the PATH
// point: an update keeps them; a file the new tree brings itself wins.
TEST_F(UpdaterInstall, KeepsTheCliShims) {
  // For the running program the keep list is just "bin", and that folder is the one where the CLI
  // shims resolve.
  auto current = current_target();
  ASSERT_TRUE(current.ok());
  EXPECT_EQ(current->keep, std::vector<fs::path>{"bin"});
  EXPECT_EQ(current->install_dir / current->keep.front(), resolve_cli_bin_dir());

  target.keep = {"bin"};
  const std::string shim = cli_shim_content(app / "resources" / "brivok-server" / "brivok-server", dir.path() / "root");
  for (const char* name : {"brivok", "bv", "tool"}) {
    // Three shims with mode 0755, whose mode must come through the update unchanged.
    test::write_text(app / "bin" / name, shim);
    fs::permissions(app / "bin" / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
  }
  // A directory link inside bin; only regular files are kept, so it must not survive an install.
  fs::create_directory_symlink("/etc", app / "bin" / "link");
  struct Case {
    const char* top;
    bool ships_bin;
  } cases[] = {{"", false}, {"brivok-1.27.0", false}, {"", true}};
  for (auto c : cases) {
    SCOPED_TRACE(std::string(c.top) + (c.ships_bin ? " with bin" : ""));
    std::string tar = make_tarball(dir.path(), "new", c.top);
    if (c.ships_bin) {
      // Reuses the pack tree that `make_tarball` left behind, adds the release's own bin/tool, and
      // repacks straight into the artifact.
      fs::path tree = dir.path() / "pack" / c.top;
      test::write_text(tree / "bin" / "tool", "the release's own tool");
      ASSERT_EQ(test::run_cmd({"tar", "-czf", artifact.string(), "-C", (dir.path() / "pack").string(), "."}).status, 0);
    } else {
      test::write_text(artifact, tar);
    }
    Status s = install(artifact, target);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(test::read_text(app / "lib" / "data.txt"), "new");
    for (const char* name : {"brivok", "bv"}) {
      EXPECT_EQ(test::read_text(app / "bin" / name), shim) << name;
      EXPECT_EQ(fs::status(app / "bin" / name).permissions(),
                fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                    fs::perms::others_exec);
    }
    // A file the new tree brings itself replaces the kept file of the same name.
    EXPECT_EQ(test::read_text(app / "bin" / "tool"), c.ships_bin ? "the release's own tool" : shim);
    EXPECT_FALSE(fs::exists(fs::symlink_status(app / "bin" / "link")));  // only files are kept
    EXPECT_EQ(siblings(), std::vector<std::string>{"brivok"});
    // Restores the state for the next case: the shim for "tool", and the link that the install
    // dropped.
    if (c.ships_bin) test::write_text(app / "bin" / "tool", shim);
    fs::create_directory_symlink("/etc", app / "bin" / "link");
  }
  // Without the keep list the folder goes with the old tree.
  target.keep.clear();
  // With no keep list, bin goes away with the old tree.
  test::write_text(artifact, make_tarball(dir.path(), "plain"));
  ASSERT_TRUE(install(artifact, target).ok());
  EXPECT_FALSE(fs::exists(app / "bin"));
}

TEST_F(UpdaterInstall, RefusesBadArtifactsAndKeepsTheOldFolder) {
  fs::path work = dir.path() / "bad";
  fs::create_directories(work / "t");
  test::write_text(work / "t" / "readme", "no program here");
  ASSERT_EQ(test::run_cmd({"tar", "-czf", (work / "noexe.tar.gz").string(), "-C", (work / "t").string(), "."}).status, 0);
  test::write_text(work / "escape", "x");
  // `-P` with the transform stores the entry as "../escape", a path that leads above the folder it
  // is unpacked into.
  ASSERT_EQ(test::run_cmd({"tar", "-czf", (work / "escape.tar.gz").string(), "-C", work.string(), "-P",
                           "--transform", "s,^escape,../escape,", "escape"})
                .status,
            0);
  test::write_text(work / "plain.txt", "just text");
  struct Case {
    fs::path file;
    const char* want;
  } cases[] = {
      {work / "noexe.tar.gz", "does not contain the program"},
      {work / "escape.tar.gz", "unsafe path"},
      {work / "plain.txt", "neither a .tar.gz archive nor an AppImage"},
  };
  for (const auto& c : cases) {
    Status s = install(c.file, target);
    ASSERT_FALSE(s.ok()) << c.file;
    EXPECT_NE(s.error().find(c.want), std::string::npos) << s.error();
    // After every refusal the old program and its "old" folder are untouched, and no stage is left
    // beside them.
    EXPECT_EQ(test::read_text(app / "brivok-desktop"), "old program");
    EXPECT_TRUE(fs::exists(app / "old"));
    EXPECT_EQ(siblings(), std::vector<std::string>{"brivok"});
  }
  // Nothing was written to the place the "../escape" entry would reach.
  EXPECT_FALSE(fs::exists(dir.path() / "escape"));
}

TEST_F(UpdaterInstall, AppImageReplacesOnlyAnAppImage) {
  // The literal is split so that 'E' is not read as a further hex digit of \x7f. The content
  // starts with the ELF magic bytes, which install takes as an AppImage.
  test::write_text(artifact, std::string("\x7f" "ELF") + "new image");
  Status s = install(artifact, target);
  ASSERT_FALSE(s.ok());
  // The target names no AppImage, so an AppImage artifact is refused and the folder install is not
  // attempted.
  EXPECT_NE(s.error().find("not one"), std::string::npos) << s.error();
  fs::path image = dir.path() / "Brivok.AppImage";
  test::write_text(image, "old image");
  target.appimage = image;
  s = install(artifact, target);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(test::read_text(image), std::string("\x7f" "ELF") + "new image");
  // The replaced image is left executable by its owner.
  EXPECT_TRUE((fs::status(image).permissions() & fs::perms::owner_exec) != fs::perms::none);
}

TEST_F(UpdaterInstall, RefusesAFolderItCannotWrite) {
  test::write_text(artifact, make_tarball(dir.path(), "new"));
  std::string error;
  // Root passes permission checks, so a mode change would not stop it. A read-only bind mount
  // does.
  if (::geteuid() == 0) {
    // Root writes to any folder but not to a read-only mount: the install
    // runs in a child with a private mount namespace where the folder is one.
    const fs::path out = dir.path() / "result.txt";
    pid_t pid = ::fork();
    // The child writes its result to a file, because its memory does not reach the parent. The
    // text stays "mount failed" when the namespace or either mount step fails.
    if (pid == 0) {
      const std::string folder = app.parent_path().string();
      const char* d = folder.c_str();
      std::string res = "mount failed";
      // The folder is first bind-mounted onto itself, then that bind is remounted read-only. Only
      // the child's private namespace sees the change.
      if (test::enter_private_mount_namespace() && ::mount(d, d, nullptr, MS_BIND, nullptr) == 0 &&
          ::mount(nullptr, d, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0) {
        Status st = install(artifact, target);
        res = st.ok() ? "ok" : st.error();
      }
      // `_exit` ends the child without running the test framework's exit handlers a second time.
      test::write_text(out, res);
      ::_exit(0);
    }
    int wst = 0;
    ::waitpid(pid, &wst, 0);
    error = test::read_text(out);
  } else {
    // Mode 0500 on the folder's parent makes renames and new entries in it fail for this user.
    fs::permissions(app.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    Status s = install(artifact, target);
    // Write access is restored before any assertion, so the temporary folder can still be removed
    // if one fails.
    fs::permissions(app.parent_path(), fs::perms::owner_all);
    error = s.ok() ? "ok" : s.error();
  }
  EXPECT_NE(error.find("is not writable"), std::string::npos) << error;
  EXPECT_EQ(test::read_text(app / "brivok-desktop"), "old program");
}

// ---- the plugin commands -----------------------------------------------------------------------

struct WaitResponder : Responder {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  test::Recorded rec;
  // `resolve` receives JSON text and stores it parsed; `reject` stores its value as it is.
  void resolve(std::string text) override { finish(true, json::parse(text)); }
  void reject(json v) override { finish(false, std::move(v)); }
  void finish(bool ok, json v) {
    std::lock_guard lk(mu);
    rec = {ok, std::move(v)};
    done = true;
    cv.notify_all();
  }
  // Waits up to 60 s. On timeout it returns the default record: ok=false and a null value.
  test::Recorded wait() {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(60), [&] { return done; });
    return rec;
  }
};

// Every call builds a fresh responder and env, while `rec` keeps gathering channel messages across
// calls. A later "install" still finds what an earlier "download" fetched, which these tests
// expect.
class UpdaterPlugin : public UpdaterServer {
 protected:
  fs::path app = dir.path() / "opt" / "brivok";
  std::shared_ptr<test::RecordingApp> rec = std::make_shared<test::RecordingApp>();
  void SetUp() override {
    UpdaterServer::SetUp();
    fs::create_directories(app);
    test::write_text(app / "brivok-desktop", "old program");
  }
  test::Recorded call(const std::string& cmd, const std::string& public_key, json args = json::object()) {
    auto r = std::make_shared<WaitResponder>();
    PluginEnv env{Config{{server->url("/latest.json")}, public_key, "1.26.8"},
                  [this] { return Result<InstallTarget>(InstallTarget{app, "brivok-desktop", std::nullopt, {}}); }};
    run_plugin_command("updater:" + cmd, args, rec, r, env);
    return r->wait();
  }
};

TEST_F(UpdaterPlugin, DownloadAndInstallStreamsEventsThenInstalls) {
  publish("1.27.0", make_tarball(dir.path(), "new"));
  auto c = call("check", key.public_setting());
  ASSERT_TRUE(c.ok) << c.value;
  EXPECT_EQ(c.value["version"], "1.27.0");
  // The channel object passed as `onEvent`. Every download event must be sent to exactly this
  // value.
  json channel = {{"__brivokChannel", 7}};
  auto d = call("download_and_install", key.public_setting(), {{"onEvent", channel}});
  ASSERT_TRUE(d.ok) << d.value;
  EXPECT_EQ(test::read_text(app / "lib" / "data.txt"), "new");
  std::vector<std::string> kinds;
  for (const auto& [ch, msg] : rec->messages) {
    EXPECT_EQ(ch, channel);
    kinds.push_back(msg["event"]);
  }
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds.front(), "Started");
  EXPECT_EQ(kinds.back(), "Finished");
  // Started's contentLength equals the published artifact's size, since the plain route sends a
  // Content-Length.
  EXPECT_EQ(rec->messages.front().second["data"]["contentLength"], fs::file_size(www / "artifact.tar.gz"));
}

// For each case, the check still succeeds. Both download commands refuse with the verification
// reason, and a later "install" fails because nothing verified was downloaded. The old program
// stays in place.
TEST_F(UpdaterPlugin, NeverInstallsWhatDoesNotVerify) {
  KeyPair other;
  std::string artifact = make_tarball(dir.path(), "evil");
  struct Case {
    const char* name;
    std::string published_signature;
    std::string public_key;
    const char* want;
  } cases[] = {
      {"no public key", key.sign(artifact), "", "no public key is configured"},
      {"signed by another key", other.sign(artifact), key.public_setting(), "another key"},
      {"tampered", key.sign(artifact + "x"), key.public_setting(), "does not verify"},
  };
  for (const auto& c : cases) {
    test::write_text(www / "artifact.tar.gz", artifact);
    test::write_text(www / "latest.json",
                     manifest_json("1.27.0", server->url("/artifact.tar.gz"), c.published_signature));
    ASSERT_TRUE(call("check", c.public_key).ok) << c.name;  // the check works without a key too
    for (const char* cmd : {"download_and_install", "download"}) {
      auto r = call(cmd, c.public_key);
      ASSERT_FALSE(r.ok) << c.name << " " << cmd;
      EXPECT_NE(r.value.get<std::string>().find(c.want), std::string::npos) << c.name << ": " << r.value;
    }
    auto i = call("install", c.public_key);
    EXPECT_FALSE(i.ok) << c.name;
    EXPECT_EQ(test::read_text(app / "brivok-desktop"), "old program") << c.name;
  }
}

TEST_F(UpdaterPlugin, DownloadThenInstallAndNoUpdate) {
  publish("1.27.0", make_tarball(dir.path(), "two-step"));
  ASSERT_TRUE(call("check", key.public_setting()).ok);
  auto d = call("download", key.public_setting());
  ASSERT_TRUE(d.ok) << d.value;
  EXPECT_EQ(test::read_text(app / "brivok-desktop"), "old program");
  // Install uses the artifact the earlier "download" call fetched and verified.
  auto i = call("install", key.public_setting());
  ASSERT_TRUE(i.ok) << i.value;
  EXPECT_EQ(test::read_text(app / "lib" / "data.txt"), "two-step");
  EXPECT_FALSE(call("install", key.public_setting()).ok);  // nothing downloaded any more
  // A release equal to the running version: `check` resolves to null, and download_and_install
  // rejects with this exact text.
  publish("1.26.8", "same");
  auto none = call("check", key.public_setting());
  ASSERT_TRUE(none.ok);
  EXPECT_TRUE(none.value.is_null());
  auto r = call("download_and_install", key.public_setting());
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value, "no update is available");
}

}  // namespace
}  // namespace brivok
