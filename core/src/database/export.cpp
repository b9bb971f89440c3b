/*
 * Turns one query result into a CSV, JSON or XLSX file that appears at its target only once it is
 * complete. create() journals a staging name and opens that file beside the target. columns() and
 * then row() queue output in memory and charge its size against a cap, drain() moves the queue to
 * the file or workbook, and commit() finishes, syncs and renames the file. Destroying an Export
 * deletes its journal entry and any unpublished staging file; sweep_exports() does the same for
 * entries left behind by a crash. Nothing here locks, so callers must serialise calls on one
 * Export.
 */
#include "tarno/core/database/export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <system_error>

#include <xlsxwriter.h>

#include "tarno/core/database/output_file.hpp"
#include "tarno/core/database/spool.hpp"
#include "tarno/core/files/durable.hpp"
#include "tarno/platform/random.hpp"

namespace tarno::core::database {
namespace fs = std::filesystem;
using protocol::RpcError;

namespace {

constexpr std::uint32_t kSheetRows = 1'048'575;  // data rows under each sheet's header
constexpr std::size_t kXlsxText = 32'767;        // UTF-16 units in one cell

std::unexpected<RpcError> file_error() {
  return std::unexpected(RpcError("database_export_file", "Could not write the query export file."));
}
std::unexpected<RpcError> limit_error() {
  return std::unexpected(RpcError("database_export_limit", "The export exceeded 512 MiB."));
}
std::unexpected<RpcError> xlsx_limit_error() {
  return std::unexpected(
      RpcError("database_export_xlsx_limit",
               "Excel cannot hold a cell longer than 32,767 characters. Use CSV or JSON for this result."));
}

// Excel's cell limit counts UTF-16 units, not UTF-8 bytes, so continuation bytes add nothing. A
// two-byte letter gives 1 and a four-byte character gives 2.
std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xc0) != 0x80) ++units;
    if (c >= 0xf0) ++units;  // a four-byte sequence is a surrogate pair
  }
  return units;
}

}  // namespace

// Owns everything create() acquires, so a return at any step cleans up through the destructor. The
// text formats set file, while XLSX sets workbook, sheet and blank; the two sets are not used
// together.
struct Export::State {
  fs::path target;
  fs::path staging;
  fs::path entry;  // the journal's record of the staging file
  ExportFormat format = ExportFormat::plain;
  std::optional<OutputFile> file;  // the CSV and JSON forms
  lxw_workbook* workbook = nullptr;
  lxw_worksheet* sheet = nullptr;
  lxw_format* blank = nullptr;
  std::vector<std::string> columns;
  // Text that drain() has not written yet. Its growth during a call is what that call charges
  // through take().
  std::string pending;
  std::vector<Cells> pending_rows;  // XLSX rows not yet given to the workbook
  // Cell bytes plus 16 per queued XLSX row, so that rows made only of nulls still show up as
  // backlog.
  std::uint64_t pending_size = 0;
  std::uint64_t total = 0;  // bytes taken, against the cap
  std::uint64_t limit = kExportLimit;
  // Text rows are counted when row() queues them, XLSX rows when drain() puts them in the
  // workbook.
  std::uint64_t count = 0;
  bool header = false;
  bool published = false;

  // The file is closed before its name is removed, and the journal entry goes last: if the process
  // dies in between, the entry still names the staging file for sweep_exports().
  ~State() {
    if (workbook) lxw_workbook_free(workbook);
    file.reset();
    std::error_code ignored;
    if (!published) fs::remove(staging, ignored);
    fs::remove(entry, ignored);
  }

  // A refused size is not added, so total never passes limit. With a limit of 100 and 90 taken, 10
  // more fit and 11 are refused.
  std::expected<void, RpcError> take(std::uint64_t size) {
    if (total + size > limit) return limit_error();
    total += size;
    return {};
  }

