/*
 * Follows output from its parts to the finished text. Strings are first cleaned of control
 * characters, then view trees are drawn by the plain and rich renderers, and then whole reports
 * and failures go through emit and emit_failure into a writer. Writers kept in memory let the
 * tests compare exact bytes, and others that record pieces or fail show how a long result is
 * streamed and what a failed write does to it. The last tests cover which error the command ends
 * with and how an error is worded.
 */
#include <nuv_cli/exit.hpp>
#include <nuv_cli/module.hpp>
#include <nuv_cli/present.hpp>
#include <nuv_cli/present/backend/plain.hpp>
#include <nuv_cli/present/backend/rich.hpp>
#include <nuv_cli/present/sanitize.hpp>
#include <nuv_cli/present/view.hpp>
#include <nuv_cli/version.hpp>

#include <gtest/gtest.h>

#include <nuv_core/json/reader.hpp>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace nuv_cli::present::view;
using nuv_cli::exit::CliError;
using nuv_cli::exit::ExitCode;
using nuv_cli::output::ColorChoice;
using nuv_cli::output::Mode;
using nuv_cli::output::OutputSettings;

// The renderer appends to the string it is given, so each call starts from an empty one.
std::string plain(const ViewNode& node) {
  std::string out;
  nuv_cli::present::backend::plain::render(node, out);
  return out;
}

