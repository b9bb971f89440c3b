#include "keldaron/package/error.hpp"

namespace keldaron::package::error {

namespace {

// The platform display form of a path: its bytes as UTF-8, invalid
// sequences shown as U+FFFD.
std::string display(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    const auto c = static_cast<unsigned char>(raw[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = n != 0 && i + n <= raw.size();
    for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(raw[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(raw, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string PackageError::message() const {
  struct Visit {
    std::string operator()(const Shell& e) const { return e.error.message(); }
    std::string operator()(const InvalidPackageName& e) const { return "invalid Android package name: " + e.name; }
    std::string operator()(const UnreadableApk& e) const {
      return "APK path is not a readable file: " + display(e.path);
    }
    std::string operator()(const ReadApk& e) const {
      return "could not read local APK " + display(e.path) + ": " + e.io_error;
    }
    std::string operator()(const ApkSizeChanged& e) const {
      return "local APK size changed while streaming " + display(e.path) + ": expected " + std::to_string(e.expected) +
             " bytes, got " + std::to_string(e.read);
    }
    std::string operator()(const NoApks&) const { return "split APK installation requires at least one APK"; }
    std::string operator()(const TooManyApks& e) const {
      return "too many APKs for one install session: limit " + std::to_string(e.limit) + ", got " +
             std::to_string(e.count);
    }
    std::string operator()(const AggregateSizeTooLarge&) const {
      return "aggregate APK size exceeds the Android package installer limit";
    }
    std::string operator()(const ShellV2Required&) const {
      return "split APK installation requires the device shell_v2 feature";
    }
    std::string operator()(const OutputTooLarge& e) const {
      return "package command output exceeded " + std::to_string(e.limit) + " bytes";
    }
    std::string operator()(const InvalidResponse& e) const { return "invalid package-manager response: " + e.detail; }
    std::string operator()(const CommandFailed& e) const { return "Android package operation failed: " + e.detail; }
    std::string operator()(const ApkPathMissing& e) const {
      return "Android did not report an APK path for " + e.package;
    }
    std::string operator()(const Canceled&) const { return "APK installation was canceled"; }
    std::string operator()(const AbandonFailed& e) const {
      return "split APK install failed and session " + std::to_string(e.session) +
             " could not be abandoned: install=" + (e.install ? e.install->message() : std::string()) +
             "; abandon=" + (e.abandon ? e.abandon->message() : std::string());
    }
  };
  return std::visit(Visit{}, value);
}

}  // namespace keldaron::package::error
