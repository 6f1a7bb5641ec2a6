// The fixture writer checked against an independent reader (bsdtar).
#include <gtest/gtest.h>

#include "extract_fixtures.hpp"
#include "lib/child_process.hpp"
#include "rar/rar_writer.hpp"

using namespace vkcm;
using vkcm::test::TempDir;
namespace rar = vkcm::test::rar;

TEST(RarWriter, BsdtarReadsTheSetsByteExact) {
  std::string big(40000, '\0');
  rar::pattern_content(7, big.data(), big.size());
  std::vector<rar::Entry> entries = {rar::Entry::dir("Lib"), rar::Entry::file("Lib/big.bin", big),
                                     rar::Entry::file("Lib/ü.txt", "text"), rar::Entry::symlink("Lib/l", "ü.txt"),
                                     rar::Entry::file("Lib/empty", "")};
  for (auto format : {rar::Format::Rar5, rar::Format::Rar4}) {
    for (std::uint64_t volume : {std::uint64_t{0}, std::uint64_t{9000}}) {
      TempDir dir;
      auto volumes = rar::write_rar(dir.path(), "set", entries, {format, volume});
      EXPECT_EQ(volumes.size(), volume ? 5u : 1u);
      // bsdtar reads a multi-volume set as one stream of its volumes.
      std::string cat = "cat";
      for (const auto& v : volumes) cat += " '" + v.string() + "'";
      auto tool = test::fake_tool(dir.path(), "mkdir -p \"$1\" && " + cat + " | LC_ALL=C.UTF-8 bsdtar -xf - -C \"$1\"",
                                  "extract.sh");
      auto child = ChildProcess::spawn(tool, {(dir / "out").string()});
      ASSERT_TRUE(child.ok());
      auto out = child->read_both();
      ASSERT_TRUE(out.ok());
      EXPECT_TRUE(child->wait()->success()) << out->err;
      EXPECT_EQ(test::read_file(dir / "out" / "Lib" / "big.bin"), big);
      EXPECT_EQ(test::read_file(dir / "out" / "Lib" / "ü.txt"), "text");
      EXPECT_EQ(test::read_file(dir / "out" / "Lib" / "empty"), "");
      EXPECT_EQ(std::filesystem::read_symlink(dir / "out" / "Lib" / "l"), "ü.txt");
    }
  }
}
