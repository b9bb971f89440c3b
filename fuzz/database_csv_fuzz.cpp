// The desktop's CSV files for a table import: whatever reads as rows,
// written back as COPY data under its header, reads again as the same
// header and rows, and nothing reads past the size limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tarno/core/database/rows.hpp"

namespace database = tarno::core::database;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const std::vector<std::string> columns = {"id", "name", "score", "a,b", "q\"q"};
  auto parsed = database::desktop_database::parse_csv(input, columns);
  if (!parsed) {
    const auto& code = parsed.error().code;
    if (code != "database.csv_size" && code != "database.csv_malformed" && code != "database.csv_headers" &&
        code != "database.csv_empty")
      std::abort();
    return 0;
  }
  const auto& [names, rows] = *parsed;
  if (names.empty() || rows.empty() || rows.size() > 5000) std::abort();
  for (const auto& row : rows)
    if (row.size() != names.size()) std::abort();
  // The header as the same grammar writes it, then the rows as COPY data.
  std::vector<std::vector<tarno::protocol::database::Cell>> header(1);
  for (const auto& name : names) header[0].emplace_back(name);
  std::string again = database::row_import::quoted_csv(header) + database::row_import::quoted_csv(rows);
  if (again.size() > 1'048'576) return 0;
  auto reread = database::desktop_database::parse_csv(again, columns);
  if (!reread || reread->first != names || reread->second != rows) std::abort();
  return 0;
}
