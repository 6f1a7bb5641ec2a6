#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "command_harness.hpp"
#include "preferences/desktop.hpp"
#include "temp_dir.hpp"

using namespace vkcm;
using vkcm::test::CommandHarness;
using vkcm::test::TempDir;
using vkcm::test::write_file;

TEST(OpenUrl, HttpAndHttpsOpenAsGivenWithoutBlanks) {
  CommandHarness h;
  const std::string cases[][2] = {
      {"  HTTPS://Example.com/Path?q=A  ", "HTTPS://Example.com/Path?q=A"},
      {"http://", "http://"},
      {"\u00a0hTTp://localhost:8080/x\u3000\n", "hTTp://localhost:8080/x"},
      {"https://example.com/a b", "https://example.com/a b"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    auto a = h.call("open_url", json{{"url", c[0]}});
    EXPECT_TRUE(a.value.is_null()) << c[0] << " -> " << a.value;
    expected.push_back(c[1]);
  }
  EXPECT_EQ(h.shell().opened(), expected);
}

TEST(OpenUrl, OtherSchemesAreRefused) {
  CommandHarness h;
  const std::string cases[][2] = {
      {"ftp://example.com/file", "ftp://example.com/file"},
      {"file:///etc/passwd", "file:///etc/passwd"},
      {"javascript:alert(1)", "javascript:alert(1)"},
      {"mailto:support@example.com", "mailto:support@example.com"},
      {"http:/x", "http:/x"},
      {"https:", "https:"},
      {" -x http://a ", "-x http://a"},
      {"", ""},
      {"   ", ""},
      // The query, fragment and credentials of a refused address stay out
      // of the text.
      {"ftp://user:secret@example.com/f?token=abc#frag", "ftp://example.com/f"},
      {"file:///tmp/x?key=1", "file:///tmp/x"},
      {"javascript:alert(1)?q=secret", "javascript:alert(1)"},
      {"smb://u@host", "smb://host"},
  };
  for (const auto& c : cases) {
    auto a = h.call("open_url", json{{"url", c[0]}});
    EXPECT_EQ(a.error(), "refusing to open " + c[1] + ": only http and https urls are opened") << c[0];
  }
  EXPECT_TRUE(h.shell().opened().empty());
  EXPECT_EQ(h.call("open_url", json::object()).error(),
            "invalid args `url` for command `open_url`: command open_url missing required key url");
}

TEST(OpenUrl, LaunchFailureKeepsTokensOutOfTheText) {
  CommandHarness h;
  h.shell().set_open_error("no handler for the scheme");
  auto a = h.call("open_url", json{{"url", "https://store.example/dl?token=SECRET123"}});
  EXPECT_EQ(a.error(), "cannot open https://store.example/dl: no handler for the scheme");
}

class DesktopTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path();
    std::filesystem::create_directories(root / "folder");
    std::filesystem::create_directories(root / "-x");
    std::filesystem::create_directories(root / "Sample Libs ü#%");
    write_file(root / "file.txt", "data");
    std::filesystem::create_directory_symlink(root / "folder", root / "link-to-folder");
    std::filesystem::create_symlink(root / "gone", root / "dangling");
  }
  std::string p(const std::string& name) const { return (root / name).string(); }

  TempDir tmp;
  std::filesystem::path root;
  CommandHarness h;
};

