// The file readers: readConfig and readSecret on real files, with the same rules as
// their in-memory forms, bounded whatever the file holds.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/config.h"
#include "config/secret.h"

namespace velmora::config {
namespace {

namespace fs = std::filesystem;

// A file and the error reading it gives.
struct Refusal {
  std::string path;
  std::string error;
};

// Gives each test its own empty folder under the system temp folder, named from the process id and
// the test name so that tests do not share files. The folder and everything written in it are
// removed after the test.
class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("velmora-config-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears a folder of the same name left by an earlier run that stopped before TearDown, so
    // each test starts empty.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the content byte for byte, creates any missing folders, and returns the full path that
  // expected error messages are built from.
  std::string write(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  fs::path dir_;
};

TEST_F(ConfigFiles, RelativePathsAreTakenFromTheFilesFolder) {
  const std::string path = write("conf/velmora.conf",
                                 "# the service\n"
                                 "dsn_file = db.dsn\n"
                                 "api_secret_file = ../secrets/api.secret\n"
                                 "tls_cert = tls/hub.pem\n"
                                 "tls_key = /etc/ssl/hub.key\n");
  auto r = readConfig(path);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  // Relative paths are joined to the config file's own folder, so ../secrets/api.secret from conf
  // lands in dir_/secrets.
  EXPECT_EQ(r->dsnFile, (dir_ / "conf/db.dsn").string());
  EXPECT_EQ(r->apiSecretFile, (dir_ / "secrets/api.secret").string());
  EXPECT_EQ(r->tlsCert, (dir_ / "conf/tls/hub.pem").string());
  EXPECT_EQ(r->tlsKey, "/etc/ssl/hub.key");
}

TEST_F(ConfigFiles, AFileReadsAsItsTextParses) {
  // Lines cut across the reader's pieces of 16 KiB, a line of exactly 64 KiB among them,
  // and a line error far into the file keep their numbers.
  std::string text = "dsn_file = db.dsn\napi_secret_file = api.secret\n";
  for (int i = 0; i < 3000; ++i) text += "# comment " + std::to_string(i) + "\n";
  // This comment line is exactly kMaxLine bytes, the longest accepted. The last line ends in \r\n,
  // so the file reader must drop that line end as parseConfig does.
  text += "#" + std::string(kMaxLine - 1, 'x') + "\nweb_origins = a b\r\n";
  const std::string good = write("good.conf", text);
  auto fromFile = readConfig(good);
  auto fromText = parseConfig(text, good);
  ASSERT_TRUE(fromFile.has_value()) << fromFile.error().text;
  ASSERT_TRUE(fromText.has_value()) << fromText.error().text;
  EXPECT_EQ(*fromFile, *fromText);
  EXPECT_EQ(fromFile->webOrigins, (std::vector<std::string>{"a", "b"}));

  const std::string bad = write("bad.conf", text + "listen\n");
  auto refused = readConfig(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, bad + ":3005: want key = value");

  const std::string longLine = write("long.conf", text + std::string(kMaxLine + 1, 'y') + "\n");
  refused = readConfig(longLine);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, longLine + ":3005: line longer than 65536 bytes");
}

TEST_F(ConfigFiles, FilesThatCannotBeReadFailAsTheSystemSays) {
  const std::string missing = (dir_ / "missing.conf").string();
  const Refusal cases[] = {
      {missing, "open " + missing + ": No such file or directory"},
      {dir_.string(), "read " + dir_.string() + ": Is a directory"},
      {missing + std::string(1, '\0') + "x", "open " + missing + std::string(1, '\0') + "x: Invalid argument"},
      // A file without end is refused after its first 64 KiB, not read for ever.
      {"/dev/zero", "/dev/zero:1: line longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    auto r = readConfig(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().text, c.error);
  }
}

TEST_F(ConfigFiles, SecretFiles) {
  const std::string dsn = write("db.dsn", "velmora:Zq7-pass@unix(/run/mysqld/mysqld.sock)/velmora\n");
  // readSecret drops the trailing line end and takes the least length to require. For a DSN that
  // least length is kLeastDSN.
  auto r = readSecret(dsn, kLeastDSN);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(*r, "velmora:Zq7-pass@unix(/run/mysqld/mysqld.sock)/velmora");

  // A file of kMaxSecretFile bytes, line end included, is the largest accepted, and the secret
  // returned is one byte shorter.
  const std::string largest = write("largest.secret", std::string(kMaxSecretFile - 1, 'k') + "\n");
  r = readSecret(largest, kLeastAPISecret);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->size(), kMaxSecretFile - 1);

  const std::string missing = (dir_ / "api.secret").string();
  const std::string tooLarge = write("large.secret", std::string(kMaxSecretFile + 1, 'k'));
  // A secret that still holds CHANGE_ME is refused even when it is long enough. The short one has
  // 14 characters, below the 16 the API secret needs.
  const std::string placeholder = write("placeholder.secret", "Zq7-CHANGE_ME-0123456789\n");
  const std::string tooShort = write("short.secret", "Zq7-0123456789\n");
  const Refusal cases[] = {
      {missing, "open " + missing + ": No such file or directory"},
      {dir_.string(), "read " + dir_.string() + ": Is a directory"},
      {tooLarge, tooLarge + ": longer than 65536 bytes"},
      {"/dev/zero", "/dev/zero: longer than 65536 bytes"},
      {placeholder, placeholder + ": still has the placeholder CHANGE_ME"},
      {tooShort, tooShort + ": want at least 16 characters"},
  };
  for (const auto& c : cases) {
    auto refused = readSecret(c.path, kLeastAPISecret);
    ASSERT_FALSE(refused.has_value()) << c.path;
    EXPECT_EQ(refused.error().text, c.error);
    // No error text may contain the file's content. Every secret written here holds Zq7, so
    // finding it would mean the secret appeared in a message.
    EXPECT_EQ(refused.error().text.find("Zq7"), std::string::npos);
  }
}

TEST_F(ConfigFiles, ASecretFileReadableByOthersIsStillRead) {
  // The mode is the operator's to set (the service unit's notes say how); it is not
  // a reason to refuse.
  const std::string open = write("open.secret", "0123456789abcdef\n");
  // Asserted, so a failed chmod cannot turn this test into a false pass.
  ASSERT_EQ(::chmod(open.c_str(), 0644), 0);
  auto r = readSecret(open, kLeastAPISecret);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(*r, "0123456789abcdef");
}

}  // namespace
}  // namespace velmora::config
