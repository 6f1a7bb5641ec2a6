#pragma once
// BLAKE2sp, the file hash RAR5 archives may record (32 bytes): eight
// BLAKE2s leaves and a root, built from the reference BLAKE2 library's
// (libb2's) BLAKE2s with the tree parameters. The data goes to the leaves
// in turn, 64 bytes each; every leaf's hash then goes into the root. All
// of it runs on the calling thread, so the result never depends on the
// process's threading settings (libb2's own BLAKE2sp hands the leaves to
// an OpenMP team that such settings can shrink, and then comes out wrong).
#include <blake2.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace unrar {

class Blake2sp {
 public:
  static constexpr std::size_t kLeaves = 8;

  Blake2sp() {
    for (std::size_t i = 0; i < kLeaves; ++i) init_node(leaves_[i], i, 0);
    leaves_[kLeaves - 1].last_node = 1;
    init_node(root_, 0, 1);
    root_.last_node = 1;
  }

  void update(const unsigned char* in, std::size_t n) {
    while (n > 0) {
      const std::size_t in_block = static_cast<std::size_t>(position_ % BLAKE2S_BLOCKBYTES);
      std::size_t take = BLAKE2S_BLOCKBYTES - in_block;
      if (take > n) take = n;
      blake2s_update(&leaves_[(position_ / BLAKE2S_BLOCKBYTES) % kLeaves], in, take);
      position_ += take;
      in += take;
      n -= take;
    }
  }

  std::array<unsigned char, 32> finish() {
    std::array<unsigned char, 32> leaf{};
    for (auto& state : leaves_) {
      blake2s_final(&state, leaf.data(), leaf.size());
      blake2s_update(&root_, leaf.data(), leaf.size());
    }
    std::array<unsigned char, 32> out{};
    blake2s_final(&root_, out.data(), out.size());
    return out;
  }

 private:
  // A node of the tree: fanout 8, depth 2, unlimited leaf length, 32-byte
  // inner hashes; `offset` numbers the leaves, `depth` is 1 for the root.
  static void init_node(blake2s_state& state, std::uint64_t offset, std::uint8_t depth) {
    blake2s_param p{};
    p.digest_length = BLAKE2S_OUTBYTES;
    p.fanout = kLeaves;
    p.depth = 2;
    for (std::size_t i = 0; i < sizeof p.node_offset; ++i) p.node_offset[i] = static_cast<std::uint8_t>(offset >> (8 * i));
    p.node_depth = depth;
    p.inner_length = BLAKE2S_OUTBYTES;
    blake2s_init_param(&state, &p);
  }

  blake2s_state leaves_[kLeaves];
  blake2s_state root_;
  std::uint64_t position_ = 0;
};

}  // namespace unrar
