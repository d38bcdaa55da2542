/*
 * Pins the snapshot document: writing it, reading it back whole, and reading it node by node
 * through a callback. The whole reader is the yardstick, and the node-by-node reader and the
 * consuming variants must give the same snapshot or the same error text for the same input.
 * `full_snapshot` and `large_document` supply good documents; broken ones are made by damaging
 * those or joining JSON fragments. A consuming reader overwrites the text it is given, so the
 * tests hand it a copy and keep the original for comparison.
 */
#include <nuv_core/state/snapshot.hpp>
#include <nuv_core/state/snapshot_json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace nuv_core::state {
namespace {

// `seconds` must be a value that `from_seconds` accepts, since the result is dereferenced at once.
Timestamp at(std::int64_t seconds) {
  return *Timestamp::from_seconds(seconds);
}

// Parent, target, source, cosmetic digests and test records are all present, so a round trip has
// something to lose in each. One input has a version and one has none, and one test record has
// checks and the other has none, so both forms pass through. `checks_failed_in` stays unset, which
// keeps the needed version at 1.2.
StateSnapshot full_snapshot() {
  StateSnapshot snapshot;
  snapshot.parent = SnapshotId{7};
  snapshot.created_at = at(1717243200);
  snapshot.run_id = "run-2";
  NodeState node;
  node.fingerprint = Fingerprint::from_digests({{"code", "c1"}, {"scheme", "dbt/2"}});
  node.fingerprint.cosmetic = {{"sql", "s1"}};
  node.built_at = at(1717243100);
  node.run_id = "run-1";
  node.inputs = {{"source.p.raw.orders", DataVersion{"v9", Exactness::Exact, "delta"}},
                 {"source.p.raw.x", std::nullopt}};
  node.parents = {{"model.p.stg", "run-1"}};
  node.tested = TestRecord{"run-2", at(1717243150), "d1"};
  snapshot.nodes.emplace("model.p.orders", node);
  snapshot.sources.emplace("source.p.raw.orders",
                           SourceState{DataVersion{"42", Exactness::Proxy, "freshness"}, at(1717243000),
                                       TestRecord{"run-2", at(1717243000), std::nullopt}});
  return std::move(snapshot).with_target(TargetIdentity{.name = "dev"}.with_profile("analytics"));
}

TEST(Snapshot, MinimalDocumentLeavesOutTargetAndSources) {
  StateSnapshot snapshot;
  snapshot.created_at = at(0);
  snapshot.run_id = "r";
  NodeState node;
  node.fingerprint = Fingerprint{"d", {}, {}};
  node.inputs = {{"in", std::nullopt}};
  snapshot.nodes.emplace("m", node);
  // Empty parts are treated in three ways: `target`, `sources`, `cosmetic` and `tested` are left
  // out, an absent `parent` or input version is written as null, and an empty `components` or
  // `parents` is written as {}.
  EXPECT_EQ(to_json(snapshot),
            R"({"schema_version":{"major":1,"minor":2},"parent":null,"created_at":"1970-01-01T00:00:00Z","run_id":"r",)"
            R"("nodes":{"m":{"fingerprint":{"digest":"d","components":{}},"built_at":"1970-01-01T00:00:00Z",)"
            R"("run_id":"","inputs":{"in":null},"parents":{}}}})");
}

TEST(Snapshot, FullDocumentRoundTrips) {
  StateSnapshot snapshot = full_snapshot();
  std::string text = to_json(snapshot);
  // Once a target is present, each of its absent values is written as null.
  EXPECT_NE(text.find(R"("target":{"name":"dev","profile":"analytics","kind":null,"location":null,)"
                      R"("location_digest":null,"database":null})"),
            std::string::npos);
  // 1717243000 is 200 seconds before noon, hence 11:56:40. The absent `checks` is left out of the
  // test record, unlike the nulls inside the target above.
  EXPECT_NE(text.find(R"("sources":{"source.p.raw.orders":{"version":{"value":"42","exactness":"proxy",)"
                      R"("source":"freshness"},"observed_at":"2024-06-01T11:56:40Z","tested":{"run_id":"run-2",)"
                      R"("at":"2024-06-01T11:56:40Z"}}})"),
            std::string::npos);
  auto read = read_snapshot(text);
  ASSERT_TRUE(read.has_value()) << to_string(read.error());
  EXPECT_EQ(*read, snapshot);
}

// A snapshot that marks a node needs 1.3, so that a reader that doesn't know the mark refuses it;
// one written with the mark at 1.2 (before the version said so) still reads with its mark.
TEST(Snapshot, AMarkedNodeNeedsVersionOneThree) {
  StateSnapshot snapshot = full_snapshot();
  EXPECT_EQ(snapshot.needed_version(), (SchemaVersion{1, 2}));
  snapshot.nodes.at("model.p.orders").checks_failed_in = "run-3";
  EXPECT_EQ(snapshot.needed_version(), (SchemaVersion{1, 3}));

  // Puts the marked node under 1.2. `to_json` writes the version held in the snapshot and doesn't
  // raise it to `needed_version`, so code that wants 1.3 in the document has to set the field
  // first.
  snapshot.schema_version = k_snapshot_schema_version;
  auto earlier = read_snapshot(to_json(snapshot));
  ASSERT_TRUE(earlier.has_value()) << to_string(earlier.error());
  EXPECT_EQ(earlier->schema_version, (SchemaVersion{1, 2}));
  EXPECT_EQ(earlier->nodes.at("model.p.orders").checks_failed_in, std::optional<std::string>("run-3"));
}

TEST(Snapshot, ReaderIsLenientWhereTheFormatAllows) {
  // Unknown keys at every level, nulls for optional values, a map key given twice (last wins),
  // surrounding white space, no sources and no target.
  std::string text =
      " \n{\"extra\":[1,{\"a\":[]}],\"schema_version\":{\"major\":1,\"minor\":0,\"patch\":3},\"parent\":null,"
      "\"created_at\":\"2024-06-01T12:00:00Z\",\"run_id\":\"r\",\"target\":null,\"nodes\":{\"m\":{"
      "\"fingerprint\":{\"digest\":\"d\",\"components\":{\"a\":\"1\",\"a\":\"2\"},\"other\":1},"
      "\"built_at\":\"2024-06-01T12:00:00Z\",\"run_id\":\"r\",\"inputs\":{},\"tested\":null}}}\t";
  auto read = read_snapshot(text);
  ASSERT_TRUE(read.has_value()) << to_string(read.error());
  EXPECT_EQ(read->schema_version, (SchemaVersion{1, 0}));
  EXPECT_FALSE(read->target.has_value());
  EXPECT_TRUE(read->sources.empty());
  const NodeState& node = read->nodes.at("m");
  EXPECT_EQ(node.fingerprint.components, (DigestMap{{"a", "2"}}));
  // `parents` isn't in the text at all and reads as an empty map. `inputs` has no such default, so
  // the document has to give it even when it is empty.
  EXPECT_TRUE(node.parents.empty());
  EXPECT_FALSE(node.tested.has_value());
}

// Records are read straight into the entries of their maps: an entry given again starts over, so
// nothing of the earlier value survives in the later one.
TEST(Snapshot, RepeatedEntriesStartOver) {
  // A node with each of its maps and its test record filled, so anything carried over into a later
  // entry shows up.
  const std::string first_node =
      R"({"fingerprint":{"digest":"d1","components":{"a":"1"},"cosmetic":{"s":"x"}},"built_at":"2024-06-01T12:00:00Z",)"
      R"("run_id":"r1","inputs":{"i":{"value":"v","exactness":"exact","source":"s"},"j":null},"parents":{"p":"r0"},)"
      R"("tested":{"run_id":"r1","at":"2024-06-01T12:00:00Z","checks":"c"}})";
  // The nodes come as m, m again, then a. The second m leaves out `cosmetic`, `parents` and
  // `tested`, and gives its input i first as null and then as a value. The key a sorts before m,
  // so its entry is put in ahead of the one read last.
  const std::string text =
      R"({"schema_version":{"major":1,"minor":2},"created_at":"2024-06-01T12:00:00Z","run_id":"r","nodes":{"m":)" +
      first_node +
      R"(,"m":{"fingerprint":{"digest":"d2","components":{}},"built_at":"2024-06-01T12:00:00Z","run_id":"r2",)"
      R"("inputs":{"i":null,"i":{"value":"w","exactness":"proxy","source":"t"}}},"a":)" +
      first_node +
      R"(},"sources":{"s":{"version":{"value":"1","exactness":"exact","source":"x"},)"
      R"("tested":{"run_id":"r","at":"2024-06-01T12:00:00Z","checks":"c"}},)"
      R"("s":{"tested":{"run_id":"q","at":"2024-06-01T12:00:00Z","checks":null}}}})";
  auto read = read_snapshot(text);
  ASSERT_TRUE(read.has_value()) << to_string(read.error());
  ASSERT_EQ(read->nodes.size(), 2u);
  const NodeState& node = read->nodes.at("m");
  EXPECT_EQ(node.fingerprint, (Fingerprint{"d2", {}, {}}));
  EXPECT_EQ(node.run_id, "r2");
  // j was only in the first m, so a count of 1 shows that the inputs were emptied and not merged.
  EXPECT_EQ(node.inputs.size(), 1u);
  EXPECT_EQ(node.inputs.at("i"), (DataVersion{"w", Exactness::Proxy, "t"}));
  EXPECT_TRUE(node.parents.empty());
  EXPECT_FALSE(node.tested.has_value());
  // An entry put before the last one read in full.
  EXPECT_EQ(read->nodes.at("a").fingerprint.cosmetic, (DigestMap{{"s", "x"}}));
  EXPECT_EQ(read->nodes.at("a").inputs.at("j"), std::nullopt);
  const SourceState& source = read->sources.at("s");
  // The second s gives no version, so the one from the first s must be gone. Its `checks` of null
  // reads as nullopt.
  EXPECT_FALSE(source.version.has_value());
  EXPECT_EQ(source.tested, (TestRecord{"q", *Timestamp::from_seconds(1717243200), std::nullopt}));
}

// The full snapshot with 340 more nodes of some 16 KB each (few, to keep the tests quick under
// the sanitizers), and its document with one node to a line, so a failure's line counts the line
// feeds of the pages given back.
struct LargeDocument {
  StateSnapshot snapshot;
  std::string document;
};

LargeDocument large_document() {
  LargeDocument large{full_snapshot(), {}};
  // A copy of the one node there is so far, so the long text added below doesn't reach
  // model.p.orders itself.
  NodeState node = large.snapshot.nodes.begin()->second;
  // 340 nodes of 16,000 bytes come to 5,440,000 bytes, above the 5 MiB (5,242,880 bytes) that the
  // consuming test asks for. Fewer nodes or shorter texts would fail that check.
  node.fingerprint.cosmetic["sql"] = std::string(16'000, 's');
  for (int index = 0; index < 340; ++index) large.snapshot.nodes.emplace("model.p.node_" + std::to_string(index), node);
  large.document = to_json(large.snapshot);
  for (std::size_t at = large.document.find(R"(},"model.)"); at != std::string::npos;
       at = large.document.find(R"(},"model.)", at + 3)) {
    large.document.insert(at + 2, "\n");
  }
  return large;
}

// A large document read while its pages go back gives the same snapshot, and the same failure at
// the same line and column, as one read from a text that is kept.
TEST(Snapshot, ConsumingReadKeepsRecordsAndPositions) {
  const auto [snapshot, document] = large_document();
  ASSERT_GT(document.size(), std::size_t{5} << 20);
  // The reader overwrites this copy; `document` is needed whole for the damaged versions below.
  std::string text = document;
  auto consumed = read_snapshot_consuming(text);
  ASSERT_TRUE(consumed.has_value()) << to_string(consumed.error());
  EXPECT_EQ(*consumed, snapshot);
  // The offset is 1 MiB into more than 5 MiB, far behind the end of the read. JSON has to escape
  // control characters, so a raw NUL can't come from the document itself.
  EXPECT_EQ(text[std::size_t{1} << 20], '\0');  // a page passed long ago was given back

  struct Damage {
    std::string_view name;
    std::string_view from;
    std::string_view to;
  };
  // The first damage leaves good JSON with a word the reader doesn't know; the second takes out a
  // colon and breaks the JSON itself. Both ways of failing must report the right place.
  for (const Damage& damage : {Damage{"exactness", R"("exactness":"exact")", R"("exactness":"Exact")"},
                               Damage{"syntax", R"("run_id":"run-1")", R"("run_id" "run-1")"}}) {
    SCOPED_TRACE(damage.name);
    std::string broken = document;
    // The last match lies in the last node, so the failure comes after earlier pages of the text
    // have been given back.
    const std::size_t last = broken.rfind(damage.from);
    ASSERT_NE(last, std::string::npos);
    broken.replace(last, damage.from.size(), damage.to);
    std::string broken_text = broken;
    auto failed = read_snapshot_consuming(broken_text);
    ASSERT_FALSE(failed.has_value());
    auto kept = read_snapshot(broken);
    ASSERT_FALSE(kept.has_value());
    EXPECT_EQ(to_string(failed.error()), to_string(kept.error()));
    EXPECT_GT(failed.error().line, 340u);
  }
}

TEST(Snapshot, ReaderRefusesBrokenDocuments) {
  // Both heads end in a comma, ready for the next member. The first case cuts that comma off to
  // close the document right there.
  const std::string head =
      R"({"schema_version":{"major":1,"minor":2},"created_at":"2024-06-01T12:00:00Z","run_id":"r",)";
  const std::string node_head =
      R"("nodes":{"m":{"fingerprint":{"digest":"d","components":{}},"built_at":"2024-06-01T12:00:00Z","run_id":"r",)";
  struct Case {
    std::string_view name;
    std::string text;
    json::ErrorKind kind;
    std::string_view message;
  };
  // `parents` and `sources` refuse null and may only be left out, while `parent`, `target` and
  // `tested` take null, as the lenient test shows. A key given twice is an error in a record such
  // as the snapshot itself, but not in a map such as `components`, where the last one wins. A
  // whole number out of range is InvalidValue and a fraction is InvalidType.
  const Case cases[] = {
      {"no nodes", head.substr(0, head.size() - 1) + "}", json::ErrorKind::MissingField, "missing field `nodes`"},
      {"record key twice", head + R"("run_id":"s","nodes":{}})", json::ErrorKind::DuplicateField,
       "duplicate field `run_id`"},
      {"exactness in capitals",
       head + node_head + R"("inputs":{"i":{"value":"v","exactness":"Exact","source":"s"}}}}})",
       json::ErrorKind::InvalidValue,
       "unknown variant `Exact`, expected one of `none`, `inferred`, `proxy`, `semantic`, `exact`"},
      {"null for parents", head + node_head + R"("inputs":{},"parents":null}}})", json::ErrorKind::InvalidType,
       "invalid type: null, expected a map"},
      {"null for sources", head + R"("nodes":{},"sources":null})", json::ErrorKind::InvalidType,
       "invalid type: null, expected a map"},
      {"bad time", R"({"schema_version":{"major":1,"minor":2},"created_at":"yesterday","run_id":"r","nodes":{}})",
       json::ErrorKind::InvalidValue, "`yesterday` is not an RFC 3339 timestamp"},
      {"negative parent", head + R"("parent":-1,"nodes":{}})", json::ErrorKind::InvalidValue,
       "invalid value: integer out of range, expected a u64"},
      {"fractional parent", head + R"("parent":1.5,"nodes":{}})", json::ErrorKind::InvalidType,
       "invalid type: floating point, expected a u64"},
      {"missing minor", R"({"schema_version":{"major":1},"created_at":"2024-06-01T12:00:00Z","run_id":"r","nodes":{}})",
       json::ErrorKind::MissingField, "missing field `minor`"},
      {"second value", head + R"("nodes":{}} {})", json::ErrorKind::Syntax, "trailing characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_snapshot(c.text);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, c.kind);
    EXPECT_EQ(read.error().message, c.message);
  }
}

TEST(Snapshot, DeepUnknownValuesHitTheNestingLimit) {
  // The brackets are balanced and the rest of the document is good, so depth is the only reason to
  // fail. They stand under an unknown key, which shows that the limit also holds for values the
  // reader skips.
  std::string deep = R"({"schema_version":{"major":1,"minor":2},"x":)" + std::string(200, '[') + std::string(200, ']') +
                     R"(,"created_at":"2024-06-01T12:00:00Z","run_id":"r","nodes":{}})";
  auto read = read_snapshot(deep);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, json::ErrorKind::RecursionLimit);
}

// What the node-by-node reader gives, put together as the whole-document reader keeps it: the
// later node of an id given twice stands.
std::expected<StateSnapshot, json::ParseError> read_by_node(std::string_view text) {
  std::map<std::string, NodeState, std::less<>> nodes;
  // The id is a view of text the reader holds, so it is copied into a string that outlives the
  // call, and `state()` gives the full record to keep beside it.
  auto header = read_snapshot_nodes(
      text, [&](const NodeView& node) { nodes.insert_or_assign(std::string(node.id), node.state()); });
  // A document can go wrong after good nodes have been handed over. Those are dropped here with
  // the local map, so a failed read leaves nothing half filled.
  if (!header) return header;
  // The header holds everything but the nodes, which went to the callback alone. They are put in
  // afterwards so that the result can be compared with a whole read.
  EXPECT_TRUE(header->nodes.empty());
  header->nodes = std::move(nodes);
  return header;
}

// Both readers take the same documents and refuse the same ones, with the same error at the same
// place, whatever part of a node is odd or broken.
TEST(Snapshot, TheNodeByNodeReaderAgreesWithTheWholeReader) {
  // Says 1.3 because that is the version `checks_failed_in` needs, and some cases below carry it.
  const std::string head =
      R"({"schema_version":{"major":1,"minor":3},"parent":4,"created_at":"2024-06-01T12:00:00Z","run_id":"r",)";
  const std::string fingerprint = R"("fingerprint":{"digest":"d","components":{"a":"1"}})";
  // Hides the `at` helper for the rest of this test, where times are written as JSON text.
  const std::string at = R"("built_at":"2024-06-01T12:00:00Z")";
  // A node with the given members after the required ones.
  const auto node = [&](std::string_view rest) {
    // `rest` brings its own leading comma, so an empty `rest` gives a plain good node.
    return "{" + fingerprint + "," + at + R"(,"run_id":"r","inputs":{},"parents":{})" + std::string(rest) + "}";
  };
  // Closes both the nodes and the document, so `members` is only the list of ids with their nodes.
  const auto nodes = [&](std::string_view members) { return head + R"("nodes":{)" + std::string(members) + "}}"; };
  struct Case {
    std::string_view name;
    std::string text;
    // The refused cases below leave this out and rely on the default.
    bool readable = false;
  };
  // The readable cases vary order, repeats, escapes and left-out parts; each refused one breaks a
  // single thing in an otherwise good document. The cut case keeps 40 bytes after the head: 9 for
  // the opening of `nodes`, 4 for the key m, 16 up to the opening of the fingerprint's object, 9
  // for the key `digest` and 2 of its value, so the text ends inside the string "d".
  const std::vector<Case> cases = {
      // Read by both.
      {"full", to_json(full_snapshot()), true},
      {"no nodes at all", nodes(""), true},
      {"nodes out of order and given twice",
       nodes(R"("m.c":)" + node("") + R"(,"m.a":)" + node(R"(,"checks_failed_in":"r9")") + R"(,"m.c":)" +
             node(R"(,"tested":{"run_id":"t","at":"2024-06-01T12:00:00Z"})") + R"(,"m.b":)" + node("")),
       true},
      {"maps out of order and keys given twice",
       nodes(
           R"("m":{"fingerprint":{"digest":"d","components":{"z":"1","a":"2","z":"3"},"cosmetic":{"q":"1","b":"2"}},)" +
           at +
           R"(,"run_id":"r","inputs":{"s.b":null,"s.a":{"value":"v","exactness":"semantic","source":"x"},)"
           R"("s.b":{"value":"w","exactness":"none","source":"y"},)"
           R"("s.c":{"value":"u","exactness":"inferred","source":"z"},"s.c":null},)"
           R"("parents":{"p.b":"r1","p.a":"r2","p.b":"r3"}})"),
       true},
      {"escapes and unknown members",
       nodes(
           R"("m.\u00e9\"x":{"extra":[1,{"b":null}],"fingerprint":{"digest":"d\n","components":{"c\\d":"\ud83d\ude00"},)"
           R"("other":true},)" +
           at + R"(,"run_id":"r\/1","inputs":{},"parents":{"p":"r\t"},"tested":null,"more":{}})"),
       true},
      {"members in any order",
       nodes(R"("m":{"parents":{"p":"r"},"tested":{"checks":null,"at":"2024-06-01T12:00:00Z","run_id":"t"},)"
             R"("run_id":"r","inputs":{},"built_at":"2024-06-01T12:00:00+02:00",)" +
             fingerprint + "}"),
       true},
      {"nodes before the header",
       R"({"nodes":{"m":)" + node("") +
           R"(},"run_id":"r","created_at":"2024-06-01T12:00:00Z",)"
           R"("schema_version":{"major":1,"minor":2},"sources":{}})",
       true},
      {"a node without parents", nodes(R"("m":{)" + fingerprint + "," + at + R"(,"run_id":"r","inputs":{}})"), true},
      // Refused by both.
      {"a node without its fingerprint", nodes(R"("m":{)" + at + R"(,"run_id":"r","inputs":{},"parents":{}})")},
      {"a node without its inputs", nodes(R"("m":{)" + fingerprint + "," + at + R"(,"run_id":"r","parents":{}})")},
      {"a node member given twice", nodes(R"("m":)" + node(R"(,"run_id":"s")"))},
      {"a fingerprint without components",
       nodes(R"("m":{"fingerprint":{"digest":"d"},)" + at + R"(,"run_id":"r","inputs":{},"parents":{}})")},
      {"a component that is no text", nodes(R"("m":{"fingerprint":{"digest":"d","components":{"a":1}},)" + at +
                                            R"(,"run_id":"r","inputs":{},"parents":{}})")},
      {"an exactness in capitals",
       nodes(R"("m":{)" + fingerprint + "," + at +
             R"(,"run_id":"r","inputs":{"i":{"value":"v","exactness":"EXACT","source":"s"}},"parents":{}})")},
      {"a version without its source",
       nodes(R"("m":{)" + fingerprint + "," + at +
             R"(,"run_id":"r","inputs":{"i":{"value":"v","exactness":"exact"}},"parents":{}})")},
      {"a parent's run that is null",
       nodes(R"("m":{)" + fingerprint + "," + at + R"(,"run_id":"r","inputs":{},"parents":{"p":null}})")},
      {"a failed-checks mark that is null", nodes(R"("m":)" + node(R"(,"checks_failed_in":null)"))},
      {"a test record without its time", nodes(R"("m":)" + node(R"(,"tested":{"run_id":"t"})"))},
      {"a test record's checks that are a number",
       nodes(R"("m":)" + node(R"(,"tested":{"run_id":"t","at":"2024-06-01T12:00:00Z","checks":7})"))},
      {"a build time that is no time",
       nodes(R"("m":{)" + fingerprint + R"(,"built_at":"soon","run_id":"r","inputs":{},"parents":{}})")},
      {"a node that is a list", nodes(R"("m":[])")},
      {"a node that is null", nodes(R"("m":null)")},
      {"nodes that are a list", head + R"("nodes":[]})"},
      {"deep unknown values in a node", nodes(R"("m":{"x":)" + std::string(200, '[') + std::string(200, ']') + "," +
                                              fingerprint + "," + at + R"(,"run_id":"r","inputs":{},"parents":{}})")},
      {"a document cut inside a node", nodes(R"("m":)" + node("")).substr(0, head.size() + 40)},
      {"a bad header after good nodes", R"({"nodes":{"m":)" + node("") +
                                            R"(},"run_id":"r","created_at":"later",)"
                                            R"("schema_version":{"major":1,"minor":2}})"},
      {"a header without its run after nodes",
       R"({"nodes":{"m":)" + node("") +
           R"(},"created_at":"2024-06-01T12:00:00Z","schema_version":{"major":1,"minor":2}})"},
      {"nodes given twice", head + R"("nodes":{},"nodes":{}})"},
      {"text after the document", nodes(R"("m":)" + node("")) + " x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = read_snapshot(c.text);
    auto by_node = read_by_node(c.text);
    // The table first says what the whole reader must do, and only then are the others held to its
    // answer. Comparing the readers with each other alone would let a mistake they share go
    // through.
    ASSERT_EQ(whole.has_value(), c.readable) << (whole ? "" : to_string(whole.error()));
    ASSERT_EQ(whole.has_value(), by_node.has_value());
    if (whole) {
      EXPECT_EQ(*by_node, *whole);
    } else {
      EXPECT_EQ(by_node.error().kind, whole.error().kind);
      EXPECT_EQ(to_string(by_node.error()), to_string(whole.error()));
    }
    // Runs the same case through the consuming reader, which needs a copy to write into because
    // `c.text` is const. It must agree with the whole reader as well, both on good and on refused
    // documents.
    std::string consumed = c.text;
    std::map<std::string, NodeState, std::less<>> consumed_nodes;
    auto header = read_snapshot_nodes_consuming(
        consumed, [&](const NodeView& node) { consumed_nodes.insert_or_assign(std::string(node.id), node.state()); });
    ASSERT_EQ(header.has_value(), whole.has_value());
    if (header) {
      header->nodes = std::move(consumed_nodes);
      EXPECT_EQ(*header, *whole);
    } else {
      EXPECT_EQ(to_string(header.error()), to_string(whole.error()));
    }
  }
}

// Each node is handed over as soon as it is read, in the document's order, through views of the
// reader's own copy of its texts, so the text may give its pages back as it goes; a long damaged
// document fails at the same place as the whole reader says.
TEST(Snapshot, TheNodeByNodeReaderHandsEachNodeOverAsItIsRead) {
  const auto [snapshot, document] = large_document();
  std::vector<std::string> ids;
  // A view of `document` itself, so the callback can tell by address whether an id points into the
  // input.
  const std::string_view kept = document;
  auto header = read_snapshot_nodes(kept, [&](const NodeView& view) {
    ids.emplace_back(view.id);
    // A view into the input would read zeros once the consuming reader had given that page back,
    // so the id has to lie outside the text's bytes.
    EXPECT_FALSE(view.id.data() >= kept.data() && view.id.data() < kept.data() + kept.size());
    EXPECT_EQ(view.state(), snapshot.nodes.at(std::string(view.id)));
  });
  ASSERT_TRUE(header.has_value()) << to_string(header.error());
  std::vector<std::string> want;
  for (const auto& [id, state] : snapshot.nodes) want.push_back(id);
  // Sorting takes the order of the calls out of this check. The full lists are compared, so a node
  // missed or handed over twice still shows.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, want);
  EXPECT_TRUE(header->nodes.empty());
  // Puts in the nodes already known to be right, so that the comparison comes down to the header's
  // own fields.
  header->nodes = snapshot.nodes;
  EXPECT_EQ(*header, snapshot);

  std::string text = document;
  // The contents of the views were checked above; here it is enough that the callback runs once
  // for each node while pages go back.
  std::size_t handed = 0;
  auto consumed = read_snapshot_nodes_consuming(text, [&](const NodeView&) { ++handed; });
  ASSERT_TRUE(consumed.has_value()) << to_string(consumed.error());
  EXPECT_EQ(handed, snapshot.nodes.size());
  EXPECT_EQ(text[std::size_t{1} << 20], '\0');  // a page passed long ago was given back

  std::string broken = document;
  const std::string_view from = R"("exactness":"exact")";
  broken.replace(broken.rfind(from), from.size(), R"("exactness":"Exact")");
  std::string broken_text = broken;
  // The callback does nothing, as only the error matters here. `broken` stays whole for the plain
  // reader, whose error text is the reference.
  auto failed = read_snapshot_nodes_consuming(broken_text, [](const NodeView&) {});
  auto whole = read_snapshot(broken);
  ASSERT_FALSE(failed.has_value());
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(to_string(failed.error()), to_string(whole.error()));
  EXPECT_GT(failed.error().line, 340u);
}

TEST(Snapshot, SmallOperations) {
  NodeState node;
  // Four mismatches must give false: no test record, a record without checks, a question without
  // checks, and a different digest. Only the last step, with "d" on both sides, gives true.
  EXPECT_FALSE(node.is_tested_with("d"));
  node.tested = TestRecord{"r", at(0), std::nullopt};
  EXPECT_FALSE(node.is_tested_with("d"));
  node.tested->checks = "d";
  EXPECT_FALSE(node.is_tested_with(std::nullopt));
  EXPECT_FALSE(node.is_tested_with("e"));
  EXPECT_TRUE(node.is_tested_with("d"));

  EXPECT_EQ(to_string(SnapshotId{42}), "42");
  // The list is written by hand, so a new level has to be added here for its name to be tried both
  // ways.
  for (Exactness exactness :
       {Exactness::None, Exactness::Inferred, Exactness::Proxy, Exactness::Semantic, Exactness::Exact}) {
    EXPECT_EQ(exactness_from_name(to_string(exactness)), exactness);
  }
  EXPECT_FALSE(exactness_from_name("EXACT").has_value());

  // The second `with_target` replaces the first target.
  StateSnapshot snapshot =
      StateSnapshot{}.with_target(TargetIdentity{.name = "a"}).with_target(TargetIdentity{.name = "b"});
  EXPECT_EQ(snapshot.target->name, "b");
}

}  // namespace
}  // namespace nuv_core::state
