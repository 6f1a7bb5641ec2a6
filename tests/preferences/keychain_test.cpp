// Runs against a real Secret Service: the suite is started by
// tests/support/with_session.sh, which provides a private session bus with
// an unlocked throwaway keyring.
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "command_harness.hpp"
#include "env_guard.hpp"
#include "temp_dir.hpp"

extern char** environ;

using namespace vkcm;
using vkcm::test::CommandHarness;
using vkcm::test::TempDir;

namespace {

bool in_private_session() { return std::getenv("VKCM_PRIVATE_KEYRING") != nullptr; }

#define REQUIRE_PRIVATE_KEYRING()                                                                      \
  if (!in_private_session()) GTEST_SKIP() << "needs tests/support/with_session.sh (private keyring)"; \
  static_assert(true)

// The application's keyring items, for reading and writing them directly.
const SecretSchema kSchema = {"com.velmora.manager.Password",
                              SECRET_SCHEMA_NONE,
                              {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                              0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

std::string unique_account(const std::string& base) {
  static std::mt19937_64 rng{std::random_device{}()};
  return base + "-" + std::to_string(rng());
}

std::string random_secret() {
  static std::mt19937_64 rng{std::random_device{}()};
  return "Pw-\u00e9\u00df-" + std::to_string(rng()) + "-end";
}

// What `set_saved_password` and `get_saved_password` answer for the account.
struct KeychainCalls {
  test::Answer set, get;
};

KeychainCalls save_and_read(CommandHarness& h, const std::string& account, const std::string& password) {
  KeychainCalls c;
  c.set = h.call("set_saved_password", json{{"account", account}, {"password", password}});
  c.get = h.call("get_saved_password", json{{"account", account}});
  return c;
}

}  // namespace

TEST(Keychain, NeverSavedIsNull) {
  REQUIRE_PRIVATE_KEYRING();
  CommandHarness h;
  auto a = h.call("get_saved_password", json{{"account", unique_account("nobody")}});
  EXPECT_TRUE(a.ok);
  EXPECT_TRUE(a.value.is_null()) << a.value;
}

TEST(Keychain, PasswordsRoundTripAndTheLastOneWins) {
  REQUIRE_PRIVATE_KEYRING();
  CommandHarness h;
  const std::string account = unique_account("alice@example.com");
  testing::internal::CaptureStderr();
  const std::string first = random_secret(), second = random_secret();
  auto c1 = save_and_read(h, account, first);
  auto c2 = save_and_read(h, account, second);
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_TRUE(c1.set.value.is_null()) << c1.set.value;
  EXPECT_EQ(c1.get.value, first);
  EXPECT_TRUE(c2.set.value.is_null());
  EXPECT_EQ(c2.get.value, second);
  EXPECT_EQ(err.find(first), std::string::npos);
  EXPECT_EQ(err.find(second), std::string::npos);
}

// The keyring keeps the password of the one account last remembered:
// remembering another account forgets it, and so does the empty password
// (what signing out stores). Items of other services stay.
TEST(Keychain, OnlyTheLastRememberedAccountKeepsAPassword) {
  REQUIRE_PRIVATE_KEYRING();
  const std::string stranger = unique_account("other-service");
  GError* error = nullptr;
  ASSERT_TRUE(secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, "other", "kept", nullptr, &error,
                                         "service", "Another Program", "account", stranger.c_str(), nullptr));
  CommandHarness h;
  const std::string a = unique_account("a"), b = unique_account("b");
  auto read = [&](const std::string& account) { return h.call("get_saved_password", json{{"account", account}}).value; };

  EXPECT_EQ(save_and_read(h, a, "pw-a").get.value, "pw-a");
  EXPECT_EQ(save_and_read(h, b, "pw-b").get.value, "pw-b");
  EXPECT_TRUE(read(a).is_null()) << read(a);
  EXPECT_TRUE(save_and_read(h, b, "").get.value.is_null());
  EXPECT_TRUE(read(a).is_null());

  char* other = secret_password_lookup_sync(&kSchema, nullptr, &error, "service", "Another Program", "account",
                                            stranger.c_str(), nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_STREQ(other, "kept");
  secret_password_free(other);
}

TEST(Keychain, NonAsciiPasswordsRoundTrip) {
  REQUIRE_PRIVATE_KEYRING();
  CommandHarness h;
  const std::string cases[] = {"p\u00e4ssw\u00f6rd \u5bc6\u7801 \U0001F511", std::string("nul\0inside", 10),
                               "  blanks kept  ", "tab\there"};
  for (const auto& password : cases) {
    auto c = save_and_read(h, unique_account("ünïcode-account"), password);
    EXPECT_TRUE(c.set.value.is_null()) << c.set.value;
    ASSERT_TRUE(c.get.value.is_string()) << c.get.value;
    EXPECT_EQ(c.get.value.get<std::string>(), password);
  }
}

TEST(Keychain, EmptyAccountAndBadArgumentsAreRefused) {
  REQUIRE_PRIVATE_KEYRING();
  CommandHarness h;
  const std::string secret = random_secret();
  auto set = h.call("set_saved_password", json{{"account", ""}, {"password", secret}});
  auto get = h.call("get_saved_password", json{{"account", ""}});
  EXPECT_EQ(set.error().rfind("keychain error: ", 0), 0u) << set.error();
  EXPECT_EQ(get.error().rfind("keychain error: ", 0), 0u) << get.error();
  EXPECT_EQ(set.error().find(secret), std::string::npos);

  const std::string account = unique_account("args");
  EXPECT_EQ(h.call("set_saved_password", json{{"account", account}}).error(),
            "invalid args `password` for command `set_saved_password`: command set_saved_password missing required "
            "key password");
  auto typed = h.call("set_saved_password", json{{"account", account}, {"password", 1234}});
  EXPECT_EQ(typed.error().rfind("invalid args `password` for command `set_saved_password`: ", 0), 0u);
  EXPECT_EQ(typed.error().find("1234"), std::string::npos);
  EXPECT_EQ(h.call("get_saved_password", json{{"account", nullptr}}).error().rfind(
                "invalid args `account` for command `get_saved_password`: ", 0),
            0u);
  // Nothing reached the keyring.
  EXPECT_TRUE(h.call("get_saved_password", json{{"account", account}}).value.is_null());
}

TEST(Keychain, AStoredValueThatIsNotUtf8IsAnError) {
  REQUIRE_PRIVATE_KEYRING();
  // Another program stored bytes under this application's item.
  const SecretSchema& schema = kSchema;
  const std::string account = unique_account("binary");
  SecretValue* value = secret_value_new("\xff\xfe", 2, "application/octet-stream");
  GError* error = nullptr;
  ASSERT_TRUE(secret_password_store_binary_sync(&schema, SECRET_COLLECTION_DEFAULT, "binary", value, nullptr, &error,
                                                "service", "Velmora Manager", "account", account.c_str(), nullptr));
  secret_value_unref(value);
  CommandHarness h;
  EXPECT_EQ(h.call("get_saved_password", json{{"account", account}}).error(),
            "keychain error: the stored password is not valid UTF-8");
}

// Without a session bus both commands answer a keychain error, and the
// password shows up nowhere. The bus connection is per process, so this
// runs in a child process of this test program.
TEST(Keychain, WithoutASessionBusNothingLeaks) {
  constexpr const char* kChildSecretVar = "VKCM_NO_BUS_CHILD_SECRET";
  if (const char* secret = std::getenv(kChildSecretVar)) {
    // The child.
    CommandHarness h;
    auto set = h.call("set_saved_password", json{{"account", "alice"}, {"password", secret}});
    auto get = h.call("get_saved_password", json{{"account", "alice"}});
    std::cout << "set answered: " << set.error() << "\nget answered: " << get.error() << "\n";
    EXPECT_EQ(set.error().rfind("keychain error: ", 0), 0u);
    EXPECT_EQ(get.error().rfind("keychain error: ", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(h.data_dir() / "vm.log"));
    return;
  }

  TempDir tmp;
  const std::string secret = random_secret();
  const auto output = tmp / "child-output.txt";
  test::EnvGuard env;
  env.set(kChildSecretVar, secret);
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp / "no-bus").string());
  env.set("DISPLAY", std::nullopt);

  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  std::string filter = "--gtest_filter=Keychain.WithoutASessionBusNothingLeaks";
  char* argv[] = {exe, filter.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(rc, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);

  const std::string out = test::read_file(output);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("set answered: keychain error: "), std::string::npos) << out;
  EXPECT_NE(out.find("get answered: keychain error: "), std::string::npos) << out;
  EXPECT_EQ(out.find(secret), std::string::npos) << "the password reached the output";
}