  // libxlsxwriter ignores a blank cell that has no format, so an empty text is written with the
  // blank format to make the cell exist. Null cells do not come here; xlsx_row() skips them.
  std::expected<void, RpcError> xlsx_cell(lxw_row_t row, lxw_col_t col, const std::string& text) {
    const lxw_error error = text.empty() ? worksheet_write_blank(sheet, row, col, blank)
                                         : worksheet_write_string(sheet, row, col, text.c_str(), nullptr);
    if (error == LXW_NO_ERROR) return {};
    if (error == LXW_ERROR_MAX_STRING_LENGTH_EXCEEDED || error == LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE)
      return xlsx_limit_error();
    return file_error();
  }

  // Repeated on each new sheet from the saved names, which is why columns() stores them before
  // calling this.
  std::expected<void, RpcError> xlsx_header() {
    if (columns.empty()) return xlsx_cell(0, 0, "");
    for (std::size_t i = 0; i < columns.size(); ++i)
      if (auto written = xlsx_cell(0, static_cast<lxw_col_t>(i), columns[i]); !written) return written;
    return {};
  }

  std::expected<void, RpcError> xlsx_row(const Cells& cells) {
    // A full sheet is followed by a new one just before the next row needs it. At count 1,048,575
    // the division gives 1, so the name is Sheet2; a result that ends exactly there gets no empty
    // second sheet.
    if (count > 0 && count % kSheetRows == 0) {
      const std::string name = "Sheet" + std::to_string(count / kSheetRows + 1);
      sheet = workbook_add_worksheet(workbook, name.c_str());
      if (!sheet) return file_error();
      if (auto written = xlsx_header(); !written) return written;
    }
    // Row 0 holds the header, so data runs from 1 to 1,048,575, the last zero-based row Excel has.
    // Count 1,048,575 wraps back to row 1 of the new sheet.
    const auto row = static_cast<lxw_row_t>(1 + count % kSheetRows);
    bool any = false;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (!cells[i]) continue;
      any = true;
      if (auto written = xlsx_cell(row, static_cast<lxw_col_t>(i), *cells[i]); !written) return written;
    }
    // A row of nulls would leave no trace in the sheet, so one blank cell in the first column
    // marks it.
    if (!any)
      if (auto written = xlsx_cell(row, 0, ""); !written) return written;
    ++count;
    return {};
  }
};

std::expected<ExportFormat, RpcError> parse_export_format(std::string_view text) {
  if (text == "csv") return ExportFormat::csv;
  if (text == "xlsx") return ExportFormat::xlsx;
  if (text == "json") return ExportFormat::json;
  return std::unexpected(RpcError("invalid_input", "Unknown query export format."));
}

// Null and empty stay distinguishable: null adds nothing between the commas, while an empty text
// adds a pair of quotes.
void append_csv_field(std::string& out, const Cell& cell) {
  if (!cell) return;
  out.push_back('"');
  std::size_t from = 0;
  // Each pass copies up to and including a quote, then adds a second one. For a"b it copies a" and
  // adds ", and the append after the loop supplies b.
  for (std::size_t quote; (quote = cell->find('"', from)) != std::string::npos; from = quote + 1) {
    out.append(*cell, from, quote + 1 - from);
    out.push_back('"');
  }
  out.append(*cell, from);
  out.push_back('"');
}

Export::Export(std::unique_ptr<State> state) : state_(std::move(state)) {}
Export::~Export() = default;

const fs::path& Export::staging() const { return state_->staging; }

