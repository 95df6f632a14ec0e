// The finished-item count a progress-reporting thread sleeps on.
#include "src/done_counter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

// The waiter is woken by the last item to finish, however long its step:
// with an hour's step this test only ends because of that wake-up. A step
// that passes first returns the count so far.
TEST(DoneCounter, WaiterWakesWhenTheLastItemFinishes) {
  hostweave::DoneCounter done;
  EXPECT_EQ(done.wait_for(0, std::chrono::milliseconds(0)), 0);
  EXPECT_EQ(done.wait_for(1, std::chrono::milliseconds(1)), 0);
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i)
    workers.emplace_back([&done, i] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20 * i));
      done.add();
    });
  EXPECT_EQ(done.wait_for(4, std::chrono::hours(1)), 4);
  for (std::thread& t : workers) t.join();
  EXPECT_EQ(done.add(), 5);
  EXPECT_EQ(done.wait_for(9, std::chrono::milliseconds(1)), 5);
}

}  // namespace