TEST_F(DesktopTree, OpenPathOpensFoldersAsFileUris) {
  const std::string root_uri = "file://" + root.string();
  struct Case {
    std::string path, uri;
  } cases[] = {
      {p("folder"), root_uri + "/folder"},
      {"  " + p("folder") + "\t", root_uri + "/folder"},
      {p("-x"), root_uri + "/-x"},
      {p("link-to-folder"), root_uri + "/link-to-folder"},
      {p("Sample Libs ü#%"), root_uri + "/Sample%20Libs%20%C3%BC%23%25"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    auto a = h.call("open_path", json{{"path", c.path}});
    EXPECT_TRUE(a.value.is_null()) << c.path << " -> " << a.value;
    expected.push_back(c.uri);
  }
  EXPECT_EQ(h.shell().opened(), expected);
}

TEST_F(DesktopTree, OpenPathRefusesAnythingButAnExistingFolder) {
  const std::string cases[][2] = {
      {p("file.txt"), p("file.txt")},
      {p("missing"), p("missing")},
      {p("dangling"), p("dangling")},
      {"   ", ""},
      {"", ""},
      {p("folder") + std::string(1, '\0') + "x", p("folder") + std::string(1, '\0') + "x"},
  };
  for (const auto& c : cases) {
    auto a = h.call("open_path", json{{"path", c[0]}});
    EXPECT_EQ(a.error(), "refusing to open " + c[1] + ": not an existing directory") << c[0];
  }
  EXPECT_TRUE(h.shell().opened().empty());
}

TEST_F(DesktopTree, OpenPathLaunchFailure) {
  h.shell().set_open_error("no file manager");
  EXPECT_EQ(h.call("open_path", json{{"path", p("folder")}}).error(), "cannot open " + p("folder") + ": no file manager");
}

TEST_F(DesktopTree, PathExists) {
  const std::pair<std::string, bool> cases[] = {
      {p("folder"), true},         {p("file.txt"), true},   {" " + p("file.txt") + "\n", true},
      {p("link-to-folder"), true}, {p("missing"), false},   {p("dangling"), false},
      {"   ", false},              {"", false},             {p("-x"), true},
  };
  for (const auto& [path, exists] : cases) EXPECT_EQ(h.call("path_exists", json{{"path", path}}).value, exists) << path;
}

TEST(SetProgress, FractionsBecomeWholePercentages) {
  CommandHarness h;
  const std::pair<json, std::optional<double>> cases[] = {
      {0.25, 0.25}, {0.005, 0.01}, {0.004, 0.0}, {0.285, 0.28}, {0.995, 1.0}, {1.7, 1.0},
      {-3, 0.0},    {1, 1.0},      {0, 0.0},     {nullptr, std::nullopt},
  };
  std::vector<std::optional<double>> expected;
  for (const auto& [progress, shown] : cases) {
    EXPECT_TRUE(h.call("set_progress", json{{"progress", progress}}).value.is_null()) << progress;
    expected.push_back(shown);
  }
  EXPECT_TRUE(h.call("set_progress", json::object()).value.is_null());
  expected.push_back(std::nullopt);
  auto bad = h.call("set_progress", json{{"progress", "0.5"}});
  EXPECT_EQ(bad.error().rfind("invalid args `progress` for command `set_progress`: ", 0), 0u) << bad.error();

  auto recorded = h.shell().progress();
  ASSERT_EQ(recorded.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(recorded[i].has_value(), expected[i].has_value()) << i;
    if (expected[i]) {
      EXPECT_DOUBLE_EQ(*recorded[i], *expected[i]) << i;
    }
  }
}

TEST(SetProgress, NotFiniteRemovesTheBar) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(progress_percent(std::nan("")), std::nullopt);
  EXPECT_EQ(progress_percent(inf), std::nullopt);
  EXPECT_EQ(progress_percent(-inf), std::nullopt);
  EXPECT_EQ(progress_percent(std::nullopt), std::nullopt);
  EXPECT_EQ(progress_percent(0.285), 28u);
  EXPECT_EQ(progress_percent(0.005), 1u);
}

TEST(DesktopCommands, UserdataDirAnswersTheDataFolder) {
  CommandHarness h;
  EXPECT_EQ(h.call("userdata_dir").value, h.data_dir().string());
}

TEST(DesktopCommands, DirectoryDialogStartsAndAnswers) {
  CommandHarness h;
  h.shell().set_picker_answer("/chosen/folder");
  EXPECT_EQ(h.call("show_directory_dialog", json{{"defaultPath", " /start "}}).value, "/chosen/folder");
  h.shell().set_picker_answer(std::nullopt);
  EXPECT_TRUE(h.call("show_directory_dialog", json{{"defaultPath", "   "}}).value.is_null());
  EXPECT_TRUE(h.call("show_directory_dialog", json{{"defaultPath", nullptr}}).value.is_null());
  EXPECT_TRUE(h.call("show_directory_dialog", json::object()).value.is_null());
  auto bad = h.call("show_directory_dialog", json{{"defaultPath", 5}});
  EXPECT_EQ(bad.error().rfind("invalid args `defaultPath` for command `show_directory_dialog`: ", 0), 0u);

  const std::vector<std::optional<std::string>> starts = {" /start ", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(h.shell().picker_starts(), starts);
}

TEST(DesktopCommands, RestartAppAsksTheShellToRelaunch) {
  CommandHarness h;
  h.call("restart_app");
  EXPECT_EQ(h.shell().relaunches(), 1);
}
