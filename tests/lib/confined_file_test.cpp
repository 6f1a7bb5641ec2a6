/*
 * Builds a small tree with links leading inside and outside the root, then checks which paths
 * open_confined opens and that a refusal carries the expected prefix.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "lib/confined_file.hpp"
#include "temp_dir.hpp"

using namespace vkcm;
using vkcm::test::TempDir;

TEST(ConfinedFile, OnlyRegularFilesInsideTheRoot) {
  TempDir t;
  const auto root = t / "data";
  test::write_file(root / "covers" / "12.png", "png");
  test::write_file(t / "secret.txt", "secret");
  // The relative target resolves to `covers` beside the link, so it stays inside the root; the two
  // links below lead out of it.
  std::filesystem::create_directory_symlink("covers", root / "inside-link");
  std::filesystem::create_symlink(t / "secret.txt", root / "covers" / "out.png");
  std::filesystem::create_directory_symlink(t.path(), root / "escape");

  struct Case {
    std::string path;
    bool ok;
  };
  const std::string r = root.string();
  // A path with `..` is refused even where it would end inside the root, and `datax` shares the
  // root's spelling without lying in it. Read as a C string, the NUL case would shrink to the
  // valid 12.png.
  const Case cases[] = {
      {r + "/covers/12.png", true},
      {r + "/inside-link/12.png", true},
      {r + "/covers/../covers/12.png", false},
      {r + "/../secret.txt", false},
      {r + "/covers/out.png", false},
      {r + "/escape/secret.txt", false},
      {r + "/covers", false},
      {r + "/", false},
      {r + "/missing.png", false},
      {t.path().string() + "/secret.txt", false},
      {"/etc/passwd", false},
      {r + "/covers/12.png" + std::string(1, '\0') + "x", false},
      {r + "x/covers/12.png", false},
  };
  for (const auto& c : cases) {
    auto fd = open_confined(root, c.path);
    EXPECT_EQ(fd.ok(), c.ok) << c.path;
    if (fd.ok()) {
      char buf[8] = {};
      EXPECT_EQ(::read(fd->get(), buf, sizeof buf), 3);
    } else {
      EXPECT_EQ(fd.error().rfind("refusing to open ", 0), 0u) << fd.error();
    }
  }
}
