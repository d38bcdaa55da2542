// The reading rules every artifact reader shares, on a record with one field of each kind.
#include "record/record_reader.hpp"

#include <nuv_core/json/writer.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace nuv_provider_dbt::record {

// The members cover the three ways a key may be left out: `text` makes the read fail, plain
// members fall back to a default such as "" or JSON null, and the optional ones stay empty.
struct Probe {
  std::string text;                    // required
  std::string defaulted_text;          // defaulted: empty
  std::optional<std::string> maybe_text;
  std::int64_t count = 0;
  double ratio = 0;
  std::optional<Value> maybe_raw;
  Value raw;                           // defaulted: JSON null
  SortedMap<std::int64_t> map;
  std::vector<std::string> list;
};

// Ties the JSON keys to the members of `Probe`. The specialization stands outside the unnamed
// namespace below, because C++ wants it in a namespace that encloses the primary template.
template <>
struct RecordFields<Probe> {
  // Error texts quote this name, as in "expected struct Probe", so changing it changes the
  // expected messages.
  static constexpr std::string_view name = "Probe";
  // The order here is also the order of the positional form: `["a","b","c",7]` fills `text`,
  // `defaulted_text`, `maybe_text` and `count`. Adding or moving an entry shifts those cases, and
  // the "with 9 elements" message counts these entries.
  static constexpr std::array fields = {
      field<&Probe::text, Presence::Required>("text"),
      field<&Probe::defaulted_text>("defaulted_text"),
      field<&Probe::maybe_text, Presence::Optional>("maybe_text"),
      field<&Probe::count>("count"),
      field<&Probe::ratio>("ratio"),
      field<&Probe::maybe_raw, Presence::Optional>("maybe_raw"),
      field<&Probe::raw>("raw"),
      field<&Probe::map>("map"),
      field<&Probe::list>("list"),
  };
};

