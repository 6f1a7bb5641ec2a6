// The worker's rules that need no server: file names, update detection,
// extraction percentages and which files are volumes of a set.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orchestrate/library_extraction.hpp"
#include "orchestrate/product_worker.hpp"
#include "recording_shell.hpp"

namespace vkcm::test {
namespace {

// Builds the least a naming rule reads. The fixed id "f" is what the expected error texts below
// name, and an empty optional stands for a column with no value.
db::FileRow row(std::optional<std::string> type, std::optional<std::string> url) {
  db::FileRow r;
  r.file_id = "f";
  r.type = std::move(type);
  r.download_url = std::move(url);
  return r;
}

// A pdf type or a downloadpdf.php URL takes the trimmed library name plus the lower-cased type, or
// "pdf" when the type is absent. Other files take the URL's last part without its query. A blank
// library name also falls back to the URL, where a slash inside the query counts: "sig=abc/def"
// gives "def". An expected nullopt means no name can be derived. The NUL case passes its length of
// 8, since a plain literal would end at the NUL.
TEST(WorkerNames, PdfAndUrlNames) {
  struct Case {
    std::string library;
    std::optional<std::string> type, url, name;
  } cases[] = {
      {"  Piano Book \t", "PDF", "https://h/x/manual.pdf?t=1", "Piano Book.pdf"},
      {"Piano Book", std::nullopt, "https://h/downloadpdf.php?id=3", "Piano Book.pdf"},
      {"Ünïcode", "ÉPÜB", "https://h/downloadpdf.php?id=3", "Ünïcode.épüb"},
      {"   ", "pdf", "https://h/files/lib.part1.rar?sig=abc/def", "def"},
      {"Lib", "rar", "https://h/files/lib.part1.rar?sig=abc", "lib.part1.rar"},
      {"Lib", "rar", "https://h/files/", std::nullopt},
      {"Lib", "pdf", std::nullopt, "Lib.pdf"},
      {"Lib", "rar", std::nullopt, std::nullopt},
      // Names made from the library's name are made safe, never refused.
      {"Strings 1/2", "pdf", "https://h/m.pdf", "Strings 1-2.pdf"},
      {"AC/DC Drums", std::nullopt, "https://h/downloadpdf.php?id=4", "AC-DC Drums.pdf"},
      {"../../Escape", "pdf", "https://h/e.pdf", "..-..-Escape.pdf"},
      {std::string("Nul\0Name", 8), "pdf", "https://h/n.pdf", "Nul-Name.pdf"},
      {"Kit", "x/../../y", "https://h/downloadpdf.php", "Kit.x-..-..-y"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_name_for(c.library, row(c.type, c.url)), c.name) << c.library;

  // A long name is cut on a character boundary, keeping its extension, so
  // that the name and its partial file (".vklib") fit the file system.
  std::string long_name;
  for (int i = 0; i < 90; ++i) long_name += "\u20ac";  // 3 bytes each
  const auto cut = file_name_for(long_name, row("pdf", "https://h/a.pdf"));
  ASSERT_TRUE(cut);
  EXPECT_LE(cut->size() + std::string(".vklib").size(), 255u);
  // The 6 bytes of ".vklib" leave 249 of the 255, and ".pdf" leaves 245 for the stem. That holds
  // 81 whole characters (243 bytes); an 82nd would need 246.
  EXPECT_EQ(*cut, long_name.substr(0, 81 * 3) + ".pdf");
  const auto long_type = file_name_for("Lib", row(std::string(300, 'p'), "https://h/downloadpdf.php"));
  ASSERT_TRUE(long_type);
  // An extension too long by itself is cut too: "Lib." takes 4 of the 249 bytes.
  EXPECT_EQ(*long_type, "Lib." + std::string(249 - 4, 'p'));
  EXPECT_TRUE(is_pdf_file(row("pDf", std::nullopt)));
  // The type decides alone, in either case but as a whole word; a URL ending in .pdf does not make
  // a file a PDF.
  EXPECT_FALSE(is_pdf_file(row("pdfx", "https://h/a.pdf")));

  auto no_url = file_destination_path("/dl", "Lib", row("rar", std::nullopt));
  ASSERT_FALSE(no_url.ok());
  EXPECT_EQ(no_url.error(), "file f has no download_url");
  // Texts never show a URL's query (download tokens).
  auto no_name = file_destination_path("/dl", "Lib", row("rar", "https://h/files/?token=secret"));
  ASSERT_FALSE(no_name.ok());
  EXPECT_EQ(no_name.error(), "cannot derive a file name from https://h/files/");
  // A PDF needs no usable name in its URL, as the library supplies it.
  EXPECT_EQ(*file_destination_path("/dl", "Lib", row("pdf", "https://h/a")), "/dl/Lib.pdf");
}

TEST(WorkerNames, UpdatesAndTheirFolders) {
  db::LibraryRow lib;
  std::vector<db::FileRow> files{row("rar", "u"), row("Update", "u")};
  // The file type is compared with its case, so "Update" does not count.
  EXPECT_FALSE(is_update_install(lib, files));
  files.push_back(row("update", "u"));
  EXPECT_TRUE(is_update_install(lib, files));
  lib.is_update = 1;
  // The library's own flag is enough, even with no files.
  EXPECT_TRUE(is_update_install(lib, {}));

  EXPECT_EQ(*update_target_folder(" /Libraries/Strings/ ", 1), "/Libraries/updates");
  EXPECT_EQ(*update_target_folder("/Strings", 1), "/updates");
  // Volumes of an update are kept in "updates", but unpack one level up, so that an archive's
  // "Strings" folder lands on the installed one.
  EXPECT_EQ(extraction_destination("/Libraries/updates", true), "/Libraries");
  EXPECT_EQ(extraction_destination("/Libraries/updates", false), "/Libraries/updates");
  EXPECT_EQ(update_target_folder(std::nullopt, 5).error(), "update for prod_num 5 has no install_location");
  EXPECT_EQ(update_target_folder("///", 5).error(), "install_location /// has no parent directory");
}

// The percentages of the tool become byte counts of the archive, and an
// event only when the whole library's percentage grows.
TEST(ExtractionProgressTest, PartsAndEvents) {
  // The archive's size is divided by 100 before it is multiplied: 50 percent of 150 gives 1 * 50 =
  // 50, not 75. Percentages above 100 count as 100, so 255 gives 400 + 1000, and a sum past the
  // 64-bit maximum stays at the maximum.
  struct Case {
    std::uint64_t base, archive_total, library_total;
    std::uint8_t percent;
    std::uint64_t extracted;
  } cases[] = {
      {0, 1000, 1000, 50, 500},  {0, 150, 150, 50, 50},   {0, 1000, 1000, 150, 1000},
      {400, 1000, 1400, 255, 1400}, {~0ull - 5, 1000, 0, 100, ~0ull},
  };
  for (const auto& c : cases) {
    LibraryStateTracker t;
    std::optional<std::uint64_t> last;
    ExtractionProgress p{t, c.base, c.archive_total, last, c.library_total};
    report_extraction_progress(p, c.percent);
    EXPECT_EQ(t.counters.extracted_size, c.extracted) << int(c.percent);
  }

  RecordingShell shell;
  LibraryStateTracker t;
  t.shell = &shell;
  std::optional<std::uint64_t> last;
  ExtractionProgress p{t, 0, 1000, last, 1000};
  // The first 10 and the 11 send events; the repeated 10 and the lower 9 send none. The caller's
  // "last" holds the highest percentage sent, which lets it outlive one progress object.
  for (std::uint8_t pct : {10, 10, 9, 11}) report_extraction_progress(p, pct);
  EXPECT_EQ(shell.events().size(), 2u);
  EXPECT_EQ(last, 11u);

  RecordingShell unknown_total;
  t.shell = &unknown_total;
  std::optional<std::uint64_t> none;
  ExtractionProgress zero{t, 0, 0, none, 0};
  // With a total of 0 no percentage can grow, so only the first report sends an event.
  for (std::uint8_t pct : {10, 50, 100}) report_extraction_progress(zero, pct);
  EXPECT_EQ(unknown_total.events().size(), 1u);
}

// The tool's naming (VolumeNames), one name a volume.
TEST(ArchiveVolumes, FurtherVolumesOfASet) {
  EXPECT_TRUE(is_further_volume("lib.part1.rar", "lib.part2.rar"));
  EXPECT_TRUE(is_further_volume("lib.part01.rar", "lib.part10.rar"));
  EXPECT_TRUE(is_further_volume("Lib.PART1.RAR", "Lib.PART3.RAR"));
  EXPECT_FALSE(is_further_volume("lib.part1.rar", "lib.part1.rar"));
  // The number keeps the first volume's width: after "part1" comes "part2", never "part02".
  EXPECT_FALSE(is_further_volume("lib.part1.rar", "lib.part02.rar"));
  EXPECT_FALSE(is_further_volume("lib.part1.rar", "other.part2.rar"));
  EXPECT_TRUE(is_further_volume("old.rar", "old.r00"));
  // Old-style names go on from .r99 to .s00, so the letter may change, but two digits always
  // follow it.
  EXPECT_TRUE(is_further_volume("old.rar", "old.s01"));
  EXPECT_FALSE(is_further_volume("old.rar", "old.r100"));
  EXPECT_FALSE(is_further_volume("manual.pdf", "manual.r00"));
}

}  // namespace
}  // namespace vkcm::test
