/*
 * Checks descriptor ownership against the number of descriptors the process really has open, and
 * thread naming against what the kernel stores.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "quorvi/fd_count.h"
#include "quorvi/thread_name.h"
#include "quorvi/unique_fd.h"

namespace {

bool is_open(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0;
}

TEST(UniqueFd, OwnsDuplicatesAndReleases) {
  const std::size_t before = quorvi::count_open_fds();
  int raw[2];
  ASSERT_EQ(pipe(raw), 0);
  {
    quorvi::UniqueFd read_end(raw[0]);
    quorvi::UniqueFd write_end(raw[1]);
    quorvi::UniqueFd copy = quorvi::UniqueFd::duplicate(read_end.get());
    ASSERT_TRUE(copy.valid());
    EXPECT_NE(copy.get(), read_end.get());
    quorvi::UniqueFd moved = std::move(copy);
    // Read after the move on purpose: the source must give up the descriptor, or two objects would
    // close it.
    EXPECT_FALSE(copy.valid());
    const int handed_on = write_end.release();
    EXPECT_TRUE(is_open(handed_on));
    // After release() no object owns this descriptor, so leaving it open would make the final
    // count one too high.
    close(handed_on);
  }
  EXPECT_EQ(quorvi::count_open_fds(), before);
  EXPECT_FALSE(quorvi::UniqueFd::duplicate(-1).valid());
}

TEST(ThreadName, KernelKeepsFifteenBytesFullNameKept) {
  std::string full, kernel;
  std::thread t([&] {
    quorvi::set_current_thread_name("quorvi-linux-screen-capture-pw");
    full = quorvi::current_thread_name();
    // Room for fifteen characters and the terminator.
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    kernel = buf;
  });
  t.join();
  EXPECT_EQ(full, "quorvi-linux-screen-capture-pw");
  EXPECT_EQ(kernel, "quorvi-linux-sc");
}

}  // namespace
