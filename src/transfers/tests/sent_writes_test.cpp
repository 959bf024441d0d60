#include "transfers/sent_writes.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace orvane {
namespace {

SentWrite write_of(std::string etag, std::uint64_t size) {
  return SentWrite{aws::ExpectedObject{std::move(etag), size}, "\"source\"", std::nullopt};
}

// Each attempt of a job records the write it is about to send; a later
// attempt must compare the key with the latest of them, since each new
// write replaces what the one before left at the key.
TEST(SentWritesTest, KeepsEachJobsLatestWrite) {
  SentWrites writes;
  const Uuid job = Uuid::new_v4(), other = Uuid::new_v4();
  writes.remember(job, write_of("\"first\"", 1));
  writes.remember(other, write_of("\"other\"", 3));
  writes.remember(job, write_of("\"second\"", 2));
  auto found = writes.find(job);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->object.etag, "\"second\"");
  EXPECT_EQ(found->object.size, 2u);
  EXPECT_EQ(writes.find(other)->object.etag, "\"other\"");

  writes.forget(job);
  EXPECT_FALSE(writes.find(job));
  EXPECT_TRUE(writes.find(other));
}

// Past its bound the registry makes room, and never by dropping the write
// just recorded; a job already present replaces its write without evicting
// another job's.
TEST(SentWritesTest, StaysBoundedAndKeepsWhatWasJustRecorded) {
  SentWrites writes;
  std::vector<Uuid> jobs(6000);
  for (Uuid& job : jobs) {
    job = Uuid::new_v4();
    writes.remember(job, write_of("\"x\"", 1));
    ASSERT_TRUE(writes.find(job));
  }
  std::size_t kept = 0;
  for (const Uuid& job : jobs) kept += writes.find(job) ? 1 : 0;
  EXPECT_LE(kept, 5000u);
  EXPECT_GE(kept, 1000u);

  std::vector<Uuid> present;
  for (const Uuid& job : jobs)
    if (writes.find(job)) present.push_back(job);
  writes.remember(present.front(), write_of("\"again\"", 2));
  for (const Uuid& job : present) EXPECT_TRUE(writes.find(job));
  EXPECT_EQ(writes.find(present.front())->object.etag, "\"again\"");
}

}  // namespace
}  // namespace orvane
