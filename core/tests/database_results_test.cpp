// Query results, spool files, exports, engine values and the read-only
// check, each against its fixed texts: spool offsets, the CSV and JSON
// bytes, the cut of long cells, page budgets, hex and literal forms.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "tarno/core/database/editor.hpp"
#include "tarno/core/database/export.hpp"
#include "tarno/core/database/query.hpp"
#include "tarno/core/database/spool.hpp"
#include "tarno/core/database/values.hpp"
#include "tarno/kernel/semaphore.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace tarno::core::database {
namespace {

namespace fs = std::filesystem;
using protocol::database::DatabaseEngine;

// A file that cannot be opened also gives an empty string, so comparing with "" does not prove
// that the file exists.
std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Each value becomes eight bytes, lowest first, whatever the byte order of the machine: 9 is the
// byte 09 followed by seven zero bytes.
std::string u64s(std::initializer_list<std::uint64_t> values) {
  std::string out;
  for (auto v : values)
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

// The pool is static, so it outlives the permits the queries of a test hold. The result of
// `try_acquire` is used unchecked, which holds while fewer than 1,000 permits are out at once.
kernel::Permit permit() {
  static kernel::Semaphore pool(1000);
  return *pool.try_acquire();
}

class DatabaseResults : public ::testing::Test {
 protected:
  // Lies inside `dir`, so it is removed with it, but is a directory of its own: the tests can ask
  // whether it is empty while exported files stay next to it.
  fs::path journal() const { return dir / "journal"; }
  // Exports `rows` under `columns` in `format`; the published bytes.
  std::string exported(std::optional<ExportFormat> format, const std::vector<std::string>& columns,
                       const std::vector<Cells>& rows, const std::string& name = "out") {
    // `name` must not exist yet in `dir`, since an export does not replace a file. Callers that
    // export more than once in a test pass a new name each time.
    auto query = Query::export_to(kernel::CancellationToken(), permit(), dir / name, format, journal());
    EXPECT_TRUE(query);
    // ASSERT macros cannot be used in a function that returns a value, so the failed EXPECT is
    // followed by a plain return before `query` is dereferenced.
    if (!query) return {};
    EXPECT_TRUE((*query)->columns(columns));
    for (const auto& row : rows) EXPECT_TRUE((*query)->row(row));
    (*query)->finish(std::nullopt);
    const auto page = (*query)->poll(0);
    EXPECT_EQ(page["status"], "done") << page.dump();
    return bytes_of(dir / name);
  }
  tarno::testing::TempDir dir;
};

TEST_F(DatabaseResults, SpoolFilesHoldCompactRowsAndLittleEndianEndOffsets) {
  auto query = Query::stored(kernel::CancellationToken(), permit(), dir.path());
  ASSERT_TRUE(query);
  ASSERT_TRUE((*query)->columns({"n", "s"}));
  EXPECT_TRUE((*query)->row({"1", "a"}));
  EXPECT_TRUE((*query)->row({"2", std::nullopt}));
  EXPECT_TRUE((*query)->row({"10", "b"}));
  // Nothing is promised before a poll publishes.
  EXPECT_EQ(bytes_of(dir / "offsets").size(), 0u);
  // A stored query reports how many rows there are but puts none in the page; readers take them
  // from the two files. This poll is also what brings the files up to date.
  const auto page = (*query)->poll(0);
  EXPECT_EQ(page["total"], 3);
  EXPECT_EQ(page["rows"], nlohmann::json::array());
  EXPECT_EQ(bytes_of(dir / "rows"), R"(["1","a"]["2",null]["10","b"])");
  // One offset more than there are rows, starting at 0. The rows take 9, 10 and 10 bytes with
  // nothing between them, so they end at 9, 19 and 29, and row i lies between offsets i and i + 1.
  EXPECT_EQ(bytes_of(dir / "offsets"), u64s({0, 9, 19, 29}));
  (*query)->finish(std::nullopt);
  EXPECT_EQ((*query)->poll(0)["status"], "done");
}

TEST_F(DatabaseResults, SpoolCreationRefusesExistingFilesAndLeavesNoHalfPair) {
  {
    // The directory `none` was never made: the spool reports an error and does not create it.
    auto empty = Query::stored(kernel::CancellationToken(), permit(), dir / "none");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().code, "database_result_spool_write");
  }
  const fs::path with_rows = dir / "with_rows";
  fs::create_directories(with_rows);
  std::ofstream(with_rows / "rows") << "theirs";
  auto refused = Query::stored(kernel::CancellationToken(), permit(), with_rows);
  ASSERT_FALSE(refused);
  // The file that was there keeps its contents, and no `offsets` file is left beside rows that
  // belong to someone else.
  EXPECT_EQ(bytes_of(with_rows / "rows"), "theirs");
  EXPECT_FALSE(fs::exists(with_rows / "offsets"));
  // `offsets` cannot be made: the `rows` just created goes again.
  const fs::path with_offsets = dir / "with_offsets";
  fs::create_directories(with_offsets);
  std::ofstream(with_offsets / "offsets") << "theirs";
  ASSERT_FALSE(Query::stored(kernel::CancellationToken(), permit(), with_offsets));
  EXPECT_FALSE(fs::exists(with_offsets / "rows"));
  // A run without rows leaves one zero offset.
  auto query = Query::stored(kernel::CancellationToken(), permit(), dir.path());
  ASSERT_TRUE(query);
  (*query)->finish(std::nullopt);
  // There was no poll in this run, so `finish` alone must write out what is still pending, here
  // the single zero.
  EXPECT_EQ(bytes_of(dir / "rows"), "");
  EXPECT_EQ(bytes_of(dir / "offsets"), u64s({0}));
}

TEST_F(DatabaseResults, ExportFormsWriteTheirExactBytes) {
  // One value with a quote, one NULL and one empty string. The CSV forms keep the last two apart:
  // NULL is nothing between the separators, an empty string is a pair of quotes.
  const std::vector<Cells> rows = {{"1", "a\"b"}, {"2", std::nullopt}, {"3", ""}};
  // The export without a format ends its lines with LF and the CSV result export with CRLF. JSON
  // puts each row on its own line, with the comma after every row but the last.
  const struct {
    std::optional<ExportFormat> format;
    std::string bytes;
  } cases[] = {
      {std::nullopt, "\"id\",\"name\"\n\"1\",\"a\"\"b\"\n\"2\",\n\"3\",\"\"\n"},
      {ExportFormat::csv, "\"id\",\"name\"\r\n\"1\",\"a\"\"b\"\r\n\"2\",\r\n\"3\",\"\"\r\n"},
      {ExportFormat::json,
       "{\"columns\":[\"id\",\"name\"],\"rows\":[\n[\"1\",\"a\\\"b\"],\n[\"2\",null],\n[\"3\",\"\"]\n]}\n"},
  };
  int n = 0;
  for (const auto& c : cases) EXPECT_EQ(exported(c.format, {"id", "name"}, rows, "out" + std::to_string(n++)), c.bytes);
  // Without rows the JSON must still be closed properly: the line break after the opening bracket
  // stays, and no comma is written.
  EXPECT_EQ(exported(ExportFormat::json, {"id"}, {}, "empty.json"), "{\"columns\":[\"id\"],\"rows\":[\n]}\n");
  EXPECT_EQ(exported(std::nullopt, {"id"}, {{"1"}}, "one.csv"), "\"id\"\n\"1\"\n");
  // `append_csv_field` writes no separator, so the caller places the commas. A NULL in the middle
  // leaves two commas side by side.
  Cells between = {"a", std::nullopt, "b"};
  std::string line;
  for (std::size_t i = 0; i < between.size(); ++i) {
    if (i) line.push_back(',');
    append_csv_field(line, between[i]);
  }
  EXPECT_EQ(line, "\"a\",,\"b\"");
  std::string control;
  append_json_string(control, std::string("\b\f\n\r\t\x01\x1f/\xc3\xa9", 10));
  EXPECT_EQ(control, "\"\\b\\f\\n\\r\\t\\u0001\\u001f/\xc3\xa9\"");
  // Nothing of the staging files or their journal stays.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tarno-sql-")) << entry.path();
  // The journal's records have to go when an export ends well, or a later sweep would still find
  // entries for finished exports.
  EXPECT_TRUE(fs::is_empty(journal()));
}

TEST_F(DatabaseResults, ExportFailuresLeaveTheTargetAloneAndNoStagingFile) {
  std::ofstream(dir / "taken.csv") << "mine";
  // Creating the query and sending columns succeed although the target exists. The refusal comes
  // only with `finish`, when the staging file would take the target's name.
  auto query = Query::export_to(kernel::CancellationToken(), permit(), dir / "taken.csv", std::nullopt, journal());
  ASSERT_TRUE(query);
  ASSERT_TRUE((*query)->columns({"id"}));
  (*query)->finish(std::nullopt);
  auto page = (*query)->poll(0);
  EXPECT_EQ(page["status"], "error");
  EXPECT_EQ(page["error"]["code"], "database_export_file");
  EXPECT_EQ(bytes_of(dir / "taken.csv"), "mine");

  // Too long for an Excel cell, counted in UTF-16 units: 32,768 ASCII
  // letters, or 16,384 emoji of two units each.
  const std::string emoji = "\xf0\x9f\x98\x80";
  // Each emoji is four bytes in UTF-8 and two units in UTF-16, so the full string is 65,536 bytes
  // but 32,768 units. Counting bytes or characters instead of units would give a different answer
  // here.
  std::string emojis;
  for (int i = 0; i < 16'384; ++i) emojis += emoji;
  // The limit is 32,767 units. Taking the last four bytes off the emoji string removes one emoji
  // and leaves 32,766 units, which fit; an odd count cannot be reached with pairs.
  const struct {
    std::string cell;
    bool fits;
  } cells[] = {{std::string(32'767, 'a'), true},
               {std::string(32'768, 'a'), false},
               {emojis.substr(0, emojis.size() - 4), true},
               {emojis, false}};
  int n = 0;
  for (const auto& c : cells) {
    const std::string name = "x" + std::to_string(n++) + ".xlsx";
    auto xlsx = Query::export_to(kernel::CancellationToken(), permit(), dir / name, ExportFormat::xlsx, journal());
    ASSERT_TRUE(xlsx);
    ASSERT_TRUE((*xlsx)->columns({"v"}));
    // The long cell is refused when its row is added, and the whole export then ends in an error.
    // The cell is not cut, as it would be in a result held in memory.
    EXPECT_EQ((*xlsx)->row({c.cell}), c.fits);
    (*xlsx)->finish(std::nullopt);
    page = (*xlsx)->poll(0);
    EXPECT_EQ(page["status"], c.fits ? "done" : "error") << name;
    if (!c.fits) {
      EXPECT_EQ(page["error"]["code"], "database_export_xlsx_limit");
    }
    EXPECT_EQ(fs::exists(dir / name), c.fits);
  }

  // A cancelled run publishes nothing; a result export of a statement
  // without columns fails, while the plain CSV export gives an empty file.
  kernel::CancellationToken token;
  // The token is cancelled after the columns went in and before `finish`. Finishing without an
  // error must not turn the cancelled run into a published file.
  auto cancelled = Query::export_to(token, permit(), dir / "cancelled.csv", ExportFormat::csv, journal());
  ASSERT_TRUE(cancelled);
  ASSERT_TRUE((*cancelled)->columns({"id"}));
  token.cancel();
  (*cancelled)->finish(std::nullopt);
  EXPECT_EQ((*cancelled)->poll(0)["status"], "cancelled");
  EXPECT_FALSE(fs::exists(dir / "cancelled.csv"));
  auto columnless =
      Query::export_to(kernel::CancellationToken(), permit(), dir / "none.json", ExportFormat::json, journal());
  ASSERT_TRUE(columnless);
  EXPECT_EQ((*columnless)->columns({}).error().code, "database_export_result");
  (*columnless)->finish(std::nullopt);
  // `finish` was called without an error, yet the page shows the one from `columns`: a failure met
  // on the way is kept to the end.
  EXPECT_EQ((*columnless)->poll(0)["error"]["code"], "database_export_result");
  EXPECT_FALSE(fs::exists(dir / "none.json"));
  // `exported` itself checks that the status is "done", so the empty string here stands for a
  // successful export with no bytes.
  EXPECT_EQ(exported(std::nullopt, {}, {}, "none.csv"), "");

  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tarno-sql-")) << entry.path();
}

TEST_F(DatabaseResults, EveryExportFormIsCappedAndLeavesNothingWhenItIsReached) {
  for (const auto format : {ExportFormat::plain, ExportFormat::csv, ExportFormat::json, ExportFormat::xlsx}) {
    const fs::path target = dir / ("capped" + std::to_string(static_cast<int>(format)));
    // Uses the writer below `Query` directly, because it takes the byte cap as an argument. With
    // 4,096 bytes the cap is reached after a few rows and not after hundreds of megabytes.
    auto writer = Export::create(target, format, journal(), 4096);
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->columns({"v"}));
    std::optional<protocol::RpcError> refused;
    // At most 1,000 rows of 100 bytes are offered, about 100,000 bytes against a cap of 4,096. The
    // loop ends at the first refusal, and the check after it fails if none came.
    for (int i = 0; i < 1000 && !refused; ++i)
      if (auto taken = (*writer)->row({std::string(100, 'x')}); !taken) refused = taken.error();
    ASSERT_TRUE(refused) << static_cast<int>(format);
    EXPECT_EQ(refused->code, "database_export_limit");
    // The message is a fixed text that does not depend on the cap passed to `create`.
    EXPECT_EQ(refused->message, "The export exceeded 512 MiB.");
    // The path has to be taken before the reset, since the writer that knows it is gone
    // afterwards.
    const fs::path staging = (*writer)->staging();
    EXPECT_TRUE(fs::exists(staging));
    // Dropping the writer is what removes the staging file and its journal record. A refused row
    // alone leaves both in place, as the check before this line shows.
    writer->reset();
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_FALSE(fs::exists(target));
  }
  EXPECT_TRUE(fs::is_empty(journal()));
}

TEST_F(DatabaseResults, XlsxSheetsHoldAMillionRowsUnderACopyOfTheHeader) {
  auto query = Query::export_to(kernel::CancellationToken(), permit(), dir / "big.xlsx", ExportFormat::xlsx, journal());
  ASSERT_TRUE(query);
  // The second column has an empty name and only NULL values. The script finds one text cell in
  // each row of the second sheet, so neither an empty name nor a NULL is written as text.
  ASSERT_TRUE((*query)->columns({"n", ""}));
  // A sheet holds 1,048,576 rows and the header takes the first, which leaves 1,048,575 for data.
  // The last row sent is therefore one too many for the first sheet and lands in row 2 of the
  // second, below the repeated header.
  for (int i = 1; i <= 1'048'576; ++i) {
    ASSERT_TRUE((*query)->row({std::to_string(i), std::nullopt}));
    // Rows gather in the query until they are drained. Nothing else runs beside this loop, so it
    // has to drain whenever the query asks for it.
    if ((*query)->wants_drain()) (*query)->drain();
  }
  (*query)->finish(std::nullopt);
  ASSERT_EQ((*query)->poll(0)["status"], "done");
  // The sheets as a reader of the file sees them: names, row count of the
  // first, and the first two rows of the second.
  const fs::path script = dir / "sheets.py";
  std::ofstream(script) << "import json, re, sys, zipfile\n"
                           "z = zipfile.ZipFile(sys.argv[1])\n"
                           "names = re.findall(r'<sheet name=\"([^\"]+)\"', z.read('xl/workbook.xml').decode())\n"
                           "first = z.read('xl/worksheets/sheet1.xml').decode()\n"
                           "second = z.read('xl/worksheets/sheet2.xml').decode()\n"
                           "rows = re.findall(r'<row r=\"(\\d+)\"[^>]*>(.*?)</row>', second)\n"
                           "cells = [re.findall(r'<t>([^<]*)</t>', row) for _, row in rows]\n"
                           "print(json.dumps([names, first.count('<row '), [r for r, _ in rows], cells]))\n";
  const std::string command = "/usr/bin/python3 " + script.string() + " " + (dir / "big.xlsx").string();
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_TRUE(pipe);
  std::string out(4096, '\0');
  // One `fread` is enough, as it reads on until the buffer is full or the script closes its
  // output, and the script prints a single short line. The string is then cut to what arrived.
  out.resize(std::fread(out.data(), 1, out.size(), pipe));
  // A script that failed, for instance on an unreadable archive, shows here by its exit status,
  // before its output is parsed as JSON.
  ASSERT_EQ(::pclose(pipe), 0) << out;
  // In order: the sheet names, the number of rows in the first sheet, the row numbers of the
  // second and the text cells of those rows. The lone "1048576" is the row that no longer fitted.
  EXPECT_EQ(nlohmann::json::parse(out),
            nlohmann::json::parse(R"([["Sheet1","Sheet2"],1048576,["1","2"],[["n"],["1048576"]]])"));
}

TEST_F(DatabaseResults, StagingFilesLeftByACrashAreSweptAndNothingElse) {
  auto query = Query::export_to(kernel::CancellationToken(), permit(), dir / "big.csv", std::nullopt, journal());
  ASSERT_TRUE(query);
  // The process "dies": the staging file and its record stay as they are.
  fs::path staging;
  // The staging file has a name of its own in the target's directory, recognisable by its prefix.
  // The test looks it up there, since the query does not give the path.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    if (entry.path().filename().string().starts_with(".tarno-sql-")) staging = entry.path();
  ASSERT_FALSE(staging.empty());
  // Has the staging prefix but no record in the journal. The name alone must not be enough to
  // delete a file.
  const fs::path kept = dir / ".tarno-sql-copy";
  fs::copy_file(staging, kept);
  // The opposite case: a journal record that points at a file without a staging name. The record
  // alone must not be enough either.
  std::ofstream(journal() / "stranger") << (dir / "precious.txt").string();
  std::ofstream(dir / "precious.txt") << "keep";
  // Dropping the query cleans up after itself, which a crash would not do. The journal is
  // therefore copied aside first, and after the reset the records and the staging file are put
  // back by hand.
  fs::copy(journal(), dir / "journal-copy");
  query->reset();
  fs::copy(dir / "journal-copy", journal(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  std::ofstream(staging) << "leftover";
  sweep_exports(journal());
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_TRUE(fs::exists(dir / "precious.txt"));  // not a staging name
  EXPECT_TRUE(fs::exists(kept));                  // not in the journal
  // The sweep clears every record, including the stranger's, whose file it left alone.
  EXPECT_TRUE(fs::is_empty(journal()));
}

// A cell is cut at 32,768 bytes and gets a three-byte ellipsis, so 40,000 letters become 32,771
// bytes. The cut never splits a character, and the row itself is kept.
TEST_F(DatabaseResults, MemoryResultsCutLongCellsAndStopAtTheirLimits) {
  auto query = Query::retained(kernel::CancellationToken(), permit());
  ASSERT_TRUE(query->columns({"v"}));
  ASSERT_TRUE(query->row({std::string(40'000, 'a')}));
  // Byte 32,768 inside a two-byte character: cut before it.
  ASSERT_TRUE(query->row({std::string(32'767, 'b') + "\xc3\xa9" + std::string(10, 'c')}));
  auto page = query->poll(0);
  const std::string first = page["rows"][0][0];
  EXPECT_EQ(first.size(), 32'771u);
  EXPECT_EQ(first.substr(32'768), "\xe2\x80\xa6");
  // Each estimates 196,630 bytes: a page holds only one of them.
  EXPECT_EQ(page["rows"].size(), 1u);
  // The é would begin at byte 32,767 and end past the limit, so 32,767 letters and the ellipsis
  // remain: 32,770 bytes, estimated at 6 × 32,770 + 4 = 196,624. Together with the first row's
  // 196,630 that is 393,254, just above the 393,216 bytes of a page, so this row needs a poll of
  // its own.
  const std::string second = query->poll(1)["rows"][0][0];
  EXPECT_EQ(second, std::string(32'767, 'b') + "\xe2\x80\xa6");
  // No row is missing here; a shortened cell is enough to mark the result as truncated.
  EXPECT_TRUE(page["truncated"]);
  // The same cell stays whole under the catalog reader's larger limits.
  auto metadata = Query::with_limits(kernel::CancellationToken(), 24'000, 921'600);
  ASSERT_TRUE(metadata->columns({"v"}));
  ASSERT_TRUE(metadata->row({std::string(40'000, 'a')}));
  EXPECT_EQ(metadata->poll(0)["rows"][0][0].get<std::string>().size(), 40'000u);

  // A row charged above 128 KiB ends the read even as the first row.
  auto wide = Query::retained(kernel::CancellationToken(), permit());
  ASSERT_TRUE(wide->columns({"a", "b", "c", "d", "e"}));
  // Five cells of 30,000 bytes are 150,000 in all, above the 131,072 of 128 KiB, although each
  // cell alone is short enough to stay whole.
  EXPECT_FALSE(wide->row(Cells(5, std::string(30'000, 'x'))));
  wide->finish(std::nullopt);
  page = wide->poll(0);
  EXPECT_EQ(page["total"], 0);
  // Reaching a limit ends the read without an error, so a caller has to look at `truncated` to
  // tell this empty result from a query that found nothing.
  EXPECT_EQ(page["status"], "done");
  EXPECT_TRUE(page["truncated"]);

  // The 5,001st row is refused.
  auto many = Query::retained(kernel::CancellationToken(), permit());
  ASSERT_TRUE(many->columns({"n"}));
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(many->row({std::to_string(i)}));
  EXPECT_FALSE(many->row({"5000"}));
  many->finish(std::nullopt);
  page = many->poll(0);
  EXPECT_EQ(page["total"], 5000);
  EXPECT_TRUE(page["truncated"]);
  // These rows are tiny, so the count of 128 ends the page and not its byte estimate. `offset` is
  // the row to ask for next.
  EXPECT_EQ(page["rows"].size(), 128u);
  EXPECT_EQ(page["offset"], 128);
  page = many->poll(4990);
  EXPECT_EQ(page["rows"].size(), 10u);
  EXPECT_EQ(page["rows"][0][0], "4990");
  // An offset past the end gives an empty page and comes back as the number of rows held, 5,000,
  // not as the 7,000 asked for.
  page = many->poll(7000);
  EXPECT_EQ(page["rows"].size(), 0u);
  EXPECT_EQ(page["offset"], 5000);
}

TEST_F(DatabaseResults, PagesStayWithinTheirEstimateButAlwaysTakeOneRow) {
  auto query = Query::with_limits(kernel::CancellationToken(), 24'000, 4'194'304);
  ASSERT_TRUE(query->columns({"v"}));
  // 6 × 70,000 + 4 is above the 393,216-byte page estimate on its own.
  ASSERT_TRUE(query->row({std::string(70'000, 'a')}));
  ASSERT_TRUE(query->row({std::string(10, 'b')}));
  auto page = query->poll(0);
  // The first row is taken even though its 420,004 bytes are over the estimate. Otherwise the page
  // would be empty, the offset would stay at 0 and a reader would never get past this row.
  EXPECT_EQ(page["rows"].size(), 1u);
  EXPECT_EQ(page["offset"], 1);
  // 30,000 bytes estimate 180,004 each: two fit, the third does not.
  auto rows = Query::with_limits(kernel::CancellationToken(), 24'000, 4'194'304);
  ASSERT_TRUE(rows->columns({"v"}));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rows->row({std::string(30'000, 'c')}));
  // Two rows come to 360,008 bytes, below 393,216; a third would make it 540,012. The next poll
  // starts at row 2 and gets the one left.
  EXPECT_EQ(rows->poll(0)["rows"].size(), 2u);
  EXPECT_EQ(rows->poll(2)["rows"].size(), 1u);
  // Columns beyond 256, or their names beyond 32 KiB, are refused.
  auto columns = Query::retained(kernel::CancellationToken(), permit());
  EXPECT_EQ(columns->columns(std::vector<std::string>(257, "c")).error().code, "database_result_limit");
  EXPECT_EQ(columns->columns({std::string(32'769, 'n')}).error().code, "database_result_limit");
  // The two refusals before this left the query usable: it still accepts columns, here exactly as
  // many as are allowed.
  EXPECT_TRUE(columns->columns(std::vector<std::string>(256, "c")));
}

TEST(DatabaseValues, EngineValuesBecomeTheirTextForms) {
  EXPECT_EQ(binary("O'Brien", true), "0x4f27427269656e");
  // "0x" and two digits a byte: 2 + 2 × 16,384 = 32,770.
  EXPECT_EQ(binary(std::string(16'384, 'x'), false).size(), 32'770u);
  EXPECT_EQ(binary(std::string(16'385, 'x'), false).size(), 32'772u);
  // Without the full form the text stops growing: 20,000 bytes give the same 32,772 characters as
  // 16,385 bytes did, 2 + 2 × 16,385. The full form goes on to 2 + 40,000.
  EXPECT_EQ(binary(std::string(20'000, 'x'), false).size(), 32'772u);
  EXPECT_EQ(binary(std::string(20'000, 'x'), true).size(), 40'002u);
  EXPECT_EQ(shortest_decimal(3.0), "3");
  EXPECT_EQ(shortest_decimal(0.1), "0.1");
  EXPECT_EQ(shortest_decimal(1e20), "100000000000000000000");
  // A float has to be formatted as a float. Widened to a double first, the same value would print
  // as 0.10000000149011612.
  EXPECT_EQ(shortest_decimal(0.1f), "0.1");

  // The table below holds views, so these two strings have to outlive it.
  const std::string tab = "a\tb";
  const std::string invalid = "a\xff";
  // Numbers lose their exponent, so 1.5e-7 becomes 0.00000015. Dates and times are quoted: a time
  // of midnight is dropped, a fraction is filled to six digits (.5 becomes .500000) and hours to
  // three (-01 becomes -001).
  const struct {
    std::optional<std::string_view> value;
    unsigned type;
    // Set on the numbers and dates of this table too, where it changes nothing. On type 253 it
    // means bytes: "abc" is still shown as text, but a tab among the letters turns the whole value
    // into hex.
    bool binary_charset;
    // Asks for a form that loses nothing. Bytes then always become hex, and text that is not valid
    // UTF-8 becomes 0x61ff, where the short form puts a replacement character for the bad byte.
    bool full;
    std::optional<std::string> shown;
  } cases[] = {
      {std::nullopt, 253, false, false, std::nullopt},
      {"42", 3, true, false, "42"},
      {"1.5e-7", 5, true, false, "0.00000015"},
      {"0.1", 4, true, false, "0.1"},
      {"2024-01-05", 10, true, false, "'2024-01-05'"},
      {"2024-01-05 10:20:30.000123", 12, true, false, "'2024-01-05 10:20:30.000123'"},
      {"2024-01-05 00:00:00", 12, true, false, "'2024-01-05'"},
      {"2024-01-05 10:20:30.5", 7, true, false, "'2024-01-05 10:20:30.500000'"},
      {"-01:00:00", 11, true, false, "'-001:00:00'"},
      {"838:59:59.000001", 11, true, true, "'838:59:59.000001'"},
      {"abc", 253, true, false, "abc"},
      {tab, 253, true, false, "0x610962"},
      {"abc", 253, true, true, "0x616263"},
      {"12.50", 246, true, true, "12.50"},
      {invalid, 253, false, false, "a\xef\xbf\xbd"},
      {invalid, 253, false, true, "0x61ff"},
      {"caf\xc3\xa9", 253, false, true, "caf\xc3\xa9"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mysql_value(c.value, c.type, c.binary_charset, c.full), c.shown) << c.value.value_or("NULL");
}

TEST(DatabaseEditor, OnlyOneReadOnlyQueryPasses) {
  using E = DatabaseEngine;
  const struct {
    E engine;
    std::string sql;
    std::string code;  // empty: passes
  } cases[] = {
      {E::postgresql, "SELECT 1;", ""},
      {E::postgresql, "select * from t where name = 'DELETE; x' -- update\n", ""},
      {E::postgresql, "WITH a AS (SELECT 1) SELECT * FROM a UNION SELECT 2", ""},
      {E::postgresql, "(VALUES (1), (2))", ""},
      {E::postgresql, "TABLE t", ""},
      {E::postgresql, "SELECT * FROM t FOR UPDATE", ""},
      {E::postgresql, "SELECT $$;DELETE$$, \"insert\"", ""},
      {E::postgresql, "SELECT 1; SELECT 2", "database_read_only"},
      {E::postgresql, "DELETE FROM t", "database_read_only"},
      {E::postgresql, "WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", "database_read_only"},
      {E::postgresql, "SELECT * INTO t2 FROM t", "database_read_only"},
      {E::postgresql, "EXPLAIN SELECT 1", "database_read_only"},
      {E::postgresql, "SET x = 1", "database_read_only"},
      {E::postgresql, "SELECT 'open", "database_query"},
      {E::postgresql, "", "database_sql"},
      {E::postgresql, "   ", "database_sql"},
      {E::postgresql, std::string("SELECT 1\0", 9), "database_sql"},
      {E::postgresql, "SELECT 1" + std::string(131'065, ' '), "database_sql"},
      {E::postgresql, "SELECT 1 /*! comment */", ""},
      {E::mysql, "SELECT 1 /*! comment */", "database_read_only"},
      {E::mysql, "SELECT 1 /*M!100000 DELETE FROM t */", "database_read_only"},
      {E::mysql, "SELECT `update` FROM t # delete\n", ""},
      {E::mysql, "SELECT 'it\\'s; DROP'", ""},
      {E::mysql, "SHOW TABLES", "database_read_only"},
      {E::sqlite, "PRAGMA table_info(t)", "database_read_only"},
      {E::sqlite, "SELECT [insert] FROM t", ""},
  };
  // The long case is 8 + 131,065 = 131,073 bytes, one more than 128 KiB. Passing this check does
  // not mean the engine will agree: FOR UPDATE passes, and PostgreSQL still refuses it in a
  // read-only transaction.
  for (const auto& c : cases) {
    auto checked = editor::validate_query(c.engine, c.sql);
    // A passing statement is turned into an empty code, so one comparison covers both outcomes.
    EXPECT_EQ(checked ? std::string() : checked.error().code, c.code) << c.sql.substr(0, 80);
  }
}

}  // namespace
}  // namespace tarno::core::database

namespace tarno::core::database {
namespace {

// What agents read of a result: the summary and the bounded pages.
TEST(AgentQueryPages, SummaryAndPreviewBounds) {
  auto query = Query::retained(kernel::CancellationToken(), permit());
  std::vector<std::string> names;
  for (int c = 0; c < 12; ++c) names.push_back("c" + std::to_string(c));
  ASSERT_TRUE(query->columns(names));
  for (int r = 0; r < 30; ++r) {
    Cells cells;
    // The value tells where a cell came from: row 3, column 0 holds "300". The last column is NULL
    // in every row, so a page that takes it shows whether NULL survives.
    for (int c = 0; c < 12; ++c) cells.push_back(c == 11 ? Cell() : Cell(std::to_string(r * 100 + c)));
    ASSERT_TRUE(query->row(std::move(cells)));
  }
  EXPECT_EQ(query->summary()["state"], "running");
  query->finish(std::nullopt);
  auto summary = query->summary();
  // The bytes the result holds in memory.
  EXPECT_GT(summary["bytes"].get<std::uint64_t>(), 30u * 11);
  summary.erase("bytes");
  EXPECT_EQ(summary, nlohmann::json::parse(R"({"state":"done","rows_available":30,"columns":12,)"
                                           R"("truncated":false,"error":null,"read_action":"database.query.rows"})"));

  // `params` is the JSON an agent sends, and `next` the offset it is told to go on from. The query
  // is finished, so null means that nothing more will come.
  struct Case {
    const char* params;
    std::size_t rows;
    std::size_t columns;
    nlohmann::json next;
  };
  // Without parameters a page has ten rows and the first ten columns. A limit is held between 1
  // and 20, so 0 gives one row and 500 gives twenty. A negative offset and a limit that is not a
  // number fall back to the defaults, and a column may be asked for twice.
  const Case cases[] = {
      {R"({})", 10, 10, 10},
      {R"({"limit":0})", 1, 10, 1},
      {R"({"limit":500})", 20, 10, 20},
      {R"({"limit":500,"offset":25})", 5, 10, nullptr},
      {R"({"offset":99})", 0, 10, nullptr},
      {R"({"offset":-4,"limit":"x"})", 10, 10, 10},
      {R"({"columns":[11,0,0]})", 10, 3, 10},
      {R"({"columns":null,"limit":2})", 2, 10, 2},
  };
  for (const auto& c : cases) {
    auto page = query->preview(nlohmann::json::parse(c.params));
    ASSERT_TRUE(page) << c.params << ": " << page.error().message;
    EXPECT_EQ((*page)["rows"].size(), c.rows) << c.params;
    EXPECT_EQ((*page)["columns"].size(), c.columns) << c.params;
    EXPECT_EQ((*page)["next_offset"], c.next) << c.params;
    EXPECT_EQ((*page)["rows_available"], 30) << c.params;
    EXPECT_EQ((*page)["total_columns"], 12) << c.params;
  }
  // Columns come in the order asked for and not in that of the result: 11 before 0.
  // `column_indices` repeats the choice so that cells can be matched to their columns.
  auto chosen = query->preview(nlohmann::json::parse(R"({"columns":[11,0],"offset":3,"limit":1})"));
  ASSERT_TRUE(chosen);
  EXPECT_EQ((*chosen)["columns"], nlohmann::json::parse(R"(["c11","c0"])"));
  EXPECT_EQ((*chosen)["column_indices"], nlohmann::json::parse("[11,0]"));
  EXPECT_EQ((*chosen)["rows"], nlohmann::json::parse(R"([[null,"300"]])"));

  std::string twenty_one = "[";
  for (int i = 0; i < 21; ++i) twenty_one += (i ? ",0" : "0");
  twenty_one += "]";
  // No columns, 21 of them, no list at all and a negative index all get the same message. The 21
  // are all column 0, so it is the length of the list that counts.
  for (const std::string& columns : {std::string("[]"), twenty_one, std::string("3"), std::string("[-1]")}) {
    auto refused = query->preview(nlohmann::json{{"columns", nlohmann::json::parse(columns)}});
    ASSERT_FALSE(refused) << columns;
    EXPECT_EQ(refused.error().code, "invalid_input");
    EXPECT_EQ(refused.error().message, "Select one to twenty result columns.") << columns;
  }
  // There are 12 columns, so 11 is the last index and 12 the first outside. It is a well-formed
  // choice and gets a message of its own.
  auto outside = query->preview(nlohmann::json::parse(R"({"columns":[12]})"));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message, "Column index is outside the result.");

  // Fewer than ten columns: all of them.
  auto narrow = Query::retained(kernel::CancellationToken(), permit());
  ASSERT_TRUE(narrow->columns({"a", "b"}));
  ASSERT_TRUE(narrow->row({Cell("1"), Cell("2")}));
  EXPECT_EQ((*narrow->preview(nlohmann::json::object()))["column_indices"], nlohmann::json::parse("[0,1]"));
}

// An agent's page is small whatever the result holds: 128 bytes of a cell
// or a name, 8 KiB of rows after the first, and a marked cut.
TEST(AgentQueryPages, PagesStayWithinTheirByteBudget) {
  // Below the 32,768 bytes at which a result in memory cuts its cells, so a cut seen in the pages
  // is the page's own.
  const std::string big(32'000, 'x');
  // 60 characters of three bytes, 180 bytes in all. As 128 is no multiple of three, the cut has to
  // fall back to 126 bytes, which is 42 characters.
  const std::string euros = [] {
    std::string out;
    for (int i = 0; i < 60; ++i) out += "\xe2\x82\xac";
    return out;
  }();
  const std::string control(128, '\x01');
  auto query = Query::retained(kernel::CancellationToken(), permit());
  ASSERT_TRUE(query->columns({std::string(300, 'n'), "euros", "control", "short"}));
  for (int r = 0; r < 25; ++r) ASSERT_TRUE(query->row({Cell(big), Cell(euros), Cell(control), Cell("s")}));
  const std::string twenty = [] {
    std::string list = "[";
    for (int i = 0; i < 20; ++i) list += i ? ",0" : "0";
    return list + "]";
  }();
  const std::string twenty_control = [] {
    std::string list = "[";
    for (int i = 0; i < 20; ++i) list += i ? ",2" : "2";
    return list + "]";
  }();
  struct Case {
    std::string params;
    std::size_t rows;
    bool truncated;
  };
  // In the first case a cell is 128 bytes and two quotes. Twenty of them with 19 commas and two
  // brackets make 2,621 bytes a row, so three rows take 7,863 and a fourth would pass 8,192.
  const Case cases[] = {
      // 20 copies of a 32,000-byte column: each row is 20 cells of 128 bytes.
      {R"({"limit":20,"columns":)" + twenty + "}", 3, true},
      // A first row above the budget is still shown, alone; nothing in it
      // was cut.
      {R"({"limit":20,"columns":)" + twenty_control + "}", 1, false},
      // Columns left out count as a cut.
      {R"({"limit":20,"columns":[3]})", 20, true},
      {R"({"limit":20,"columns":[3,1]})", 20, true},
  };
  for (const auto& c : cases) {
    auto page = query->preview(nlohmann::json::parse(c.params));
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ((*page)["rows"].size(), c.rows) << c.params;
    EXPECT_EQ((*page)["truncated"], c.truncated) << c.params;
    std::size_t after_first = 0;
    for (std::size_t i = 1; i < (*page)["rows"].size(); ++i) after_first += (*page)["rows"][i].dump().size();
    // The first row is counted only when others follow it, since a row that is alone on its page
    // may exceed the budget.
    EXPECT_LE(after_first + (c.rows > 1 ? (*page)["rows"][0].dump().size() : 0), 8'192u) << c.params;
    for (const auto& row : (*page)["rows"])
      for (const auto& cell : row) EXPECT_LE(cell.get<std::string>().size(), 128u) << c.params;
    // The query still runs: there may be more rows to come.
    EXPECT_EQ((*page)["next_offset"], c.rows) << c.params;
  }
  auto page = *query->preview(nlohmann::json::parse(R"({"columns":[0,1],"limit":1})"));
  EXPECT_EQ(page["columns"][0], std::string(128, 'n'));
  EXPECT_EQ(page["columns"][1], "euros");
  EXPECT_EQ(page["rows"][0][0], std::string(128, 'x'));
  // Cut before the character that byte 128 falls in.
  EXPECT_EQ(page["rows"][0][1], euros.substr(0, 126));
  // The row behind this page holds more than 32,000 bytes; what an agent receives stays below 1
  // KiB.
  EXPECT_LT(page.dump().size(), 1'024u);

  // While the run goes on, the end of the rows is no end of the result.
  EXPECT_EQ((*query->preview(nlohmann::json::parse(R"({"offset":25,"columns":[3]})")))["next_offset"], 25);
  // Finishing settles that no rows will follow. The same request at offset 25 now gives null where
  // it gave 25 before.
  query->finish(std::nullopt);
  EXPECT_EQ((*query->preview(nlohmann::json::parse(R"({"offset":25,"columns":[3]})")))["next_offset"], nullptr);
  // A page that runs out of rows before its limit, 5 of 20 here, also ends the result once the
  // query is finished.
  EXPECT_EQ((*query->preview(nlohmann::json::parse(R"({"offset":20,"limit":20,"columns":[3]})")))["next_offset"],
            nullptr);

  auto narrow = Query::retained(kernel::CancellationToken(), permit());
  ASSERT_TRUE(narrow->columns({"a", "b"}));
  ASSERT_TRUE(narrow->row({Cell("1"), Cell("2")}));
  EXPECT_EQ((*narrow->preview(nlohmann::json::object()))["truncated"], false);
  // Nothing was shortened here, but column `a` is missing from the page, and that alone sets
  // `truncated`.
  EXPECT_EQ((*narrow->preview(nlohmann::json::parse(R"({"columns":[1]})")))["truncated"], true);
}

TEST_F(DatabaseResults, TheSummaryOfAnyExportPointsAtNoPages) {
  for (const auto format : {std::optional<ExportFormat>(), std::optional<ExportFormat>(ExportFormat::csv)}) {
    auto query = Query::export_to(kernel::CancellationToken(), permit(), dir / (format ? "result.csv" : "plain.csv"),
                                  format, journal());
    ASSERT_TRUE(query) << query.error().message;
    ASSERT_TRUE((*query)->columns({"a"}));
    ASSERT_TRUE((*query)->row({Cell("1")}));
    ASSERT_TRUE((*query)->row({Cell("2")}));
    // Taken while the export is still running. The rows are counted as written, but they went to
    // the file, so none are available to read and no read action is offered.
    const auto summary = (*query)->summary();
    EXPECT_EQ(summary["rows_written"], 2) << summary.dump();
    EXPECT_EQ(summary["read_action"], nullptr) << summary.dump();
    EXPECT_EQ(summary["rows_available"], 0) << summary.dump();
  }
}

TEST_F(DatabaseResults, AgentPagesOfAnExportAreRefused) {
  auto query = Query::export_to(kernel::CancellationToken(), permit(), dir / "agent.csv", std::nullopt, journal());
  ASSERT_TRUE(query) << query.error().message;
  ASSERT_TRUE((*query)->columns({"a"}));
  // Refused because the query is an export, whatever its state: it has columns and no rows yet,
  // and it is still running.
  auto page = (*query)->preview(nlohmann::json::object());
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().code, "database_export");
  EXPECT_EQ(page.error().message, "The query is being written to a CSV file.");
}

}  // namespace
}  // namespace tarno::core::database
