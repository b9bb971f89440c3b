#pragma once
// PackageError: the package-manager library's error, one variant per cause,
// with fixed English texts. A shell failure keeps the shell error's text.
#include "keldaron/shell/error.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

namespace keldaron::package::error {

struct PackageError {
  struct Shell {
    shell::ShellError error;
  };
  struct InvalidPackageName {
    std::string name;
  };
  struct UnreadableApk {
    std::filesystem::path path;
  };
  struct ReadApk {
    std::filesystem::path path;
    std::string io_error;
  };
  struct ApkSizeChanged {
    std::filesystem::path path;
    std::uint64_t expected = 0, read = 0;
  };
  struct NoApks {};
  struct TooManyApks {
    std::size_t limit = 0, count = 0;
  };
  struct AggregateSizeTooLarge {};
  struct ShellV2Required {};
  struct OutputTooLarge {
    std::size_t limit = 0;
  };
  struct InvalidResponse {
    std::string detail;
  };
  struct CommandFailed {
    std::string detail;
  };
  struct ApkPathMissing {
    std::string package;
  };
  struct Canceled {};
  struct AbandonFailed {
    std::uint32_t session = 0;
    std::shared_ptr<const PackageError> install, abandon;
  };
  std::variant<Shell, InvalidPackageName, UnreadableApk, ReadApk, ApkSizeChanged, NoApks, TooManyApks,
               AggregateSizeTooLarge, ShellV2Required, OutputTooLarge, InvalidResponse, CommandFailed, ApkPathMissing,
               Canceled, AbandonFailed>
      value;

  std::string message() const;
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
};

}  // namespace keldaron::package::error

namespace keldaron::package {
using error::PackageError;
}  // namespace keldaron::package
