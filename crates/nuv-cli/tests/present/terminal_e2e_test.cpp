// Tables as a terminal shows them: the built program with its standard output on a
// pseudo-terminal 80 and 60 columns wide, on every fixture project's artifacts and on the example
// after stand-in builds. Every drawn line fits the terminal, a table's rule is one line, and
// every cell's text is drawn, in order, inside its own column: each drawn table is read back
// column by column and compared with the same report's plain form.

#include <nuv_cli/present/backend/rich.hpp>

#include <nuv_testing/fixtures.hpp>
#include <nuv_testing/standin_shop.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nuv_testing::lines_of;
using nuv_testing::Outcome;

constexpr std::string_view k_rule_piece = "─";

// The text without its CSI escape sequences (the colours of a terminal drawing).
std::string without_escapes(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '\x1b' && at + 1 < text.size() && text[at + 1] == '[') {
      at += 2;
      while (at < text.size() && !(text[at] >= '@' && text[at] <= '~')) ++at;
      continue;
    }
    out.push_back(text[at]);
  }
  return out;
}

std::string without_spaces(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ' ' && c != '\t') out.push_back(c);
  }
  return out;
}

// The characters of a line with the terminal cell each starts at.
struct Placed {
  std::string_view bytes;
  std::size_t cell = 0;
};

std::vector<Placed> placed(std::string_view line) {
  std::vector<Placed> characters;
  std::size_t cell = 0;
  while (!line.empty()) {
    const auto lead = static_cast<unsigned char>(line.front());
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    length = std::min(length, line.size());
    characters.push_back({line.substr(0, length), cell});
    cell += nuv_cli::present::backend::rich::display_width(line.substr(0, length));
    line.remove_prefix(length);
  }
  return characters;
}

bool is_rule(std::string_view line) {
  if (line.find(k_rule_piece) == std::string_view::npos) return false;
  for (const Placed& character : placed(line)) {
    if (character.bytes != " " && character.bytes != k_rule_piece) return false;
  }
  return true;
}