namespace {

// The innermost array is empty, so the text opens exactly `depth` levels: a depth of 3 gives
// `[[[]]]`.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// `check` runs only after a successful read. Its default does nothing, for cases where reading
// without an error is the whole point.
struct ReadCase {
  std::string name;
  std::string text;
  std::string want_error;  // the whole failure text; empty when the read succeeds
  std::function<void(const Probe&)> check = [](const Probe&) {};
};

// Columns count from 1 and depend on the kind of failure. A wrongly typed number is reported at
// its last character, so `5.0` starting at column 21 gives 23, while a null, string or boolean is
// reported at its first. A missing field points at the closing brace and a duplicate field at the
// end of the second key. For depth, the record is level 1, so 126 arrays in `raw` reach level 127
// and pass; with 500, the 127th array opens level 128 at column 18 + 127 = 145. Unknown members
// are skipped without that limit.
std::vector<ReadCase> read_cases() {
  return {
      {"empty document", "", "EOF while parsing a value at line 1 column 0"},
      {"only whitespace", " \n\t ", "EOF while parsing a value at line 2 column 2"},
      {"trailing whitespace reads", "{\"text\":\"a\"}\n   ", "",
       [](const Probe& probe) { EXPECT_EQ(probe.text, "a"); }},
      {"second value after the root", "{\"text\":\"a\"} {}", "trailing characters at line 1 column 14"},
      {"byte-order mark", "\xEF\xBB\xBF{\"text\":\"a\"}", "expected value at line 1 column 1"},
      {"trailing comma in object", "{\"text\":\"a\",}", "trailing comma at line 1 column 13"},
      {"trailing comma in list", "{\"text\":\"a\",\"list\":[\"x\",]}", "trailing comma at line 1 column 25"},
      {"missing required field", "{\"count\":1}", "missing field `text` at line 1 column 11"},
      {"required text given null", "{\"text\":null}", "invalid type: null, expected a string at line 1 column 9"},
      {"optional text given null is absent", "{\"text\":\"a\",\"maybe_text\":null}", "",
       [](const Probe& probe) { EXPECT_FALSE(probe.maybe_text.has_value()); }},
      {"defaulted text left out is empty", "{\"text\":\"a\"}", "",
       [](const Probe& probe) {
         // The two raw members differ when left out: the plain one holds a JSON null, the optional
         // one holds no value.
         EXPECT_EQ(probe.defaulted_text, "");
         EXPECT_TRUE(probe.raw.is_null());
         EXPECT_FALSE(probe.maybe_raw.has_value());
       }},
      {"defaulted text given null", "{\"text\":\"a\",\"defaulted_text\":null}",
       "invalid type: null, expected a string at line 1 column 30"},
      {"integer 5", "{\"text\":\"a\",\"count\":5}", "", [](const Probe& probe) { EXPECT_EQ(probe.count, 5); }},
      {"integer given 5.0", "{\"text\":\"a\",\"count\":5.0}",
       "invalid type: floating point, expected i64 at line 1 column 23"},
      {"integer given 5e0", "{\"text\":\"a\",\"count\":5e0}",
       "invalid type: floating point, expected i64 at line 1 column 23"},
      {"integer given 2^63", "{\"text\":\"a\",\"count\":9223372036854775808}",
       "invalid value: integer out of range, expected i64 at line 1 column 39"},
      {"integer given -2^63", "{\"text\":\"a\",\"count\":-9223372036854775808}", "",
       [](const Probe& probe) { EXPECT_EQ(probe.count, std::numeric_limits<std::int64_t>::min()); }},
      {"integer beyond 2^64", "{\"text\":\"a\",\"count\":18446744073709551616}",
       "invalid type: floating point, expected i64 at line 1 column 40"},
      {"float given 5", "{\"text\":\"a\",\"ratio\":5}", "", [](const Probe& probe) { EXPECT_EQ(probe.ratio, 5.0); }},
      {"duplicate known key, equal values", "{\"text\":\"a\",\"text\":\"a\"}",
       "duplicate field `text` at line 1 column 18"},
      {"duplicate unknown key", "{\"text\":\"a\",\"other\":1,\"other\":[2]}", ""},
      {"keys match case-sensitively", "{\"Text\":\"a\"}", "missing field `text` at line 1 column 12"},
      {"500 levels inside an unknown member", "{\"text\":\"a\",\"deep\":" + nested_arrays(500) + "}", ""},
      {"500 levels inside a raw value", "{\"text\":\"a\",\"raw\":" + nested_arrays(500) + "}",
       "recursion limit exceeded at line 1 column 145"},
      {"raw value at the deepest allowed level", "{\"text\":\"a\",\"raw\":" + nested_arrays(126) + "}", ""},
      {"optional raw given null is absent", "{\"text\":\"a\",\"maybe_raw\":null,\"raw\":null}", "",
       [](const Probe& probe) {
         // A null counts as absence for the optional member but is an ordinary value for the plain
         // one, so neither can tell an explicit null from a missing key.
         EXPECT_FALSE(probe.maybe_raw.has_value());
         EXPECT_TRUE(probe.raw.is_null());
       }},
      {"map keeps the later value, ordered by key", "{\"text\":\"a\",\"map\":{\"b\":1,\"a\":2,\"b\":3}}", "",
       [](const Probe& probe) {
         // The input has three members, with "b" first and repeated. Two entries remain, "a" ahead
         // of "b", and "b" carries 3 from its second appearance. The size is asserted first
         // because the next lines index the entries.
         ASSERT_EQ(probe.map.size(), 2u);
         EXPECT_EQ(probe.map.entries[0], (SortedMap<std::int64_t>::Entry{"a", 2}));
         EXPECT_EQ(probe.map.entries[1], (SortedMap<std::int64_t>::Entry{"b", 3}));
       }},
      {"raw object keeps first position and last value", "{\"text\":\"a\",\"raw\":{\"b\":1,\"a\":2,\"b\":3}}", "",
       [](const Probe& probe) { EXPECT_EQ(nuv_core::json::to_compact(probe.raw), "{\"b\":3,\"a\":2}"); }},
      {"map given as an array", "{\"text\":\"a\",\"map\":[]}", "invalid type: sequence, expected a map at line 1 column 19"},
      {"list given null", "{\"text\":\"a\",\"list\":null}", "invalid type: null, expected a sequence at line 1 column 20"},
      {"record given a string", "\"text\"", "invalid type: string, expected struct Probe at line 1 column 1"},
      {"positional form reads like the object form",
       R"(["a","b","c",7,0.5,{"x":1},[1],{"k":1},["l"]])", "",
       [](const Probe& probe) {
         EXPECT_EQ(probe.text, "a");
         EXPECT_EQ(probe.defaulted_text, "b");
         EXPECT_EQ(probe.maybe_text, "c");
         EXPECT_EQ(probe.count, 7);
         EXPECT_EQ(probe.ratio, 0.5);
         // Must stop the check here, since the next line dereferences the optional.
         ASSERT_TRUE(probe.maybe_raw.has_value());
         EXPECT_EQ(nuv_core::json::to_compact(*probe.maybe_raw), "{\"x\":1}");
         EXPECT_EQ(nuv_core::json::to_compact(probe.raw), "[1]");
         ASSERT_EQ(probe.map.size(), 1u);
         EXPECT_EQ(probe.list, std::vector<std::string>{"l"});
       }},
      {"positional form with only the required field", R"(["a"])", "",
       [](const Probe& probe) { EXPECT_EQ(probe.count, 0); }},
      {"positional form without the required field", "[]",
       "invalid length 0, expected struct Probe with 9 elements at line 1 column 2"},
      {"positional form with too many elements", R"(["a","b","c",7,0.5,null,null,{},[],1])",
       "trailing characters at line 1 column 36"},
      {"error position on a later line", "{\n  \"text\": \"a\",\n  \"count\": true\n}",
       "invalid type: boolean `true`, expected i64 at line 3 column 12"},
      {"a string's text is never quoted",
       "{\"text\":\"a\",\"count\":\"line one\\nline two and a good deal more text that goes on and on\"}",
       "invalid type: string, expected i64 at line 1 column 21"},
  };
}

// Compares the complete message, position included, so a change in wording or in where an error is
// noticed shows up. A failed ASSERT in the loop body ends the test and leaves the later cases
// unrun; a failed EXPECT lets them continue.
TEST(RecordReader, ReadingRules) {
  for (const ReadCase& c : read_cases()) {
    SCOPED_TRACE(c.name);
    auto read = read_document<Probe>(c.text);
    if (c.want_error.empty()) {
      ASSERT_TRUE(read.has_value()) << nuv_core::json::to_string(read.error());
      c.check(*read);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(nuv_core::json::to_string(read.error()), c.want_error);
    }
  }
}

// Pins the kind that callers can branch on, apart from the message text. There is one input for
// each kind listed.
TEST(RecordReader, FailureKinds) {
  struct KindCase {
    std::string text;
    ErrorKind kind;
  };
  const KindCase cases[] = {
      {"", ErrorKind::Syntax},
      {"{\"count\":1}", ErrorKind::MissingField},
      {"{\"text\":\"a\",\"text\":\"b\"}", ErrorKind::DuplicateField},
      {"{\"text\":1}", ErrorKind::InvalidType},
      {"{\"text\":\"a\",\"count\":9223372036854775808}", ErrorKind::InvalidValue},
      {"[]", ErrorKind::InvalidLength},
      {"{\"text\":\"a\",\"raw\":" + nested_arrays(200) + "}", ErrorKind::RecursionLimit},
  };
  for (const KindCase& c : cases) {
    // The recursion case is over 400 characters long, so the trace shows just the start of the
    // text. An empty text is fine, as `substr(0, 40)` then gives an empty string.
    SCOPED_TRACE(c.text.substr(0, 40));
    auto read = read_document<Probe>(c.text);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, c.kind);
  }
}