// The order matters: name chosen, entry written, file created. Staging sits in the target's own
// folder so that the final rename stays within one directory. A target without a parent folder or
// file name is refused before anything is touched.
std::expected<std::unique_ptr<Export>, RpcError> Export::create(const fs::path& target, ExportFormat format,
                                                                const fs::path& journal, std::uint64_t limit) {
  const fs::path parent = target.parent_path();
  if (parent.empty() || !target.has_filename()) return file_error();
  auto state = std::make_unique<State>();
  state->target = target;
  state->format = format;
  state->limit = limit;
  const std::string id = platform::uuid_v4_string();
  state->staging = parent / (".tarno-sql-" + id);
  // Recorded before the file exists, so a crash never leaves one unnamed.
  std::error_code ec;
  fs::create_directories(journal, ec);
  // The journal and the results folder above it are the daemon's alone, as
  // every directory it makes, also when an earlier run made them wider.
  for (const fs::path& dir : {journal.parent_path(), journal})
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  state->entry = journal / id;
  {
    std::ofstream out(state->entry, std::ios::binary | std::ios::trunc);
    // No newline follows, because sweep_exports() takes the entry's whole content as the path.
    out << state->staging.string();
    if (!out) return file_error();
  }
  auto file = OutputFile::create(state->staging);
  if (!file) {
    state->staging.clear();  // not ours to remove
    return file_error();
  }
  if (format == ExportFormat::xlsx) {
    // Dropping the OutputFile closes its descriptor but leaves the empty file on disk, so the name
    // stays claimed.
    file = std::unexpected(std::error_code());  // the workbook writes the file by its name at save
    lxw_workbook_options options{};
    // In this mode libxlsxwriter keeps only the current row in memory, so rows must be written in
    // ascending order. xlsx_row() does that, and nothing may go back to an earlier row.
    options.constant_memory = LXW_TRUE;
    options.use_zip64 = LXW_TRUE;
    state->workbook = workbook_new_opt(state->staging.c_str(), &options);
    if (!state->workbook) return file_error();
    state->sheet = workbook_add_worksheet(state->workbook, "Sheet1");
    state->blank = workbook_add_format(state->workbook);
    if (!state->sheet || !state->blank) return file_error();
  } else {
    state->file.emplace(std::move(*file));
  }
  return std::unique_ptr<Export>(new Export(std::move(state)));
}

// Call once before the first row. Returns the running byte total, as row() does; for the text
// formats that is encoded output, for XLSX just the raw bytes of names and cells.
std::expected<std::uint64_t, RpcError> Export::columns(const std::vector<std::string>& names) {
  auto& s = *state_;
  s.columns = names;
  const std::size_t before = s.pending.size();
  switch (s.format) {
    case ExportFormat::plain:
    case ExportFormat::csv:
      if (names.empty() && s.format == ExportFormat::plain) break;
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) s.pending.push_back(',');
        append_csv_field(s.pending, names[i]);
      }
      s.pending.append(s.format == ExportFormat::plain ? "\n" : "\r\n");
      break;
    case ExportFormat::json: {
      s.pending.append("{\"columns\":[");
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) s.pending.push_back(',');
        append_json_string(s.pending, names[i]);
      }
      // The rows array stays open here; row() fills it and commit() closes it.
      s.pending.append("],\"rows\":[");
      break;
    }
    case ExportFormat::xlsx: {
      std::uint64_t size = 0;
      // All names are measured before any is charged or written.
      for (const auto& name : names) {
        if (utf16_length(name) > kXlsxText) return xlsx_limit_error();
        size += name.size();
      }
      if (auto taken = s.take(size); !taken) return std::unexpected(std::move(taken.error()));
      if (auto written = s.xlsx_header(); !written) return std::unexpected(std::move(written.error()));
      s.header = true;
      return s.total;
    }
  }
  if (auto taken = s.take(s.pending.size() - before); !taken) return std::unexpected(std::move(taken.error()));
  s.header = true;
  return s.total;
}

// Only queues the row; drain() must follow for it to reach the file. A row over the cap is refused
// and leaves nothing in the queue.
std::expected<std::uint64_t, RpcError> Export::row(const Cells& cells) {
  auto& s = *state_;
  if (s.format == ExportFormat::xlsx) {
    std::uint64_t size = 0;
    for (const auto& cell : cells) {
      if (!cell) continue;
      // Checked here, before the cell reaches the workbook.
      if (utf16_length(*cell) > kXlsxText) return xlsx_limit_error();
      size += cell->size();
    }
    if (auto taken = s.take(size); !taken) return std::unexpected(std::move(taken.error()));
    s.pending_rows.push_back(cells);
    s.pending_size += size + 16;
    return s.total;
  }
  const std::size_t before = s.pending.size();
  if (s.format == ExportFormat::json) {
    // The separator goes before a row, not after it, so the last row needs no correction when
    // commit() closes the array.
    s.pending.append(s.count == 0 ? "\n" : ",\n");
    append_json_row(s.pending, cells);
  } else {
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i) s.pending.push_back(',');
      append_csv_field(s.pending, cells[i]);
    }
    s.pending.append(s.format == ExportFormat::plain ? "\n" : "\r\n");
  }
  if (auto taken = s.take(s.pending.size() - before); !taken) {
    // Removes the refused row's text, so that a later drain() cannot write it.
    s.pending.resize(before);
    return std::unexpected(std::move(taken.error()));
  }
  ++s.count;
  return s.total;
}

