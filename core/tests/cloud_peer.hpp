#pragma once
// Running the independent peers of the cloud sync tests (Python 3 with
// python3-cryptography, the argon2 tool) and hex helpers.
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarno/testing/temp_dir.hpp"

namespace tarno::cloud_test {

inline std::string hex(const auto& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    const auto v = static_cast<unsigned char>(b);
    out += digits[v >> 4];
    out += digits[v & 15];
  }
  return out;
}

inline std::vector<std::uint8_t> unhex(std::string_view text) {
  std::vector<std::uint8_t> out;
  auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(std::uint8_t(value(text[i]) * 16 + value(text[i + 1])));
  return out;
}

// The standard output of `command` with `input` on its standard input;
// none when it fails.
inline std::optional<std::string> run(const testing::TempDir& dir, const std::string& command,
                                      std::string_view input = "") {
  const auto in = dir / "stdin";
  std::ofstream(in, std::ios::binary) << input;
  FILE* pipe = ::popen((command + " < '" + in.string() + "' 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Runs a Python 3 program (with its arguments) that needs the cryptography package.
inline std::optional<std::string> python(const testing::TempDir& dir, std::string_view program,
                                         const std::vector<std::string>& args) {
  const auto script = dir / "peer.py";
  std::ofstream(script) << program;
  std::string command = "python3 '" + script.string() + "'";
  for (const auto& a : args) command += " '" + a + "'";
  return run(dir, command);
}

inline bool have_python_cryptography(const testing::TempDir& dir) {
  return run(dir, "python3 -c 'import cryptography'").has_value();
}

}  // namespace tarno::cloud_test