// Binary mode keeps line ends as they are for a byte-for-byte comparison. A file that can't be
// opened gives an empty string, which the caller has to check for.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The bytes EF BF BD are U+FFFD in UTF-8. Tab, line feed and carriage return are kept; other
// controls and invalid bytes are replaced. A C1 control takes two bytes, C2 85, yet becomes one
// replacement, while C2 A0 is a no-break space and stays.
TEST(Sanitize, ControlsBecomeReplacementCharacters) {
  const struct {
    std::string_view given;
    std::string_view want;
  } cases[] = {
      {"plain text", "plain text"},           {"tab\tline\ncr\r", "tab\tline\ncr\r"},
      {"esc\x1b[31m", "esc\xEF\xBF\xBD[31m"}, {std::string_view("nul\x00x", 5), "nul\xEF\xBF\xBDx"},
      {"del\x7f", "del\xEF\xBF\xBD"},         {"c1\xC2\x85", "c1\xEF\xBF\xBD"},
      {"nbsp\xC2\xA0", "nbsp\xC2\xA0"},       {"bad\xff", "bad\xEF\xBF\xBD"},
      {"na\xC3\xAFve", "na\xC3\xAFve"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    // The string is built from pointer and length because one case holds a NUL: its five bytes
    // would be cut to three if it were read as a C string.
    EXPECT_EQ(nuv_cli::present::sanitized(std::string(c.given.data(), c.given.size())), c.want);
  }
}

// A complete control sequence vanishes, and one cut off by the end of the line is dropped up to
// that end. An escape that starts no such sequence is replaced instead, so `x` after it survives.
// A given name goes in front, two spaces apart.
TEST(EngineLine, DropsControlSequencesAndKeepsTheRestSafe) {
  EXPECT_EQ(engine_line(std::nullopt, "\x1b[31mred\x1b[0m text"), "red text");
  EXPECT_EQ(engine_line("model.a", "ok"), "model.a  ok");
  EXPECT_EQ(engine_line(std::nullopt, "lone \x1bx"), "lone \xEF\xBF\xBDx");
  EXPECT_EQ(engine_line(std::nullopt, "cut \x1b[12"), "cut ");
}

// In plain output a tab ends a cell and a line feed ends a row, so those found inside a heading or
// cell must become spaces or the columns would shift. A CR LF pair becomes a single space:
// "a\r\nb" is drawn as "a b".
TEST(PlainRenderer, DrawsEachNodeKind) {
  struct Case {
    std::string_view name;
    ViewNode view;
    std::string want;
  };
  // Spans in one cell are joined with nothing between them, and each is cleaned: DEL followed by
  // an escape sequence gives two replacements, then the harmless rest `[1m`. A table without
  // headers still prints its empty header line. Stack entries are set apart by a blank line, and
  // each tree level indents by two spaces.
  const Case cases[] = {
      {"heading on one line", ViewNode{Heading{"a\r\nb"}}, "a b\n"},
      {"fields", ViewNode{Fields{{{"a", {text("1")}}, {"longer one", {styled("2", SpanStyle::Code)}}}}},
       "a: 1\nlonger one: 2\n"},
      {"table cell keeps its fields", ViewNode{Table{"T", {"h1", "h\t2"}, {{{text("x\ty")}, {text("z\nw")}}}}},
       "T\nh1\th 2\nx y\tz w\n"},
      {"table without headers", ViewNode{Table{std::nullopt, {}, {}}}, "\n"},
      {"table cells plain and to be cleaned",
       ViewNode{Table{std::nullopt,
                      {"h"},
                      {{{text("two "), styled("spans", SpanStyle::Code)}},
                       {{text("caf\xC3\xA9")}},
                       {{text("del\x7F"), text("\x1b[1m")}},
                       {{text("bad \xFF"), text("\r\n")}}}}},
       "h\ntwo spans\ncaf\xC3\xA9\ndel\xEF\xBF\xBD\xEF\xBF\xBD[1m\nbad \xEF\xBF\xBD \n"},
      {"notice", ViewNode{Notice{NoticeLevel::Warning, {text("careful")}}}, "warning: careful\n"},
      {"stack of three headings",
       ViewNode{Stack{{ViewNode{Heading{"a"}}, ViewNode{Heading{"b"}}, ViewNode{Heading{"c"}}}}}, "a\n\nb\n\nc\n"},
      {"tree of depth 3",
       ViewNode{Tree{TreeItem{
           {text("r")},
           {TreeItem{{text("a")}, {TreeItem{{text("b")}, {TreeItem{{text("c")}, {}}}}}}, TreeItem{{text("d")}, {}}}}}},
       "r\n  a\n    b\n      c\n  d\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plain(c.view), c.want);
  }
}

// Values start two columns after the widest label. With "ten chars!" that is 10 + 2 = 12, so `a`
// is followed by eleven spaces.
TEST(RichRenderer, FieldValuesStartAtTheLabelColumn) {
  const nuv_cli::present::backend::rich::RichRenderer renderer(ColorChoice::Never, 80);
  const ViewNode view{Fields{{{"a", {text("one")}}, {"ten chars!", {text("two")}}}}};
  EXPECT_EQ(renderer.render(view), "a           one\nten chars!  two\n");
  // The padding counts terminal columns, not bytes or characters. This label is one character of
  // three bytes that takes two columns, so values start at column 4 and `a` gets three spaces.
  const ViewNode wide{Fields{{{"\xE7\x95\x8C", {text("x")}}, {"a", {text("y")}}}}};
  EXPECT_EQ(renderer.render(wide), "\xE7\x95\x8C  x\na   y\n");
}

// The escape inside the text is replaced while the renderer's own style codes stay around it, so
// cleaning has to apply to the content and not to the styled result.
TEST(RichRenderer, ColourAlwaysStylesAndSanitizes) {
  const nuv_cli::present::backend::rich::RichRenderer renderer(ColorChoice::Always, 80);
  const ViewNode view{Line{{styled("\x1b[31mx", SpanStyle::Error)}}};
  EXPECT_EQ(renderer.render(view), "\x1b[1;31m\xEF\xBF\xBD[31mx\x1b[0m\n");
}

TEST(Envelope, VersionReportMatchesTheGoldenFile) {
  // A missing variable fails this test instead of skipping it. The check for an empty text below
  // then tells an unreadable golden file apart from a real difference.
  const char* source_dir = std::getenv("NUV_SOURCE_DIR");
  ASSERT_NE(source_dir, nullptr);
  const std::string golden = read_file(std::string(source_dir) + "/crates/nuv-cli/tests/golden/version_envelope.json");
  ASSERT_FALSE(golden.empty());
  nuv_cli::io::BufferWriter out;
  ASSERT_TRUE(
      nuv_cli::present::emit(nuv_cli::version::VersionInfo{}, OutputSettings{100, Mode::Json, ColorChoice::Auto}, out));
  EXPECT_EQ(out.text(), golden);
}

// Plain mode writes no escape codes even when colour is set to Always.
TEST(Envelope, VersionReportInPlainMode) {
  nuv_cli::io::BufferWriter out;
  ASSERT_TRUE(nuv_cli::present::emit(nuv_cli::version::VersionInfo{},
                                     OutputSettings{100, Mode::Plain, ColorChoice::Always}, out));
  EXPECT_EQ(out.text(), "nuv: 0.0.1\nsdk: 0.6\noutput schema: 1.0\n");
}

// The result is null in a failure, but an absent hint is left out altogether instead of being
// written as null. The line break is escaped, while the two bytes of the accented letter go out
// unchanged.
TEST(Envelope, FailureEnvelopeWithAndWithoutHint) {
  const CliError bare = CliError::make(ExitCode::NotImplemented, "NUV-E0003", "line\nbreak \xC3\xA9");
  nuv_cli::io::BufferWriter out;
  ASSERT_TRUE(nuv_cli::present::emit_failure(out, "usage", bare));
  EXPECT_EQ(
      out.text(),
      "{\n  \"schema_version\": {\n    \"major\": 1,\n    \"minor\": 0\n  },\n  \"command\": \"usage\",\n"
      "  \"nuv_version\": \"0.0.1\",\n  \"result\": null,\n  \"diagnostics\": [\n    {\n"
      "      \"level\": \"error\",\n      \"code\": \"NUV-E0003\",\n      \"message\": \"line\\nbreak \xC3\xA9\"\n"
      "    }\n  ]\n}\n");

  nuv_cli::io::BufferWriter hinted;
  ASSERT_TRUE(nuv_cli::present::emit_failure(hinted, "usage", bare.with_hint("h")));
  EXPECT_NE(hinted.text().find("\"message\": \"line\\nbreak \xC3\xA9\",\n      \"hint\": \"h\"\n    }"),
            std::string::npos);
}

// What the program prints escapes DEL and the C1 controls, which a terminal would act on; other
// characters, U+00A0 among them, stay as they are.
TEST(Envelope, EscapesDeleteAndC1Controls) {
  // The literals are split because a hex escape takes in every hex digit that follows: "\x7Fb" in
  // one piece would be read as a single, too large value and not as DEL and `b`.
  const CliError failure =
      CliError::make(ExitCode::Failure, "NUV-E0001", "a\x7F" "b\xC2\x85" "c\xC2\x9B" "d\xC2\xA0" "e\xC2\x9F");
  nuv_cli::io::BufferWriter out;
  ASSERT_TRUE(nuv_cli::present::emit_failure(out, "usage", failure.with_hint("\xC2\x80")));
  EXPECT_NE(out.text().find("\"message\": \"a\\u007fb\\u0085c\\u009bd\xC2\xA0" "e\\u009f\",\n"
                            "      \"hint\": \"\\u0080\""),
            std::string::npos)
      << out.text();
}

// A report whose result runs to several MB.
struct LongReport {
  static constexpr std::string_view k_command_id = "test.long";
  [[nodiscard]] ViewNode view() const { return ViewNode{Heading{"long"}}; }
  void write_json(nuv_core::json::Writer& out) const {
    out.begin_object().key("items").begin_array();
    // The DEL at the start of each text makes the escaping matter in every item. Pretty-printed,
    // an item takes about 87 bytes, so 60,000 of them come to about 5.2 million.
    for (int item = 0; item < 60'000; ++item) {
      out.begin_object().key("n").integer(item).key("text").string("\x7F a value of some length").end_object();
    }
    out.end_array().end_object();
  }
};

// Keeps each piece written.
class PiecesWriter final : public nuv_cli::io::ByteWriter {
 public:
  // Each view is copied into a string of its own, so the pieces stay valid whatever the caller
  // does with its bytes after the call.
  std::expected<void, nuv_cli::io::IoError> write_all(std::string_view bytes) override {
    pieces.emplace_back(bytes);
    return {};
  }
  std::expected<void, nuv_cli::io::IoError> flush() override { return {}; }
  std::vector<std::string> pieces;
};

// A long result goes out in pieces as it is written, never held whole, and the pieces make the
// envelope a whole text would: the pretty form of its own value, with a final line end.
TEST(Envelope, ALongResultGoesOutInPiecesThatMakeOneEnvelope) {
  PiecesWriter out;
  ASSERT_TRUE(nuv_cli::present::emit(LongReport{}, OutputSettings{100, Mode::Json, ColorChoice::Auto}, out));
  // About 5.2 million bytes in pieces below 2 MiB need at least three, so this count and the size
  // limit in the loop go together. A much shorter report would fail here.
  ASSERT_GT(out.pieces.size(), 2u);
  std::string joined;
  for (const std::string& piece : out.pieces) {
    EXPECT_LT(piece.size(), std::size_t{2} << 20);
    joined += piece;
  }
  auto value = nuv_core::json::parse(joined);
  ASSERT_TRUE(value.has_value());
  // Reading the joined text and printing it again must give the same bytes. The Output escaping
  // has to be named here because the items hold DEL; the final line end is added by hand.
  EXPECT_EQ(joined, nuv_core::json::to_pretty(*value, nuv_core::json::Escape::Output) + "\n");
  EXPECT_EQ(value->find("result")->find("items")->as_array()->size(), 60'000u);
}

// A writer whose every write fails with one errno.
class FailingWriter final : public nuv_cli::io::ByteWriter {
 public:
  explicit FailingWriter(int os_error) : os_error_(os_error) {}
  std::expected<void, nuv_cli::io::IoError> write_all(std::string_view) override {
    return std::unexpected(nuv_cli::io::from_errno(os_error_));
  }
  std::expected<void, nuv_cli::io::IoError> flush() override { return {}; }

 private:
  int os_error_;
};

// The report is long enough to need several writes, as the test above shows, so a count of one
// proves that nothing more is tried after the failure. The caller gets the errno of that write.
TEST(EmitFailed, ALongResultStopsAtTheFirstFailedWrite) {
  class CountingFailure final : public nuv_cli::io::ByteWriter {
   public:
    std::expected<void, nuv_cli::io::IoError> write_all(std::string_view) override {
      ++calls;
      return std::unexpected(nuv_cli::io::from_errno(EPIPE));
    }
    std::expected<void, nuv_cli::io::IoError> flush() override { return {}; }
    int calls = 0;
  };
  CountingFailure out;
  const auto written = nuv_cli::present::emit(LongReport{}, OutputSettings{100, Mode::Json, ColorChoice::Auto}, out);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().os_error, EPIPE);
  EXPECT_EQ(out.calls, 1);
}

// The command has already failed with its own error here, and the result of writing its report
// decides what becomes of it. An empty result means success, which marks the error as reported and
// keeps its exit code.
TEST(EmitFailed, OutcomeByWhatTheWriteDid) {
  const CliError failure = CliError::make(ExitCode::CheckFailed, "NUV-E0501", "checks failed");
  const CliError written = nuv_cli::module::Context::settle_emit_failed(failure, {});
  EXPECT_TRUE(written.reported);
  EXPECT_EQ(written.exit, ExitCode::CheckFailed);

  // A closed pipe keeps the command's own failure and status, unreported.
  const CliError piped =
      nuv_cli::module::Context::settle_emit_failed(failure, std::unexpected(nuv_cli::io::from_errno(EPIPE)));
  EXPECT_FALSE(piped.reported);
  EXPECT_EQ(piped.code, "NUV-E0501");
  EXPECT_EQ(piped.exit, ExitCode::CheckFailed);
  EXPECT_FALSE(piped.io_kind.has_value());

  // Unlike a closed pipe, a full disk is a failure of its own: it takes the place of the command's
  // code, exit status and message, and records the kind of I/O error.
  const CliError full =
      nuv_cli::module::Context::settle_emit_failed(failure, std::unexpected(nuv_cli::io::from_errno(ENOSPC)));
  EXPECT_EQ(full.code, "NUV-E0001");
  EXPECT_EQ(full.exit, ExitCode::Failure);
  EXPECT_EQ(full.io_kind, nuv_cli::io::IoKind::StorageFull);
  EXPECT_EQ(full.message, "failed to write output: No space left on device");
}

// An error holds one hint, so the second call replaces the first and `first` doesn't appear. With
// a hint the text gets a second, indented line; neither form ends in a line break.
TEST(CliErrorDisplay, OneOrTwoLines) {
  const CliError error = CliError::make(ExitCode::Config, "NUV-E0104", "profile `x` is not defined");
  EXPECT_EQ(nuv_cli::exit::to_string(error), "error[NUV-E0104]: profile `x` is not defined");
  const CliError hinted =
      error.with_hint("first").with_hint("fix the value named above; see docs/cli.md#configuration");
  EXPECT_EQ(
      nuv_cli::exit::to_string(hinted),
      "error[NUV-E0104]: profile `x` is not defined\n  hint: fix the value named above; see docs/cli.md#configuration");
}

}  // namespace
