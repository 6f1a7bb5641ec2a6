// The volume layouts of the tool's table, as the store serves them (each
// file's size as served, no digests): the worker installs a set only when
// every volume the store lists was read and every member written, and
// otherwise fails, naming the volume (or the member) at fault.
#include "worker_fixture.hpp"

#include "../extract/volume_layouts.hpp"

namespace vkcm::test {
namespace {

namespace fs = std::filesystem;
namespace layouts = vkcm::test::layouts;
using layouts::Expect;
using ::testing::HasSubstr;

TEST_F(WorkerTest, VolumeLayoutsInstallWholeOrFailNamingTheFault) {
  const auto entries = layouts::library("", 1);
  std::int64_t prod = 700;
  for (auto format : {rar::Format::Rar4, rar::Format::Rar5}) {
    for (const auto& layout : layouts::all_layouts()) {
      for (const auto& damage : layouts::all_damages()) {
        if (!damage.worker) continue;
        ++prod;
        SCOPED_TRACE(std::string(format == rar::Format::Rar4 ? "RAR4, " : "RAR5, ") + layout.what + ", " + damage.what);
        const std::string base = "vl" + std::to_string(prod);
        auto fixture = layouts::make_fixture(server_->files_root(), base, format, layout, damage);
        add_library(prod, "Layout " + std::to_string(prod));
        // What the store lists: the volumes it has, as it serves them.
        for (std::size_t i = 0; i < fixture.ours.size(); ++i) {
          if (!fs::exists(fixture.ours[i])) continue;
          add_file(prod, {.id = base + "-v" + std::to_string(i + 1), .url_name = fixture.ours[i].filename().string(),
                          .size = static_cast<std::int64_t>(fs::file_size(fixture.ours[i])),
                          .first_file = i == 0 ? 1 : 0});
        }
        const fs::path folder = root_.path() / base;
        ASSERT_TRUE(db::write_meta(h_.db_path(), "download_location", folder.string()).ok());
        auto local = [&](int i) { return (folder / fixture.ours[i].filename()).string(); };

        auto run = run_worker(prod);
        const Expect expect = damage.expect(format);
        if (expect.kind == Expect::Whole) {
          EXPECT_TRUE(run.ok()) << run.error();
          EXPECT_EQ(library_column(prod, "download_state"), "INSTALLED");
          for (const auto& e : entries) {
            if (e.kind == rar::Entry::Kind::File) {
              EXPECT_EQ(layouts::content_of(folder / e.name), e.data) << e.name;
            }
          }
          continue;
        }
        EXPECT_FALSE(run.ok());
        EXPECT_EQ(library_column(prod, "download_state"), "FAILED");
        if (run.ok()) continue;
        switch (expect.kind) {
          case Expect::Names:
            EXPECT_THAT(run.error(), HasSubstr("Volume " + local(expect.volume) + ": "));
            break;
          case Expect::DataError:
            EXPECT_THAT(run.error(), HasSubstr(expect.member + ": checksum error"));
            EXPECT_FALSE(fs::exists(folder / expect.member));
            break;
          case Expect::Short:
            EXPECT_THAT(run.error(), HasSubstr("volume " + local(expect.volume) + " was not unpacked"));
            break;
          case Expect::Whole:
            break;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vkcm::test
