// Recycled 64 KiB blocks: a block given back is handed out again, other sizes never enter the
// list, and the list never holds more than its bound.
#include "common/quic/detail/block_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace tevla::quic::detail {
namespace {

TEST(BlockPool, AGivenBackBlockIsTakenAgainAndOtherSizesPassThrough) {
  const std::size_t before = spare_blocks();
  Block first = take_block(kBlockSize);
  std::memset(first.get(), 0xab, kBlockSize);  // the whole block is usable
  std::uint8_t* address = first.get();
  first.reset();
  EXPECT_EQ(spare_blocks(), before + 1);
  Block again = take_block(kBlockSize);
  EXPECT_EQ(again.get(), address);
  EXPECT_EQ(spare_blocks(), before);

  for (std::size_t size : {std::size_t{4096}, kBlockSize / 2, kBlockSize * 2}) {
    Block other = take_block(size);
    std::memset(other.get(), 0, size);
    other.reset();
    EXPECT_EQ(spare_blocks(), before) << size;
  }
}

TEST(BlockPool, TheSpareListStopsAtItsBound) {
  std::vector<Block> held;
  for (std::size_t i = 0; i < kMaxSpareBlocks + 8; ++i) held.push_back(take_block(kBlockSize));
  std::set<std::uint8_t*> distinct;
  for (auto& b : held) distinct.insert(b.get());
  EXPECT_EQ(distinct.size(), held.size());
  held.clear();
  EXPECT_EQ(spare_blocks(), kMaxSpareBlocks);
}

TEST(BlockPool, ThreadsTakingAndGivingBackAtOnceShareOneBoundedList) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int round = 0; round < 200; ++round) {
        std::vector<Block> blocks;
        for (int i = 0; i < 12; ++i) {
          blocks.push_back(take_block(kBlockSize));
          blocks.back()[0] = static_cast<std::uint8_t>(t);
        }
        for (auto& b : blocks) EXPECT_EQ(b[0], static_cast<std::uint8_t>(t));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(spare_blocks(), kMaxSpareBlocks);
  EXPECT_GT(spare_blocks(), 0u);
}

}  // namespace
}  // namespace tevla::quic::detail
