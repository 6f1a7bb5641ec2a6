#include "rar_records.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace unrar {
namespace {

constexpr std::size_t kSfxSearch = 1 << 20;  // self-extracting stubs come first

// Positional reads of one volume through a small window: a header and the
// bytes after it usually arrive with one read.
class Volume {
 public:
  explicit Volume(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~Volume() {
    if (fd_ >= 0) ::close(fd_);
  }
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;
  bool ok() const { return fd_ >= 0; }
  // Exactly `n` bytes at `at`, or false.
  bool read(std::uint64_t at, void* out, std::size_t n) {
    std::size_t got = 0;
    const unsigned char* p = view(at, n, got);
    if (got < n) return false;
    std::memcpy(out, p, n);
    return true;
  }
  // Up to `n` bytes at `at` (fewer at the end of the volume).
  std::string read_some(std::uint64_t at, std::size_t n) {
    std::size_t got = 0;
    const unsigned char* p = view(at, n, got);
    return std::string(reinterpret_cast<const char*>(p), got);
  }

 private:
  static constexpr std::size_t kWindow = 512;

  // Points at up to `n` bytes at `at`, `got` of them available.
  const unsigned char* view(std::uint64_t at, std::size_t n, std::size_t& got) {
    if (at < start_ || at + n > start_ + buffer_.size()) fill(at, std::max(n, kWindow));
    std::size_t offset = static_cast<std::size_t>(at - start_);
    got = std::min(n, buffer_.size() - offset);
    return buffer_.data() + offset;
  }
  void fill(std::uint64_t at, std::size_t n) {
    buffer_.resize(n);
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd_, buffer_.data() + got, n - got, static_cast<off_t>(at + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    buffer_.resize(got);
    start_ = at;
  }

  int fd_;
  std::uint64_t start_ = 0;
  std::vector<unsigned char> buffer_;
};

// A cursor over one header's bytes.
struct Cursor {
  const unsigned char* p;
  const unsigned char* end;
  bool bad = false;
  std::uint64_t vint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p >= end) break;
      unsigned char b = *p++;
      v |= std::uint64_t(b & 0x7F) << shift;
      if (!(b & 0x80)) return v;
    }
    bad = true;
    return 0;
  }
  std::uint64_t le(int bytes) {
    if (end - p < bytes) {
      bad = true;
      p = end;
      return 0;
    }
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint64_t(p[i]) << (8 * i);
    p += bytes;
    return v;
  }
  void skip(std::uint64_t n) {
    if (std::uint64_t(end - p) < n) {
      bad = true;
      p = end;
      return;
    }
    p += n;
  }
};

// A member split over volumes: its record is completed by its last part.
struct Builder {
  SetRecords out;
  bool open_split = false;  // the last record continues in the next volume
  void part(bool split_before, bool split_after, const FileRecord& r) {
    if (split_before && open_split && !out.files.empty()) {
      out.files.back() = r;
    } else {
      out.files.push_back(r);
    }
    open_split = split_after;
  }
};

// RAR 5.0: returns false (with the problem noted) when the headers end early.
bool read_rar5(Volume& v, std::uint64_t pos, const std::string& name, Builder& b) {
  for (;;) {
    unsigned char head[4 + 3];
    if (!v.read(pos, head, 4)) return true;  // no end block: the data reader reports it
    std::string size_bytes = v.read_some(pos + 4, 3);
    Cursor sc{reinterpret_cast<const unsigned char*>(size_bytes.data()),
              reinterpret_cast<const unsigned char*>(size_bytes.data()) + size_bytes.size()};
    std::uint64_t header_size = sc.vint();
    if (sc.bad || header_size == 0 || header_size > (2u << 20)) {
      b.out.problem = name + ": damaged block header";
      return false;
    }
    std::uint64_t body_at = pos + 4 + static_cast<std::uint64_t>(sc.p - reinterpret_cast<const unsigned char*>(size_bytes.data()));
    std::string body(header_size, '\0');
    if (!v.read(body_at, body.data(), body.size())) {
      b.out.problem = name + ": truncated block header";
      return false;
    }
    Cursor c{reinterpret_cast<const unsigned char*>(body.data()),
             reinterpret_cast<const unsigned char*>(body.data()) + body.size()};
    std::uint64_t type = c.vint();
    std::uint64_t flags = c.vint();
    std::uint64_t extra_size = (flags & 0x0001) ? c.vint() : 0;
    std::uint64_t data_size = (flags & 0x0002) ? c.vint() : 0;
    if (c.bad || extra_size > header_size) {
      b.out.problem = name + ": damaged block header";
      return false;
    }
    if (type == 4) {
      b.out.problem = name + ": encrypted headers";
      return false;
    }
    if (type == 5) return true;  // end of this volume
    if (type == 2) {
      std::uint64_t file_flags = c.vint();
      FileRecord r;
      std::uint64_t size = c.vint();
      if (!(file_flags & 0x0008)) r.size = size;
      c.vint();  // attributes
      if (file_flags & 0x0002) c.le(4);
      if (file_flags & 0x0004) r.crc32 = static_cast<std::uint32_t>(c.le(4));
      c.vint();  // compression
      c.vint();  // host
      std::uint64_t name_size = c.vint();
      c.skip(name_size);
      bool link = false;
      Cursor extra{reinterpret_cast<const unsigned char*>(body.data()) + body.size() - extra_size,
                   reinterpret_cast<const unsigned char*>(body.data()) + body.size()};
      while (!extra.bad && extra.p < extra.end) {
        std::uint64_t record_size = extra.vint();
        if (extra.bad || record_size > std::uint64_t(extra.end - extra.p)) break;
        Cursor rec{extra.p, extra.p + record_size};
        std::uint64_t record_type = rec.vint();
        if (record_type == 2 && rec.vint() == 0 && rec.end - rec.p >= 32) {
          std::array<unsigned char, 32> h{};
          std::memcpy(h.data(), rec.p, 32);
          r.blake2sp = h;
        } else if (record_type == 5) {
          link = true;
        }
        extra.p += record_size;
      }
      if (c.bad) {
        b.out.problem = name + ": damaged file header";
        return false;
      }
      if (!(file_flags & 0x0001) && !link) b.part(flags & 0x0008, flags & 0x0010, r);
    }
    pos = body_at + header_size + data_size;
  }
}

