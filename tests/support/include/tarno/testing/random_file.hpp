#pragma once
// A file of pseudo-random bytes (the same for the same seed), so that a
// copy that drops, repeats or reorders bytes cannot match it by chance.
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace tarno::testing {

inline void write_random_file(const std::filesystem::path& path, std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace tarno::testing
