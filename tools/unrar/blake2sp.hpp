#pragma once
// BLAKE2sp, the file hash RAR5 archives may record (32 bytes), through the
// reference BLAKE2 library (libb2).
#include <blake2.h>

#include <array>
#include <cstddef>

namespace unrar {

class Blake2sp {
 public:
  Blake2sp() { blake2sp_init(&state_, BLAKE2S_OUTBYTES); }
  void update(const unsigned char* in, std::size_t n) { blake2sp_update(&state_, in, n); }
  std::array<unsigned char, 32> finish() {
    std::array<unsigned char, 32> out{};
    blake2sp_final(&state_, out.data(), out.size());
    return out;
  }

 private:
  blake2sp_state state_;
};

}  // namespace unrar
