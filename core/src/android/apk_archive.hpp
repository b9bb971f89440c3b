#pragma once
// The archive half of the APK reader, for the file half and the fuzzer.
#include <zip.h>

#include <expected>
#include <string>

#include "tarno/protocol/error.hpp"

namespace tarno::core::android::apk {

// Takes the source: the archive closes it, or it is freed here.
std::expected<std::string, protocol::Error> open_source(zip_source_t* source);

}  // namespace tarno::core::android::apk