// Records and lists count levels too: the 128th level fails wherever it opens.
TEST(RecordReader, NestedListsCountLevels) {
  // The outermost array is the list being read and takes level 1, which leaves 126 levels for the
  // `Value` inside it. With 128 arrays the innermost one is over the limit.
  std::string deep = nested_arrays(127);
  EXPECT_TRUE(read_document<std::vector<Value>>(deep).has_value());
  auto too_deep = read_document<std::vector<Value>>(nested_arrays(128));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().kind, ErrorKind::RecursionLimit);
}

// Reads a record from JSON that is already parsed. Type and presence rules match those for text,
// and unknown members are ignored here too, but the expected messages carry no line or column.
TEST(RecordReader, FromTree) {
  auto tree = nuv_core::json::parse(R"({"text":"a","count":2,"unknown":{}})");
  ASSERT_TRUE(tree.has_value());
  auto read = read_from_tree<Probe>(*tree);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->count, 2);

  auto wrong = nuv_core::json::parse(R"({"text":"a","count":"2"})");
  auto failed = read_from_tree<Probe>(*wrong);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "invalid type: string, expected i64");
  auto missing = read_from_tree<Probe>(*nuv_core::json::parse("{}"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "missing field `text`");
}

}  // namespace
}  // namespace nuv_provider_dbt::record

namespace nuv_provider_dbt::record {
namespace {

// Releasing the text while reading gives the same records, and a failure found after text was
// released is described exactly.
TEST(RecordReader, ReleasingText) {
  // `text` is written after the long list, so the required field is read only once the reader has
  // passed megabytes of input.
  std::string document = "{\"list\":[";
  // Some 12 MB over many lines, so that pages are released and line counting needs them.
  for (int index = 0; index < 200000; ++index) {
    document += "\"item number " + std::to_string(index) + " with some padding to make it longer\",\n";
  }
  document += "\"last\"],\"text\":\"a\"}";
  // The consuming read overwrites its argument, so it works on a copy and `document` stays whole
  // for the broken variant below.
  std::string text = document;
  auto read = read_document_consuming<Probe>(text);
  ASSERT_TRUE(read.has_value());
  // 200000 numbered items plus "last".
  EXPECT_EQ(read->list.size(), 200001u);
  // An item from the middle shows that strings already read keep their content after their source
  // text is gone.
  EXPECT_EQ(read->list[123456], "item number 123456 with some padding to make it longer");
  EXPECT_EQ(text[std::size_t{1} << 20], '\0');  // a page passed long ago was given back

  std::string broken = document;
  // The fifth character from the end is the colon before the last value, so the document now ends
  // in `"text"?"a"}` and is invalid only after the whole list has been read.
  broken.replace(broken.size() - 5, 1, "?");  // inside the final text value: `"?"` becomes `?"`
  // A second copy is needed because `broken` must stay intact for the plain read that supplies the
  // expected message.
  std::string broken_text = broken;
  auto failed = read_document_consuming<Probe>(broken_text);
  ASSERT_FALSE(failed.has_value());
  // The non-consuming reader serves as the reference: both must give the same message and the same
  // position.
  EXPECT_EQ(nuv_core::json::to_string(failed.error()), nuv_core::json::to_string(read_document<Probe>(broken).error()));
}

}  // namespace
}  // namespace nuv_provider_dbt::record
