#pragma once
// The volume layouts that the tool's and the worker's tables share: a
// four-volume set of one folder and four files, in RAR4 or RAR5, its
// volumes holding whole members or cut inside them, then broken one way:
// a volume missing, of another set, twice, swapped, with damaged data,
// without its end-of-archive header, cut at a block boundary, or ending
// the set early. Each fixture comes with what a reader must make of it.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "rar/rar_writer.hpp"
#include "temp_dir.hpp"

namespace vkcm::test::layouts {

namespace fs = std::filesystem;

inline std::string pattern(std::size_t n, std::uint64_t seed) {
  std::string s(n, '\0');
  rar::pattern_content(seed * 100000, s.data(), s.size());
  return s;
}

// Four files of 1500 to 1800 bytes under one folder.
inline std::vector<rar::Entry> library(const std::string& prefix, std::uint64_t seed) {
  return {rar::Entry::dir("Lib"), rar::Entry::file("Lib/" + prefix + "a.wav", pattern(1500, seed)),
          rar::Entry::file("Lib/" + prefix + "b.wav", pattern(1800, seed + 1)),
          rar::Entry::file("Lib/" + prefix + "c.wav", pattern(1600, seed + 2)),
          rar::Entry::file("Lib/" + prefix + "d.wav", pattern(1700, seed + 3))};
}

struct Layout {
  const char* what;
  std::uint64_t volume_size;
  bool whole_members;
};

// 1000 bytes a volume with whole members: one file a volume. 1700 bytes
// cut inside members: each volume ends inside a file.
inline const std::vector<Layout>& all_layouts() {
  static const std::vector<Layout> layouts = {{"members whole per volume", 1000, true},
                                              {"members split across volumes", 1700, false}};
  return layouts;
}

// What a reader must make of a fixture.
struct Expect {
  enum Kind {
    Whole,      // every member, from all four volumes
    Names,      // fails, naming `volume`
    DataError,  // fails on the data of member `member`
    Short,      // reads whole, but only the first `volume` volumes: the headers end the set there
  };
  Kind kind = Whole;
  int volume = -1;
  std::string member;

  static Expect whole() { return {}; }
  static Expect names(int volume) { return {Names, volume, {}}; }
  static Expect data_error(std::string member) { return {DataError, -1, std::move(member)}; }
  static Expect short_set(int volumes) { return {Short, volumes, {}}; }
};

// What the damage works on: our set's volumes and their block starts, and
// sets to take volumes from.
struct Fixture {
  std::vector<fs::path> ours;
  std::vector<std::vector<std::uint64_t>> blocks;  // per volume: file headers, then the end-of-archive header
  std::vector<fs::path> foreign;  // another set's four volumes (solid where members are whole)
  std::vector<fs::path> early;    // a set of our first three entries: two volumes, the second its last
};

struct Damage {
  const char* what;
  std::function<void(const Fixture&)> apply;
  std::function<Expect(rar::Format)> expect;
  bool worker = true;  // a row of the worker's table too
};

// A file's bytes, or "(missing)": a row's failure never ends the table.
inline std::string content_of(const fs::path& file) {
  return fs::exists(file) ? read_file(file) : std::string("(missing)");
}

inline void copy_over(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

inline void flip_middle_byte(const fs::path& file) {
  std::string bytes = read_file(file);
  bytes[bytes.size() / 2] ^= 0x01;
  write_file(file, bytes);
}

inline const std::vector<Damage>& all_damages() {
  using F = const Fixture&;
  auto fixed = [](Expect e) { return [e](rar::Format) { return e; }; };
  // RAR4 volumes may end without their end-of-archive header; RAR5 ones
  // may not.
  auto no_end = [](int volume) {
    return [volume](rar::Format f) { return f == rar::Format::Rar4 ? Expect::whole() : Expect::names(volume); };
  };
  static const std::vector<Damage> damages = {
      {"complete", [](F) {}, fixed(Expect::whole())},
      {"last volume missing", [](F f) { fs::remove(f.ours[3]); }, fixed(Expect::names(3)), false},
      {"middle volume missing", [](F f) { fs::remove(f.ours[2]); }, fixed(Expect::names(2))},
      {"a volume of another set", [](F f) { copy_over(f.foreign[1], f.ours[1]); }, fixed(Expect::names(1))},
      {"a volume twice", [](F f) { copy_over(f.ours[1], f.ours[2]); }, fixed(Expect::names(2)), false},
      {"two volumes swapped",
       [](F f) {
         fs::rename(f.ours[1], f.ours[1].string() + ".tmp");
         fs::rename(f.ours[2], f.ours[1]);
         fs::rename(f.ours[1].string() + ".tmp", f.ours[2]);
       },
       fixed(Expect::names(1)), false},
      {"damaged data in a volume", [](F f) { flip_middle_byte(f.ours[1]); },
       fixed(Expect::data_error("Lib/b.wav"))},
      {"first volume without its end-of-archive header",
       [](F f) { fs::resize_file(f.ours[0], f.blocks[0].back()); }, no_end(0)},
      {"middle volume without its end-of-archive header",
       [](F f) { fs::resize_file(f.ours[1], f.blocks[1].back()); }, no_end(1)},
      // Before its last file header: a split member's first part, or the
      // volume's only member.
      {"middle volume cut at a block boundary",
       [](F f) { fs::resize_file(f.ours[1], f.blocks[1][f.blocks[1].size() - 2]); }, fixed(Expect::names(1))},
      {"a volume that ends the set early", [](F f) { copy_over(f.early[1], f.ours[1]); }, fixed(Expect::short_set(2))},
  };
  return damages;
}

// Writes our set as `{base}.part1.rar` ... into `folder` (and the sets it
// takes volumes from into subfolders), then applies the damage.
inline Fixture make_fixture(const fs::path& folder, const std::string& base, rar::Format format, const Layout& layout,
                            const Damage& damage) {
  Fixture f;
  rar::Options options{format, layout.volume_size};
  options.whole_members = layout.whole_members;
  options.block_starts = &f.blocks;
  f.ours = rar::write_rar(folder, base, library("", 1), options);
  options.block_starts = nullptr;
  // Another set's volume that holds whole members can only be told apart
  // by a header field: there it is solid.
  rar::Options other = options;
  other.solid = layout.whole_members;
  fs::create_directories(folder / (base + "-other"));
  f.foreign = rar::write_rar(folder / (base + "-other"), base, library("x", 7), other);
  auto entries = library("", 1);
  entries.resize(3);
  fs::create_directories(folder / (base + "-early"));
  f.early = rar::write_rar(folder / (base + "-early"), base, entries, options);
  damage.apply(f);
  return f;
}

}  // namespace vkcm::test::layouts
