#include "core/ids.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

bool all_lower_hex(const std::string& s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

TEST(Uuid, FormatAndVersionBits) {
  for (int i = 0; i < 200; ++i) {
    const std::string u = zv::uuid_v4();
    ASSERT_EQ(u.size(), 36u) << u;
    std::string digits;
    for (std::size_t k = 0; k < u.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23)
        ASSERT_EQ(u[k], '-') << u;
      else
        digits.push_back(u[k]);
    }
    ASSERT_TRUE(all_lower_hex(digits)) << u;
    ASSERT_EQ(u[14], '4') << u;                                   // version
    ASSERT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;  // RFC 4122 variant
  }
}

TEST(Uuid, UniqueOverThousands) {
  std::unordered_set<std::string> seen;
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(seen.insert(zv::uuid_v4()).second);
}

TEST(Uuid, ForkedChildDoesNotRepeatTheParentsIds) {
  // Ids come from a buffered block of OS randomness: a child must not reuse
  // what is left in its parent's block.
  (void)zv::uuid_v4();  // fill this thread's block
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string child = zv::uuid_v4();
    const ssize_t w = ::write(fds[1], child.data(), child.size());
    ::_exit(w == 36 ? 0 : 1);
  }
  const std::string parent = zv::uuid_v4();
  char buf[36];
  ASSERT_EQ(::read(fds[0], buf, sizeof buf), 36);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_NE(std::string(buf, 36), parent);
}

TEST(RandomHex, LengthDigitsAndFreshness) {
  EXPECT_EQ(zv::random_hex(0), "");
  const std::string a = zv::random_hex(16), b = zv::random_hex(16);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_TRUE(all_lower_hex(a));
  EXPECT_NE(a, b);
  EXPECT_EQ(zv::random_hex(1000).size(), 2000u);
}

// Known hashes of (clock reading, thread number).
TEST(MakeId, KnownDigits) {
  struct Case {
    const char* prefix;
    std::size_t n;
    double t;
    std::uint64_t thread;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"hv-", 8, 1700000000.5, 1, "hv-c62a94e4"},
      {"", 12, 1700000000.5, 1, "c62a94e48c34"},
      {"", 16, 1700000000.5, 1, "c62a94e48c34aeb5"},
      {"", 16, 1700000000.5, 2, "06966d9e1dcb9437"},  // leading zero kept
      {"ep-", 8, 1700000000.5, 2, "ep-06966d9e"},
      {"", 16, 0.0, 1, "7359aa1156ce877a"},            // clock before 1970
      {"sl-", 0, 0.0, 1, "sl-"},
      {"", 40, 0.0, 1, "7359aa1156ce877a"},            // never more than 16 digits
  };
  for (const auto& c : cases)
    EXPECT_EQ(zv::make_id_at(c.prefix, c.n, c.t, c.thread), c.want) << c.prefix << c.n << " " << c.thread;
}

TEST(MakeId, LivePrefixAndLength) {
  for (std::size_t n : {1u, 8u, 12u, 16u}) {
    const std::string id = zv::make_id("hv-", n);
    ASSERT_EQ(id.size(), 3 + n);
    EXPECT_EQ(id.substr(0, 3), "hv-");
    EXPECT_TRUE(all_lower_hex(id.substr(3)));
  }
}

TEST(MakeId, ThreadNumbersAreStablePerThreadAndDistinct) {
  const std::uint64_t mine = zv::current_thread_number();
  EXPECT_GE(mine, 1u);
  EXPECT_EQ(zv::current_thread_number(), mine);
  std::uint64_t other = 0;
  std::thread([&] { other = zv::current_thread_number(); }).join();
  EXPECT_NE(other, mine);
  EXPECT_GE(other, 1u);
}

}  // namespace
