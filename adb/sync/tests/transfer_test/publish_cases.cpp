// A pull whose file is complete under its name is a success, also when the
// directory holding it cannot be synced afterwards. The directory syncs of
// this program fail while `fail_directory_syncs` is set: fsync is defined
// here, over the system call, so that the library's calls reach it.
#include "../device_fixture.hpp"

#include "keldaron/sync/pull.hpp"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {
std::atomic<bool> fail_directory_syncs{false};
std::atomic<int> failed_directory_syncs{0};
}  // namespace

extern "C" int fsync(int fd) {
  struct stat st {};
  if (fail_directory_syncs.load() && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ++failed_directory_syncs;
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace keldaron::sync::testing {
namespace {

using namespace protocol;

class PullPublishTest : public SyncDeviceTest {
 protected:
  void TearDown() override { fail_directory_syncs = false; }
};

TEST_P(PullPublishTest, AFailedDirectorySyncAfterTheLinkIsNoFailure) {
  auto& dev = device();
  auto client = client_for(dev);
  const std::string bytes = sample_bytes(100'000);
  write_file(dev.path("/f"), bytes);
  failed_directory_syncs = 0;
  fail_directory_syncs = true;
  const auto destination = local / "pulled";
  auto pulled = run(pull_file_with_options(client, "/f", destination, {}));
  fail_directory_syncs = false;
  EXPECT_GT(failed_directory_syncs.load(), 0) << "the directory sync was not reached";
  EXPECT_TRUE(pulled) << pulled.error().message();
  EXPECT_EQ(read_file(destination), bytes);
  EXPECT_TRUE(leftovers(local.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(BothPaths, PullPublishTest, ::testing::Values(Kind::Direct, Kind::Server), kind_name);

}  // namespace
}  // namespace keldaron::sync::testing