// RAR 1.5 to 4.x.
bool read_rar4(Volume& v, std::uint64_t pos, const std::string& name, Builder& b) {
  for (;;) {
    unsigned char head[7];
    if (!v.read(pos, head, 7)) return true;
    std::uint64_t type = head[2];
    std::uint64_t flags = head[3] | (head[4] << 8);
    std::uint64_t header_size = head[5] | (head[6] << 8);
    if (header_size < 7) {
      b.out.problem = name + ": damaged block header";
      return false;
    }
    std::string body(header_size - 7, '\0');
    if (!v.read(pos + 7, body.data(), body.size())) {
      b.out.problem = name + ": truncated block header";
      return false;
    }
    Cursor c{reinterpret_cast<const unsigned char*>(body.data()),
             reinterpret_cast<const unsigned char*>(body.data()) + body.size()};
    std::uint64_t data_size = 0;
    if (type == 0x74 || type == 0x7A) {
      std::uint64_t pack = c.le(4);
      FileRecord r;
      std::uint64_t size = c.le(4);
      std::uint64_t host = c.le(1);
      r.crc32 = static_cast<std::uint32_t>(c.le(4));
      c.le(4);  // time
      c.le(1);  // version
      c.le(1);  // method
      c.le(2);  // name size
      std::uint64_t attributes = c.le(4);
      if (flags & 0x0100) {
        pack |= c.le(4) << 32;
        size |= c.le(4) << 32;
      }
      r.size = size;
      if (c.bad) {
        b.out.problem = name + ": damaged file header";
        return false;
      }
      data_size = pack;
      bool dir = (flags & 0x00E0) == 0x00E0;
      bool link = host == 3 && (attributes & 0170000) == 0120000;
      if (type == 0x74 && !dir && !link) b.part(flags & 0x0001, flags & 0x0002, r);
    } else if (type == 0x7B) {
      return true;
    } else if (flags & 0x8000) {
      data_size = c.le(4);
    }
    pos += header_size + data_size;
  }
}

}  // namespace

SetRecords read_set_records(const std::vector<std::string>& volumes) {
  Builder b;
  for (const auto& path : volumes) {
    Volume v(path);
    if (!v.ok()) {
      b.out.problem = "cannot open " + path + ": " + std::strerror(errno);
      break;
    }
    // The signature starts the volume, or follows a self-extracting stub.
    std::string start = v.read_some(0, 8);
    if (start.size() < 8 || start.compare(0, 6, "Rar!\x1a\x07", 6) != 0) start = v.read_some(0, kSfxSearch);
    static const std::string rar5("Rar!\x1a\x07\x01\x00", 8), rar4("Rar!\x1a\x07\x00", 7);
    std::size_t at5 = start.find(rar5), at4 = start.find(rar4);
    bool ok;
    if (at5 != std::string::npos && (at4 == std::string::npos || at5 < at4)) {
      ok = read_rar5(v, at5 + rar5.size(), path, b);
    } else if (at4 != std::string::npos) {
      ok = read_rar4(v, at4 + rar4.size(), path, b);
    } else {
      b.out.problem = path + ": not a RAR volume";
      ok = false;
    }
    if (!ok) break;
  }
  return std::move(b.out);
}

}  // namespace unrar
