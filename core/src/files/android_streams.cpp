// Byte streams of the Android backend: over the local copy of a pull, and
// into a local staged file that is pushed once it is complete.
#include <unistd.h>

#include <cstring>

#include "backend.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/files/android.hpp"

namespace tarno::core::files {

namespace asio = boost::asio;
using detail::os_error;

namespace {

// Shared with the blocking jobs that use it, so that a job still running
// when the stream is dropped keeps the file and its directory.
struct HeldDownload {
  android::Download download;
};

class AndroidReader final : public FileReader {
 public:
  explicit AndroidReader(android::Download download)
      : held_(std::make_shared<HeldDownload>(HeldDownload{std::move(download)})) {}

  Task<std::size_t> read(std::span<char> buffer) override {
    if (!held_) co_return os_error(EBADF);
    auto reading = detail::read_descriptor(held_, held_->download.file.get(), buffer, at_end_);
    co_return co_await std::move(reading);
  }

  asio::awaitable<void> close() override {
    auto job = blocking::run([held = std::move(held_)]() mutable -> Result<void> {
      held.reset();
      return {};
    });
    co_await std::move(job);
  }

 private:
  std::shared_ptr<HeldDownload> held_;
  bool at_end_ = false;
};

struct HeldStage {
  android::Staged staged;
};

class AndroidWriter final : public FileWriter {
 public:
  AndroidWriter(std::shared_ptr<AndroidFiles> files, android::Staged staged, std::string path,
                std::optional<std::uint32_t> mode)
      : files_(std::move(files)),
        held_(std::make_shared<HeldStage>(HeldStage{std::move(staged)})),
        path_(std::move(path)),
        mode_(mode) {}

  Task<void> write(std::string_view bytes) override {
    if (!held_) co_return os_error(EBADF);
    auto job = blocking::run([held = held_, data = std::string(bytes)]() -> Result<void> {
      std::string_view rest = data;
      while (!rest.empty()) {
        const ssize_t n = ::write(held->staged.file.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_error();
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      return {};
    });
    co_return co_await std::move(job);
  }

  // The bytes are on the device only once pushed, at shutdown.
  Task<void> flush() override {
    if (!held_) co_return os_error(EBADF);
    co_return Result<void>();
  }

  Task<void> shutdown() override {
    if (!held_) co_return os_error(EBADF);
    std::shared_ptr<HeldStage> held = std::move(held_);
    held->staged.file.reset();
    auto pushing = files_->upload(held->staged.path, path_, mode_);
    auto pushed = co_await std::move(pushing);
    // The local copy goes whether the push worked or not.
    auto dropping = blocking::run([held = std::move(held)]() mutable -> Result<void> {
      held.reset();
      return {};
    });
    co_await std::move(dropping);
    co_return pushed;
  }

 private:
  std::shared_ptr<AndroidFiles> files_;
  std::shared_ptr<HeldStage> held_;
  std::string path_;
  std::optional<std::uint32_t> mode_;
};

}  // namespace

std::unique_ptr<FileReader> android_reader(android::Download download) {
  return std::make_unique<AndroidReader>(std::move(download));
}

std::unique_ptr<FileWriter> android_writer(std::shared_ptr<AndroidFiles> files, android::Staged staged,
                                           std::string path, std::optional<std::uint32_t> mode) {
  return std::make_unique<AndroidWriter>(std::move(files), std::move(staged), std::move(path), mode);
}

}  // namespace tarno::core::files
