#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "src/spent_buffers.h"

using hostweave::give_spent_buffer;
using hostweave::SpentBuffers;
using hostweave::take_spent_buffer;

// A buffer comes back only to a request it has room for, empty and with its
// memory, the one with the least room first; the pool keeps no more than its
// limit and nothing without memory; a null pool neither keeps nor gives.
TEST(SpentBuffers, TakesOnlyBuffersWithRoomAndKeepsToTheLimit) {
    SpentBuffers pool(2);
    std::vector<uint8_t> small(100, 1), big(1000, 2), third(5000, 3);
    const uint8_t* big_memory = big.data();
    give_spent_buffer(&pool, std::move(small));
    give_spent_buffer(&pool, std::move(big));
    give_spent_buffer(&pool, std::move(third));  // over the limit: dropped
    give_spent_buffer(&pool, std::vector<uint8_t>());
    EXPECT_EQ(pool.kept.size(), 2u);

    EXPECT_EQ(take_spent_buffer(&pool, 2000).capacity(), 0u);
    std::vector<uint8_t> got = take_spent_buffer(&pool, 500);
    EXPECT_EQ(got.data(), big_memory);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(take_spent_buffer(&pool, 500).capacity(), 0u);
    EXPECT_GE(take_spent_buffer(&pool, 100).capacity(), 100u);
    EXPECT_TRUE(pool.kept.empty());

    // The buffer with the least room that fits goes first, whatever the order.
    std::vector<uint8_t> roomy(1000), snug(600);
    const uint8_t* snug_memory = snug.data();
    give_spent_buffer(&pool, std::move(roomy));
    give_spent_buffer(&pool, std::move(snug));
    EXPECT_EQ(take_spent_buffer(&pool, 500).data(), snug_memory);
    EXPECT_EQ(take_spent_buffer(&pool, 500).capacity(), 1000u);

    std::vector<uint8_t> lost(10, 4);
    give_spent_buffer(nullptr, std::move(lost));
    EXPECT_EQ(take_spent_buffer(nullptr, 1).capacity(), 0u);
}

// Threads handing buffers back and forth lose none and never share one.
TEST(SpentBuffers, ThreadsShareThePool) {
    SpentBuffers pool(64);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&pool, t] {
            for (int i = 0; i < 2000; ++i) {
                std::vector<uint8_t> b = take_spent_buffer(&pool, 64);
                if (b.capacity() == 0) b.reserve(64);
                b.assign(64, static_cast<uint8_t>(t));
                for (uint8_t v : b) ASSERT_EQ(v, static_cast<uint8_t>(t));
                give_spent_buffer(&pool, std::move(b));
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_LE(pool.kept.size(), 4u);
    EXPECT_GE(pool.kept.size(), 1u);
}