// A table read back: the text of its header and of each column, white space removed.
struct ReadTable {
  std::vector<std::string> headers;
  std::vector<std::string> columns;
  bool operator==(const ReadTable&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ReadTable& table) {
  for (std::size_t column = 0; column < table.columns.size(); ++column) {
    out << "\n[" << (column < table.headers.size() ? table.headers[column] : "?") << "] " << table.columns[column];
  }
  return out;
}

// The tables of a terminal drawing, found by their rules. A rule's runs of "─" give the columns;
// the lines above it (up to an empty line, less the title line when `titled` says the table has
// one) are the header, the lines below it up to an empty line the rows. A character outside its
// column's run (in the gap between two columns) fails the test.
std::vector<ReadTable> drawn_tables(const std::vector<std::string>& lines, const std::vector<bool>& titled) {
  std::vector<ReadTable> tables;
  for (std::size_t at = 0; at < lines.size(); ++at) {
    if (!is_rule(lines[at])) continue;
    struct Span {
      std::size_t begin = 0;
      std::size_t end = 0;
    };
    std::vector<Span> spans;
    for (const Placed& character : placed(lines[at])) {
      if (character.bytes != k_rule_piece) continue;
      if (spans.empty() || spans.back().end != character.cell) spans.push_back({character.cell, character.cell});
      spans.back().end = character.cell + 1;
    }
    std::optional<std::string> stray;  // the first line with a character outside every column
    const auto read = [&](std::size_t from, std::size_t to) {
      std::vector<std::string> columns(spans.size());
      for (std::size_t row = from; row < to; ++row) {
        for (const Placed& character : placed(lines[row])) {
          if (character.bytes == " ") continue;
          const auto inside = std::find_if(spans.begin(), spans.end(), [&](const Span& span) {
            return character.cell >= span.begin && character.cell < span.end;
          });
          if (inside == spans.end()) {
            if (!stray) stray = lines[row];
            continue;
          }
          columns[static_cast<std::size_t>(inside - spans.begin())] += character.bytes;
        }
      }
      return columns;
    };
    std::size_t header = at;
    while (header > 0 && !lines[header - 1].empty()) --header;
    if (tables.size() < titled.size() && titled[tables.size()]) ++header;
    std::size_t end = at + 1;
    while (end < lines.size() && !lines[end].empty()) ++end;
    EXPECT_FALSE(at + 1 < lines.size() && is_rule(lines[at + 1])) << "a rule over two lines";
    tables.push_back({read(header, at), read(at + 1, end)});
    EXPECT_EQ(stray, std::nullopt) << "a character outside its column";
  }
  return tables;
}

// The tables of a plain drawing: blocks whose lines (after an optional title) hold tabs.
struct PlainTables {
  std::vector<ReadTable> tables;
  std::vector<bool> titled;
};

PlainTables plain_tables(const std::string& plain) {
  PlainTables found;
  const std::vector<std::string> lines = lines_of(plain);
  for (std::size_t at = 0; at < lines.size();) {
    std::size_t end = at;
    while (end < lines.size() && !lines[end].empty()) ++end;
    std::size_t first = at;
    if (end - at >= 2 && lines[at].find('\t') == std::string::npos) ++first;
    if (first < end && lines[first].find('\t') != std::string::npos) {
      ReadTable table;
      for (std::size_t row = first; row < end; ++row) {
        std::vector<std::string>& into = row == first ? table.headers : table.columns;
        std::size_t column = 0;
        std::size_t start = 0;
        while (true) {
          const std::size_t tab = lines[row].find('\t', start);
          if (into.size() <= column) into.resize(column + 1);
          into[column] += without_spaces(std::string_view(lines[row]).substr(start, tab - start));
          if (tab == std::string::npos) break;
          start = tab + 1;
          ++column;
        }
      }
      table.columns.resize(table.headers.size());
      found.tables.push_back(std::move(table));
      found.titled.push_back(first > at);
    }
    at = end + 1;
  }
  return found;
}

class TerminalTables : public nuv_testing::StandinShop {
 protected:
  // Draws `command` (words after `$NUV`) on terminals 80 and 60 columns wide and checks its
  // tables against its plain form; at least `tables` of them.
  void check_tables(const std::string& command, std::size_t tables) {
    const Outcome plain = run("$NUV -o plain " + command);
    ASSERT_EQ(plain.status, 0) << plain.err;
    const PlainTables expected = plain_tables(plain.out);
    ASSERT_GE(expected.tables.size(), tables) << plain.out;
    for (const unsigned short columns : {80, 60}) {
      SCOPED_TRACE(std::to_string(columns) + " columns");
      const Outcome drawn = run_in_terminal("$NUV " + command, columns);
      ASSERT_EQ(drawn.status, 0) << drawn.out << drawn.err;
      ASSERT_NE(drawn.out.find("\x1b["), std::string::npos) << "not drawn as on a terminal: " << drawn.out;
      const std::vector<std::string> lines = lines_of(without_escapes(drawn.out));
      for (const std::string& line : lines) {
        EXPECT_LE(nuv_cli::present::backend::rich::display_width(line), columns) << line;
      }
      const std::vector<ReadTable> read = drawn_tables(lines, expected.titled);
      ASSERT_EQ(read.size(), expected.tables.size()) << without_escapes(drawn.out);
      for (std::size_t table = 0; table < read.size(); ++table) {
        EXPECT_EQ(read[table], expected.tables[table]) << "table " << table << "\n" << without_escapes(drawn.out);
      }
    }
  }
};

TEST_F(TerminalTables, PlanOfEveryFixture) {
  std::size_t planned = 0;
  for (const fs::path& manifest : nuv_testing::fixture_manifests()) {
    const std::string plan = "state plan --target-dir '" + manifest.parent_path().string() +
                             "' --state-db none.db --now 2030-01-01T00:00:00Z";
    // Artifacts of dbt before 1.7 are refused, and have no table to draw.
    if (run("$NUV -o plain " + plan).status != 0) continue;
    SCOPED_TRACE(manifest.string());
    check_tables(plan, 1);
    ++planned;
  }
  if (planned == 0) GTEST_SKIP() << "no fixture projects ($NUV_FIXTURES)";
}

TEST_F(TerminalTables, HistoryOfTheExample) {
  use_shop();
  ASSERT_EQ(run("$NUV state build --dbt-output capture").status, 0);
  // An edit, so that fct_orders (forced to fail) and what reads it are built again.
  const fs::path model = dir_ / "work/models/marts/fct_orders.sql";
  std::string code = nuv_testing::read_file(model);
  code.replace(code.find("coalesce(payments.payment_count, 0)"), 35, "coalesce(payments.payment_count, 0) + 0");
  nuv_testing::write_file(model, code);
  ASSERT_EQ(run("STANDIN_DBT_FAIL=fct_orders $NUV state build --dbt-output capture").status, 1);
  check_tables("state history", 1);
  const std::vector<std::string> runs = lines_of(run("ls .nuv/state.db.runs").out);
  ASSERT_EQ(runs.size(), 2u);
  for (const std::string& journal : runs) {
    check_tables("state history --run " + journal.substr(0, journal.size() - std::string_view(".jsonl").size()), 1);
  }
}

}  // namespace
