#pragma once
// The package name an APK declares, read on this machine without Android
// tools: the archive's AndroidManifest.xml entry (at most 2 MiB) is walked
// as compiled binary XML to the `package` attribute of its first start
// element, which must be <manifest>.
//
// Every failure is a message for the caller to show: the file error of
// open_transfer_file unchanged, or one of the fixed texts below.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tarno/protocol/error.hpp"

namespace tarno::core::android::apk {

inline constexpr std::size_t kMaxManifestBytes = 2 * 1024 * 1024;
inline constexpr std::string_view kManifestEntry = "AndroidManifest.xml";
inline constexpr std::string_view kNotAnArchive = "Could not open the APK archive.";
inline constexpr std::string_view kNoManifest = "The APK has no Android manifest.";
inline constexpr std::string_view kManifestTooLarge = "The APK manifest is too large.";
inline constexpr std::string_view kNoPackage = "Could not read the package name from the APK manifest.";

// Blocking: callers run it on the blocking pool.
std::expected<std::string, protocol::Error> package_name(std::string_view path);
// The same on the bytes of an archive held in memory.
std::expected<std::string, protocol::Error> archive_package_name(std::span<const std::uint8_t> archive);
// The walk of a compiled manifest; kNoPackage when it finds no answer.
std::expected<std::string, protocol::Error> manifest_package(std::span<const std::uint8_t> xml);
// Entry `index` of a string pool chunk whose header is `header_size` bytes
// long; none when it cannot be read.
std::optional<std::string> pool_string(std::span<const std::uint8_t> pool, std::size_t header_size,
                                       std::uint32_t index);

}  // namespace tarno::core::android::apk