std::uint64_t Export::pending() const { return state_->pending.size() + state_->pending_size; }

// Success empties the queue and brings pending() back to 0. XLSX rows are checked for sheet
// rollover here, not when they were queued.
std::expected<void, RpcError> Export::drain() {
  auto& s = *state_;
  if (s.format == ExportFormat::xlsx) {
    for (const auto& cells : s.pending_rows)
      if (auto written = s.xlsx_row(cells); !written) return written;
    s.pending_rows.clear();
    s.pending_size = 0;
    return {};
  }
  if (!s.pending.empty() && !s.file->write(s.pending)) return file_error();
  s.pending.clear();
  return {};
}

// Returns the file's size, or nullopt when cancelled before publication, in which case the
// destructor removes the staging file. Data is synced before the rename, so the target name cannot
// reach disk ahead of its content.
std::expected<std::optional<std::uint64_t>, RpcError> Export::commit(const kernel::CancellationToken& token) {
  auto& s = *state_;
  if (token.is_cancelled()) return std::nullopt;
  if (s.format == ExportFormat::json) {
    // These are four bytes, the 4 charged below. A result without rows still becomes a valid empty
    // array.
    s.pending.append("\n]}\n");
    if (auto taken = s.take(4); !taken) return std::unexpected(std::move(taken.error()));
  }
  if (auto drained = drain(); !drained) return std::unexpected(std::move(drained.error()));
  std::uint64_t size = 0;
  if (s.format == ExportFormat::xlsx) {
    const lxw_error error = workbook_close(s.workbook);
    // workbook_close() frees the workbook even when it fails, so the pointer is cleared before any
    // return; otherwise the destructor would free it twice.
    s.workbook = nullptr;
    if (error == LXW_ERROR_MAX_STRING_LENGTH_EXCEEDED || error == LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE)
      return xlsx_limit_error();
    if (error != LXW_NO_ERROR) return file_error();
    // The workbook wrote through its own handle, already closed, so the file is opened again to
    // learn its size and sync it.
    const int fd = ::open(s.staging.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return file_error();
    struct stat st {};
    const bool synced = ::fstat(fd, &st) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    if (!synced) return file_error();
    size = static_cast<std::uint64_t>(st.st_size);
    // Checked again because the earlier charges covered cell text, not the markup and zip
    // structure around it.
    if (size > s.limit) return limit_error();
  } else {
    if (!s.file->sync()) return file_error();
    size = s.file->total();
    s.file.reset();
  }
  // Last point at which cancelling has an effect; after the rename the export counts as published.
  if (token.is_cancelled()) return std::nullopt;
  if (!files::rename_new(s.staging, s.target)) return file_error();
  s.published = true;
  // The file is already in place if this fails, so the error reports an unknown outcome instead of
  // a failed export.
  if (!files::sync_parent(s.target))
    return std::unexpected(
        RpcError("result_unknown", "The export was published but directory sync failed; verify the destination."));
  return size;
}

// Must not run while an Export is using this journal, since it would delete that export's staging
// file.
void sweep_exports(const fs::path& journal) {
  std::error_code ec;
  // A journal folder that does not exist sets ec, and the loop does not run.
  for (fs::directory_iterator it(journal, ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream in(it->path(), std::ios::binary);
    std::string staging((std::istreambuf_iterator<char>(in)), {});
    in.close();
    std::error_code ignored;
    // Only ever a staging name of ours; a link is removed, never followed.
    if (fs::path(staging).filename().string().starts_with(".tarno-sql-")) fs::remove(staging, ignored);
    fs::remove(it->path(), ignored);
  }
}

}  // namespace tarno::core::database
