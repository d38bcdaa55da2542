/*
 * Writes state snapshots as JSON and reads them back, either whole or one node at a time. The
 * writers go down from the snapshot to its nodes and sources. SnapshotReader drives one cursor
 * through the text: `record` walks objects with known members and `map` walks objects with free
 * keys, and the typed readers are callbacks of these two. A whole read fills a StateSnapshot in
 * place, while a node-by-node read gathers each node in a reused scratch and hands out views that
 * last only for the callback. The first error ends the read and is passed up unchanged.
 */
#include <nuv_core/state/snapshot_json.hpp>

#include <nuv_core/json/writer.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <limits>
#include <span>
#include <tuple>
#include <vector>

namespace nuv_core::state {

namespace {

using json::Cursor;
using json::ErrorKind;
using json::ParseError;
using json::Token;

// ---- writing ----

void write_timestamp(json::Writer& out, Timestamp at) {
  write_json(out, at);
}

void write_optional_string(json::Writer& out, const std::optional<std::string>& text) {
  if (text) {
    out.string(*text);
  } else {
    out.null();
  }
}

void write_digests(json::Writer& out, const DigestMap& digests) {
  out.begin_object();
  for (const auto& [name, digest] : digests) out.key(name).string(digest);
  out.end_object();
}

void write_fingerprint(json::Writer& out, const Fingerprint& fingerprint) {
  out.begin_object();
  out.key("digest").string(fingerprint.digest);
  out.key("components");
  write_digests(out, fingerprint.components);
  // An empty cosmetic map is left out, and the reader does not require the member, so it comes
  // back as an empty map.
  if (!fingerprint.cosmetic.empty()) {
    out.key("cosmetic");
    write_digests(out, fingerprint.cosmetic);
  }
  out.end_object();
}

void write_data_version(json::Writer& out, const DataVersion& version) {
  out.begin_object();
  out.key("value").string(version.value);
  out.key("exactness").string(to_string(version.exactness));
  out.key("source").string(version.source);
  out.end_object();
}

void write_test_record(json::Writer& out, const TestRecord& record) {
  out.begin_object();
  out.key("run_id").string(record.run_id);
  out.key("at");
  write_timestamp(out, record.at);
  // Left out rather than written as null; the reader takes both to mean that no checks were
  // recorded.
  if (record.checks) out.key("checks").string(*record.checks);
  out.end_object();
}

void write_node(json::Writer& out, const NodeState& node) {
  out.begin_object();
  out.key("fingerprint");
  write_fingerprint(out, node.fingerprint);
  out.key("built_at");
  write_timestamp(out, node.built_at);
  out.key("run_id").string(node.run_id);
  out.key("inputs").begin_object();
  for (const auto& [input, version] : node.inputs) {
    out.key(input);
    // An input without a version is still listed, with null, so that the name of the input
    // survives a round trip.
    if (version) {
      write_data_version(out, *version);
    } else {
      out.null();
    }
  }
  out.end_object();
  // Written even when empty, though the reader also accepts a node without this member.
  out.key("parents").begin_object();
  for (const auto& [parent, run_id] : node.parents) out.key(parent).string(run_id);
  out.end_object();
  if (node.tested) {
    out.key("tested");
    write_test_record(out, *node.tested);
  }
  // Must be left out when unset: the reader accepts only a string here and refuses null.
  if (node.checks_failed_in) out.key("checks_failed_in").string(*node.checks_failed_in);
  out.end_object();
}

void write_source(json::Writer& out, const SourceState& source) {
  out.begin_object();
  out.key("version");
  // Both members below are written as null when empty, whereas the test record is always there and
  // is the one member the reader demands.
  if (source.version) {
    write_data_version(out, *source.version);
  } else {
    out.null();
  }
  out.key("observed_at");
  if (source.observed_at) {
    write_timestamp(out, *source.observed_at);
  } else {
    out.null();
  }
  out.key("tested");
  write_test_record(out, source.tested);
  out.end_object();
}

// ---- reading ----

template <class T>
using Read = std::expected<T, ParseError>;

// The entry of `key` in a map, made empty, for its value to be read into in place; the last value
// of a repeated key wins. Stored documents list their keys in ascending order, so the entry usually
// goes at the end, where a hint finds its place at once.
template <class Map>
typename Map::mapped_type& fresh_entry(Map& map, std::string_view key) {
  // With "a" and "c" in the map, "d" is appended here, while "b" or a second "c" fails the
  // comparison and takes the lookup below. The emptiness test must come first, since std::prev
  // needs an element to step back to.
  if (map.empty() || std::prev(map.end())->first < key) {
    return map.emplace_hint(map.end(), std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple())
        ->second;
  }
  auto [entry, inserted] = map.try_emplace(std::string(key));
  // A repeated key starts again from an empty value. Without this, members or map entries of the
  // earlier value could survive into the later one.
  if (!inserted) entry->second = typename Map::mapped_type{};
  return entry->second;
}

// One node being read for `read_snapshot_nodes`: every text copied into one buffer, kept from node
// to node (so a long document reads without an allocation per node), and named by its place in it.
struct Slice {
  std::uint32_t at = 0;
  std::uint32_t size = 0;
};

struct NodeScratch {
  // A null version still makes an entry, with `has_version` false; `value`, `exactness` and
  // `source` then carry no meaning.
  struct Input {
    Slice name;
    bool has_version = false;
    Slice value;
    Exactness exactness = Exactness::None;
    Slice source;
  };
  using SlicePair = std::pair<Slice, Slice>;

  // Appending may move the characters, so the fields hold offsets and not views. Views are made
  // only in `view_of`, once the node has been read to its end.
  std::string bytes;
  Slice id;
  Slice digest;
  std::vector<SlicePair> components;
  std::vector<SlicePair> cosmetic;
  Timestamp built_at;
  Slice run_id;
  std::vector<Input> inputs;
  std::vector<SlicePair> parents;
  // Each flag tells whether the slices that belong to it were read. An empty slice cannot tell
  // that by itself, because an empty string in the document gives a slice of size 0 too.
  bool has_tested = false;
  Slice tested_run_id;
  Timestamp tested_at;
  bool has_checks = false;
  Slice checks;
  bool has_checks_failed_in = false;
  Slice checks_failed_in;

  // The views handed over, kept from node to node too.
  std::vector<NodeView::Pair> component_views;
  // Each map has a vector of its own because one NodeView spans all of them at the same time.
  std::vector<NodeView::Pair> cosmetic_views;
  std::vector<NodeView::Input> input_views;
  std::vector<NodeView::Pair> parent_views;

  // Drops the contents but lets the vectors keep their capacity for the next node. The flags have
  // to be reset here, or a node without "tested" would show the record of the node before it. `id`
  // is not reset, since the caller sets it straight afterwards, and the view vectors are emptied
  // when they are filled again.
  void clear() {
    bytes.clear();
    digest = {};
    components.clear();
    cosmetic.clear();
    built_at = Timestamp{};
    run_id = {};
    inputs.clear();
    parents.clear();
    has_tested = false;
    tested_run_id = {};
    tested_at = Timestamp{};
    has_checks = false;
    checks = {};
    has_checks_failed_in = false;
    checks_failed_in = {};
  }

  Slice keep(std::string_view text) {
    // The offset is taken before appending: with 6 bytes held, keeping "abc" gives the slice {6,
    // 3} and leaves 9 bytes.
    const Slice slice{static_cast<std::uint32_t>(bytes.size()), static_cast<std::uint32_t>(text.size())};
    bytes.append(text);
    return slice;
  }
  // The view holds until `bytes` next changes, so it must not be kept across a call to `keep` or
  // `clear`.
  [[nodiscard]] std::string_view text(Slice slice) const {
    return std::string_view(bytes).substr(slice.at, slice.size);
  }
};

// A map's entries in the order and with the values `fresh_entry` leaves: ascending keys, the last
// value of a key given twice. Stored documents are in order already, which one look tells.
template <class Entry, class KeyOf>
void keep_last_in_order(std::vector<Entry>& entries, KeyOf key_of) {
  bool ordered = true;
  for (std::size_t index = 1; ordered && index < entries.size(); ++index) {
    // The comparison is strict, so two equal neighbours count as out of order and a repeated key
    // reaches the steps below.
    ordered = key_of(entries[index - 1]) < key_of(entries[index]);
  }
  if (ordered) return;
  // Stability matters: entries with equal keys stay in document order, which is how the last one
  // of a run can be known as the latest.
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const Entry& a, const Entry& b) { return key_of(a) < key_of(b); });
  std::size_t kept = 0;
  for (std::size_t index = 0; index < entries.size(); ++index) {
    // Skips an entry when the next one has the same key. From b=1, a=2, b=3 the sort makes a=2,
    // b=1, b=3; b=1 is passed over, and a=2, b=3 remain with `kept` at 2.
    if (index + 1 < entries.size() && !(key_of(entries[index]) < key_of(entries[index + 1]))) continue;
    entries[kept++] = entries[index];
  }
  entries.resize(kept);
}

// The members of a node's records, in their written order, with the mask of those that must be
// there (bit i for member i). Both readings of a node, into its `NodeState` and into the scratch,
// take them from here.
template <std::size_t Count>
struct Members {
  std::array<std::string_view, Count> keys;
  std::uint32_t required;
};
// Only "cosmetic" may be missing, which matches a writer that leaves it out when empty. Bits count
// from the right, so 0b011 asks for members 0 and 1.
constexpr Members<3> k_fingerprint_members{{"digest", "components", "cosmetic"}, 0b011};
constexpr Members<3> k_data_version_members{{"value", "exactness", "source"}, 0b111};
constexpr Members<3> k_test_record_members{{"run_id", "at", "checks"}, 0b011};
// The first four members are required: "fingerprint", "built_at", "run_id" and "inputs". A node
// without "parents" reads as one with no parents.
constexpr Members<7> k_node_members{
    {"fingerprint", "built_at", "run_id", "inputs", "parents", "tested", "checks_failed_in"}, 0b001111};

// A typed reader over one document. `depth_` counts the containers open above the next value, so
// values skipped under unknown keys are held to the same nesting limit as every JSON read.
class SnapshotReader {
 public:
  explicit SnapshotReader(std::string_view text) : cursor_(text) {}

  // The text's pages go back to the system as the reader passes them (see
  // `json::Cursor::give_back_passed_text`).
  void give_back_passed_text() { cursor_.give_back_passed_text(); }

  Read<StateSnapshot> document() {
    auto snapshot = read_snapshot_record([&](StateSnapshot& into) {
      return map([&](std::string_view id) -> Read<void> { return node_state(fresh_entry(into.nodes, id)); });
    });
    if (!snapshot) return std::unexpected(snapshot.error());
    // A record that reads well is not enough: if the cursor's finish step reports an error, the
    // snapshot is dropped and that error returned.
    if (auto done = cursor_.finish(); !done) return std::unexpected(done.error());
    return snapshot;
  }

  // The document with each node handed to `on_node` as it is read.
  Read<StateSnapshot> document_by_node(const OnNode& on_node) {
    // Lives across the whole document so that its buffers are reused. The snapshot returned has no
    // nodes in it, since the callback below ignores the one it is given.
    NodeScratch scratch;
    auto snapshot = read_snapshot_record([&](StateSnapshot&) {
      return map([&](std::string_view id) -> Read<void> {
        // Clearing comes before keeping the id, because the id goes into the buffer being cleared.
        // The id has to be copied at all because the key ends with the next string read.
        scratch.clear();
        scratch.id = scratch.keep(id);
        if (auto read = node_scratch(scratch); !read) return read;
        // Runs before the rest of the document is read, so nodes may already have been handed over
        // when the read fails later. The view points into the scratch and ends when the next node
        // begins. A node id that occurs twice is handed over twice, not merged as in `document`.
        on_node(view_of(scratch));
        return {};
      });
    });
    if (!snapshot) return std::unexpected(snapshot.error());
    if (auto done = cursor_.finish(); !done) return std::unexpected(done.error());
    return snapshot;
  }

 private:
  // Walks one record's members. `keys` lists the names the record knows; `on_member(index)` reads
  // the value of a known one. Unknown members are read and dropped, a known name given twice fails,
  // and after "}" every name whose bit is set in `required` must have been seen.
  template <class OnMember>
  Read<void> record(std::span<const std::string_view> keys, std::uint32_t required, OnMember&& on_member) {
    if (auto peeked = cursor_.peek(); !peeked) {
      return std::unexpected(peeked.error());
    } else if (*peeked != Token::ObjectBegin) {
      return std::unexpected(invalid_type("a map"));
    }
    if (auto begun = enter(); !begun) return begun;
    // Bit i stands for keys[i], so a record may have at most 32 known members; the longest here
    // has seven.
    std::uint32_t seen = 0;
    while (true) {
      auto key = cursor_.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      // keys.size() stands for "not found" until a name matches.
      std::size_t index = keys.size();
      for (std::size_t candidate = 0; candidate < keys.size(); ++candidate) {
        if (keys[candidate] == **key) {
          index = candidate;
          break;
        }
      }
      // An unknown name sets no bit, so it may be repeated without an error, and its value must
      // still be consumed for the next key to be found.
      if (index == keys.size()) {
        if (auto skipped = skip(); !skipped) return skipped;
        continue;
      }
      // Fails before the second value is read, so a record member is never overwritten, unlike a
      // repeated key in a map.
      if (seen & (1u << index)) {
        return std::unexpected(
            cursor_.error_after(ErrorKind::DuplicateField, "duplicate field `" + std::string(keys[index]) + "`"));
      }
      seen |= 1u << index;
      if (auto member = on_member(index); !member) return member;
    }
    // The error returns above skip this step. That does no harm, as an error ends the whole read
    // and the depth is not used again.
    leave();
    // Names the first missing member in the order of `keys`. A data version holding only "value"
    // has seen = 0b001 against required = 0b111, so the error is about "exactness".
    for (std::size_t index = 0; index < keys.size(); ++index) {
      if ((required & (1u << index)) && !(seen & (1u << index))) {
        return std::unexpected(
            cursor_.error_after(ErrorKind::MissingField, "missing field `" + std::string(keys[index]) + "`"));
      }
    }
    return {};
  }

  // Walks a map: every member's value is read by `on_entry(key)`, the key valid until the cursor
  // reads the next string; a repeated key is the caller's to overwrite. null is refused: a map may
  // only be absent.
  template <class OnEntry>
  Read<void> map(OnEntry&& on_entry) {
    if (auto peeked = cursor_.peek(); !peeked) {
      return std::unexpected(peeked.error());
    } else if (*peeked != Token::ObjectBegin) {
      return std::unexpected(invalid_type("a map"));
    }
    if (auto begun = enter(); !begun) return begun;
    while (true) {
      auto key = cursor_.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      // The callback must consume exactly one value, or the next call for a key would start in the
      // wrong place.
      if (auto entry = on_entry(**key); !entry) return entry;
      // Comes after the callback, which has by then copied the texts it keeps; nothing here uses a
      // view of this entry any longer.
      cursor_.passed();
    }
    leave();
    return {};
  }

  // A map of keys to strings, read straight into `entries`.
  template <class Map>
  Read<void> string_map(Map& entries) {
    return map([&](std::string_view key) -> Read<void> {
      // The entry, with its own copy of the key, is made before the value is read, because reading
      // the value ends the key's view.
      std::string& value = fresh_entry(entries, key);
      return string_into(value);
    });
  }

  Read<void> enter() {
    // Tested before the brace is consumed, so the error points at the object that goes too deep.
    // Depth counts from 0: the snapshot is 1, its "nodes" map 2, a node 3, its fingerprint 4 and
    // the components 5.
    if (depth_ + 1 > json::k_max_depth) {
      return std::unexpected(cursor_.error_here(ErrorKind::RecursionLimit, "recursion limit exceeded"));
    }
    if (auto begun = cursor_.begin_object(); !begun) return begun;
    ++depth_;
    return {};
  }
  void leave() { --depth_; }

  Read<void> skip() {
    // The value is read in full and thrown away. Passing the current depth makes nesting inside it
    // count from here and not from zero.
    auto value = cursor_.read_value(depth_);
    if (!value) return std::unexpected(value.error());
    return {};
  }

  // To be called while the offending value is still unread, since both the description and the
  // position come from what is next in the cursor.
  ParseError invalid_type(std::string_view expected) {
    std::string message = "invalid type: " + cursor_.describe_next() + ", expected " + std::string(expected);
    return cursor_.error_here(ErrorKind::InvalidType, std::move(message));
  }

  // Consumes the value only if it is null. On false the cursor has not moved, so the caller goes
  // on with the typed read of the same value.
  Read<bool> is_null() {
    auto peeked = cursor_.peek();
    if (!peeked) return std::unexpected(peeked.error());
    if (*peeked != Token::Null) return false;
    if (auto null = cursor_.read_null(); !null) return std::unexpected(null.error());
    return true;
  }

  Read<std::string> string() {
    std::string text;
    if (auto read = string_into(text); !read) return std::unexpected(read.error());
    return text;
  }

  Read<void> string_into(std::string& out) {
    auto view = string_view();
    if (!view) return std::unexpected(view.error());
    // Copied at once, because the view lasts only until the next string is read.
    out.assign(view->data(), view->size());
    return {};
  }

  // A string, valid until the cursor reads the next one.
  Read<std::string_view> string_view() {
    auto peeked = cursor_.peek();
    if (!peeked) return std::unexpected(peeked.error());
    if (*peeked != Token::String) return std::unexpected(invalid_type("a string"));
    return cursor_.read_string_view();
  }

  Read<std::optional<std::string>> optional_string() {
    auto null = is_null();
    if (!null) return std::unexpected(null.error());
    // null gives an empty optional, while "" gives one that holds an empty string.
    if (*null) return std::optional<std::string>{};
    auto text = string();
    if (!text) return std::unexpected(text.error());
    return std::optional<std::string>{std::move(*text)};
  }

  Read<std::uint64_t> unsigned_number(std::uint64_t max, std::string_view expected) {
    auto peeked = cursor_.peek();
    if (!peeked) return std::unexpected(peeked.error());
    if (*peeked != Token::Number) return std::unexpected(invalid_type(expected));
    auto number = cursor_.read_number();
    if (!number) return std::unexpected(number.error());
    using Type = json::Number::Type;
    // Stays false for a negative integer, for one above `max`, and for an integer literal the
    // cursor could only hold as a double. So -1 ends as "integer out of range", while 1.5 is
    // refused earlier as the wrong type.
    bool fits = false;
    std::uint64_t value = 0;
    if (number->type == Type::UInt) {
      value = number->uint_value;
      fits = value <= max;
    } else if (number->type == Type::Int && number->int_value >= 0) {
      value = static_cast<std::uint64_t>(number->int_value);
      fits = value <= max;
    } else if (number->type == Type::Double && !number->integer_literal) {
      return std::unexpected(cursor_.error_after(ErrorKind::InvalidType,
                                                 "invalid type: floating point, expected " + std::string(expected)));
    }
    if (!fits) {
      return std::unexpected(cursor_.error_after(
          ErrorKind::InvalidValue, "invalid value: integer out of range, expected " + std::string(expected)));
    }
    return value;
  }

  Read<Timestamp> timestamp() { return read_timestamp(cursor_); }

  Read<void> timestamp_into(Timestamp& out) {
    auto at = timestamp();
    if (!at) return std::unexpected(at.error());
    out = *at;
    return {};
  }

  Read<std::optional<Timestamp>> optional_timestamp() {
    auto null = is_null();
    if (!null) return std::unexpected(null.error());
    if (*null) return std::optional<Timestamp>{};
    auto at = timestamp();
    if (!at) return std::unexpected(at.error());
    return std::optional<Timestamp>{*at};
  }

  Read<SchemaVersion> schema_version() { return read_schema_version(cursor_); }

  Read<void> fingerprint(Fingerprint& fingerprint) {
    return record(k_fingerprint_members.keys, k_fingerprint_members.required, [&](std::size_t index) -> Read<void> {
      if (index == 0) return string_into(fingerprint.digest);
      // Indexes follow k_fingerprint_members: 1 is "components" and 2 is "cosmetic", both read as
      // maps of strings.
      return string_map(index == 1 ? fingerprint.components : fingerprint.cosmetic);
    });
  }

  // An exactness word, which must be one of the five.
  Read<void> exactness_into(Exactness& exactness) {
    auto name = string_view();
    if (!name) return std::unexpected(name.error());
    // The lookup goes through the same words the writer uses, but the list in the message below is
    // written out by hand and has to be kept in step with them.
    if (auto found = exactness_from_name(*name)) {
      exactness = *found;
      return {};
    }
    return std::unexpected(cursor_.error_after(
        ErrorKind::InvalidValue, "unknown variant `" + std::string(*name) +
                                     "`, expected one of `none`, `inferred`, `proxy`, `semantic`, `exact`"));
  }

  Read<void> data_version(DataVersion& version) {
    return record(k_data_version_members.keys, k_data_version_members.required, [&](std::size_t index) -> Read<void> {
      if (index == 0) return string_into(version.value);
      if (index == 2) return string_into(version.source);
      return exactness_into(version.exactness);
    });
  }

  // null leaves `version` empty.
  Read<void> optional_data_version(std::optional<DataVersion>& version) {
    auto null = is_null();
    if (!null) return std::unexpected(null.error());
    if (*null) return {};
    // The value is created first and then filled in place. If the read fails it stays half filled,
    // but the error discards the whole snapshot.
    return data_version(version.emplace());
  }

  Read<void> test_record(TestRecord& tested) {
    return record(k_test_record_members.keys, k_test_record_members.required, [&](std::size_t index) -> Read<void> {
      if (index == 1) return timestamp_into(tested.at);
      if (index == 0) return string_into(tested.run_id);
      auto null = is_null();
      if (!null) return std::unexpected(null.error());
      // An explicit null means the same as a missing "checks" member.
      if (*null) {
        tested.checks.reset();
        return {};
      }
      return string_into(tested.checks.emplace());
    });
  }

  // null leaves `tested` empty.
  Read<void> optional_test_record(std::optional<TestRecord>& tested) {
    auto null = is_null();
    if (!null) return std::unexpected(null.error());
    if (*null) return {};
    return test_record(tested.emplace());
  }

  Read<void> node_state(NodeState& node) {
    return record(k_node_members.keys, k_node_members.required, [&](std::size_t index) -> Read<void> {
      // The cases are positions in k_node_members, so a change to the order there must be made
      // both here and in `node_scratch`.
      switch (index) {
        case 0:
          return fingerprint(node.fingerprint);
        case 1:
          return timestamp_into(node.built_at);
        case 2:
          return string_into(node.run_id);
        case 3:
          return map([&](std::string_view input) -> Read<void> {
            // The entry is made before its value is looked at, so an input given as null stays in
            // the map with an empty version.
            return optional_data_version(fresh_entry(node.inputs, input));
          });
        case 4:
          return string_map(node.parents);
        case 5:
          return optional_test_record(node.tested);
        default:
          // Neither null nor an absent value is handled here: the member is either missing or a
          // string.
          return string_into(node.checks_failed_in.emplace());
      }
    });
  }

  // ---- the node-by-node reading: the same records as above, into the scratch ----

  Read<void> slice_into(NodeScratch& node, Slice& out) {
    auto view = string_view();
    if (!view) return std::unexpected(view.error());
    out = node.keep(*view);
    return {};
  }

  Read<void> slice_map(NodeScratch& node, std::vector<NodeScratch::SlicePair>& entries) {
    return map([&](std::string_view key) -> Read<void> {
      // The reference stays good while the value is read, since that grows the byte buffer and not
      // this vector. Repeated keys are simply appended, and `view_of` keeps the last one.
      NodeScratch::SlicePair& entry = entries.emplace_back();
      entry.first = node.keep(key);
      return slice_into(node, entry.second);
    });
  }

  Read<void> fingerprint_scratch(NodeScratch& node) {
    return record(k_fingerprint_members.keys, k_fingerprint_members.required, [&](std::size_t index) -> Read<void> {
      if (index == 0) return slice_into(node, node.digest);
      return slice_map(node, index == 1 ? node.components : node.cosmetic);
    });
  }

  Read<void> data_version_scratch(NodeScratch& node, NodeScratch::Input& input) {
    return record(k_data_version_members.keys, k_data_version_members.required, [&](std::size_t index) -> Read<void> {
      if (index == 0) return slice_into(node, input.value);
      if (index == 2) return slice_into(node, input.source);
      return exactness_into(input.exactness);
    });
  }

  Read<void> test_record_scratch(NodeScratch& node) {
    return record(k_test_record_members.keys, k_test_record_members.required, [&](std::size_t index) -> Read<void> {
      if (index == 1) return timestamp_into(node.tested_at);
      if (index == 0) return slice_into(node, node.tested_run_id);
      auto null = is_null();
      if (!null) return std::unexpected(null.error());
      if (*null) {
        node.has_checks = false;
        return {};
      }
      // Set before the text is read; if that fails, the node is never turned into a view.
      node.has_checks = true;
      return slice_into(node, node.checks);
    });
  }

  Read<void> node_scratch(NodeScratch& node) {
    return record(k_node_members.keys, k_node_members.required, [&](std::size_t index) -> Read<void> {
      switch (index) {
        case 0:
          return fingerprint_scratch(node);
        case 1:
          return timestamp_into(node.built_at);
        case 2:
          return slice_into(node, node.run_id);
        case 3:
          return map([&](std::string_view name) -> Read<void> {
            // `emplace_back` starts every input with `has_version` false, so returning early on
            // null leaves a named input without a version, as in `node_state`.
            NodeScratch::Input& input = node.inputs.emplace_back();
            input.name = node.keep(name);
            auto null = is_null();
            if (!null) return std::unexpected(null.error());
            if (*null) return {};
            input.has_version = true;
            return data_version_scratch(node, input);
          });
        case 4:
          return slice_map(node, node.parents);
        case 5: {
          auto null = is_null();
          if (!null) return std::unexpected(null.error());
          if (*null) return {};
          // The flag is set only after null is ruled out, so "tested": null and a missing member
          // give the same view.
          node.has_tested = true;
          return test_record_scratch(node);
        }
        default:
          node.has_checks_failed_in = true;
          return slice_into(node, node.checks_failed_in);
      }
    });
  }

  // The node read, its maps put in order, as views into the scratch.
  static NodeView view_of(NodeScratch& node) {
    // Looks texts up by slice at each comparison, so sorting moves only the small slice pairs and
    // never the bytes.
    const auto pair_key = [&](const NodeScratch::SlicePair& entry) { return node.text(entry.first); };
    const auto views = [&](std::vector<NodeScratch::SlicePair>& entries, std::vector<NodeView::Pair>& out) {
      // Has to come before the views are made: they copy the order of the entries and would
      // otherwise carry duplicates and document order to the callback.
      keep_last_in_order(entries, pair_key);
      out.clear();
      for (const auto& [key, value] : entries) out.emplace_back(node.text(key), node.text(value));
      return std::span<const NodeView::Pair>(out);
    };
    NodeView view;
    view.id = node.text(node.id);
    view.digest = node.text(node.digest);
    view.components = views(node.components, node.component_views);
    view.cosmetic = views(node.cosmetic, node.cosmetic_views);
    view.built_at = node.built_at;
    view.run_id = node.text(node.run_id);
    // Inputs get the same treatment as the other maps, by hand, because their entries hold more
    // than a pair of texts.
    keep_last_in_order(node.inputs, [&](const NodeScratch::Input& input) { return node.text(input.name); });
    node.input_views.clear();
    for (const NodeScratch::Input& input : node.inputs) {
      std::optional<NodeView::Version> version;
      if (input.has_version) {
        version = NodeView::Version{node.text(input.value), input.exactness, node.text(input.source)};
      }
      node.input_views.emplace_back(node.text(input.name), version);
    }
    // Taken only once the vector is full, since growing it could move the elements the span points
    // at.
    view.inputs = node.input_views;
    view.parents = views(node.parents, node.parent_views);
    if (node.has_tested) {
      // `checks` is an optional of its own: a node can be tested without its checks being
      // recorded, which must not look like checks with an empty name.
      view.tested = NodeView::Tested{node.text(node.tested_run_id), node.tested_at,
                                     node.has_checks ? std::optional(node.text(node.checks)) : std::nullopt};
    }
    if (node.has_checks_failed_in) view.checks_failed_in = node.text(node.checks_failed_in);
    return view;
  }

  Read<void> source_state(SourceState& source) {
    static constexpr std::array<std::string_view, 3> k_keys{"version", "observed_at", "tested"};
    // Only bit 2, "tested", is required. A source whose version or observation time is missing
    // reads the same as one where they are null.
    return record(k_keys, 0b100, [&](std::size_t index) -> Read<void> {
      if (index == 0) {
        source.version.reset();
        return optional_data_version(source.version);
      }
      if (index == 1) {
        auto at = optional_timestamp();
        if (!at) return std::unexpected(at.error());
        source.observed_at = *at;
        return {};
      }
      return test_record(source.tested);
    });
  }

  Read<TargetIdentity> target_identity() {
    static constexpr std::array<std::string_view, 6> k_keys{"name",     "profile",         "kind",
                                                            "location", "location_digest", "database"};
    TargetIdentity target;
    // Only "name" is required, and it refuses null; the other five may be missing or null, and
    // both leave the field empty.
    auto done = record(k_keys, 0b000001, [&](std::size_t index) -> Read<void> {
      if (index == 0) {
        auto name = string();
        if (!name) return std::unexpected(name.error());
        target.name = std::move(*name);
        return {};
      }
      auto text = optional_string();
      if (!text) return std::unexpected(text.error());
      // Lined up with `k_keys`, so the order of the two lists must match. The null pointer fills
      // the place of "name", which has returned above and never gets as far as the dereference.
      std::optional<std::string>* fields[] = {nullptr,          &target.profile,         &target.kind,
                                              &target.location, &target.location_digest, &target.database};
      *fields[index] = std::move(*text);
      return {};
    });
    if (!done) return std::unexpected(done.error());
    return target;
  }

  // The snapshot record; `nodes(snapshot)` reads the value of its "nodes" member.
  template <class ReadNodes>
  Read<StateSnapshot> read_snapshot_record(ReadNodes&& nodes) {
    static constexpr std::array<std::string_view, 7> k_keys{"schema_version", "parent", "created_at", "run_id",
                                                            "nodes",          "target", "sources"};
    StateSnapshot snapshot;
    // Bits 0, 2, 3 and 4 are set: "schema_version", "created_at", "run_id" and "nodes" are
    // required, while "parent", "target" and "sources" may be missing.
    auto done = record(k_keys, 0b0011101, [&](std::size_t index) -> Read<void> {
      switch (index) {
        case 0: {
          auto version = schema_version();
          if (!version) return std::unexpected(version.error());
          snapshot.schema_version = *version;
          return {};
        }
        case 1: {
          auto null = is_null();
          if (!null) return std::unexpected(null.error());
          if (*null) return {};
          // The limit is the full 64-bit range, so what is refused here is a negative number, a
          // fraction or an integer beyond 64 bits.
          auto id = unsigned_number(std::numeric_limits<std::uint64_t>::max(), "a u64");
          if (!id) return std::unexpected(id.error());
          snapshot.parent = SnapshotId{*id};
          return {};
        }
        case 2:
          return timestamp_into(snapshot.created_at);
        case 3: {
          auto run_id = string();
          if (!run_id) return std::unexpected(run_id.error());
          snapshot.run_id = std::move(*run_id);
          return {};
        }
        case 4:
          // The one step in which the two ways of reading differ; the caller's function must
          // consume the whole "nodes" value.
          return nodes(snapshot);
        case 5: {
          auto null = is_null();
          if (!null) return std::unexpected(null.error());
          // A null target is the same as none. "sources" below is stricter: it goes straight to
          // `map`, which refuses null.
          if (*null) return {};
          auto target = target_identity();
          if (!target) return std::unexpected(target.error());
          snapshot.target = std::move(*target);
          return {};
        }
        default:
          return map(
              [&](std::string_view id) -> Read<void> { return source_state(fresh_entry(snapshot.sources, id)); });
      }
    });
    if (!done) return std::unexpected(done.error());
    return snapshot;
  }

  Cursor cursor_;
  std::size_t depth_ = 0;
};

}  // namespace

// Absent fields are written as null, so the object has the same six members whatever is known
// about the target.
void write_json(json::Writer& out, const TargetIdentity& target) {
  out.begin_object();
  out.key("name").string(target.name);
  out.key("profile");
  write_optional_string(out, target.profile);
  out.key("kind");
  write_optional_string(out, target.kind);
  out.key("location");
  write_optional_string(out, target.location);
  out.key("location_digest");
  write_optional_string(out, target.location_digest);
  out.key("database");
  write_optional_string(out, target.database);
  out.end_object();
}

std::string to_json(const StateSnapshot& snapshot) {
  json::Writer out(false);
  // A node takes some 700 bytes; one allocation up front spares the copies of a growing text.
  out.reserve(1024 + snapshot.nodes.size() * 768 + snapshot.sources.size() * 384);
  out.begin_object();
  out.key("schema_version");
  // Writes the version the snapshot carries and does not work it out from the nodes;
  // `needed_version` is not consulted here.
  write_json(out, snapshot.schema_version);
  out.key("parent");
  if (snapshot.parent) {
    out.unsigned_integer(snapshot.parent->value);
  } else {
    out.null();
  }
  out.key("created_at");
  write_timestamp(out, snapshot.created_at);
  out.key("run_id").string(snapshot.run_id);
  out.key("nodes").begin_object();
  for (const auto& [id, node] : snapshot.nodes) {
    out.key(id);
    write_node(out, node);
  }
  out.end_object();
  // Target and sources are left out when there are none, and the reader accepts their absence, so
  // such a snapshot reads back as it was.
  if (snapshot.target) {
    out.key("target");
    write_json(out, *snapshot.target);
  }
  if (!snapshot.sources.empty()) {
    out.key("sources").begin_object();
    for (const auto& [id, source] : snapshot.sources) {
      out.key(id);
      write_source(out, source);
    }
    out.end_object();
  }
  out.end_object();
  return out.take();
}

std::expected<StateSnapshot, json::ParseError> read_snapshot(std::string_view text) {
  SnapshotReader reader(text);
  return reader.document();
}

std::expected<StateSnapshot, json::ParseError> read_snapshot_consuming(std::string& text) {
  SnapshotReader reader(text);
  // Must come before the read starts. Callers should treat the text as used up afterwards, whether
  // the read succeeds or fails, because parts already passed are given back on the way.
  reader.give_back_passed_text();
  return reader.document();
}

std::expected<StateSnapshot, json::ParseError> read_snapshot_nodes(std::string_view text, const OnNode& on_node) {
  // Returns the snapshot's other members with `nodes` empty; the nodes go only to `on_node`.
  SnapshotReader reader(text);
  return reader.document_by_node(on_node);
}

std::expected<StateSnapshot, json::ParseError> read_snapshot_nodes_consuming(std::string& text, const OnNode& on_node) {
  SnapshotReader reader(text);
  reader.give_back_passed_text();
  return reader.document_by_node(on_node);
}

// Copies every text, so the result may outlive the callback and the scratch the view points into.
NodeState NodeView::state() const {
  NodeState out;
  out.fingerprint.digest = std::string(digest);
  for (const auto& [name, value] : components) {
    // The hint at the end fits because a view's maps come in ascending order without repeats.
    // Entries in another order would still land in the right place, only more slowly, but for a
    // repeated key the first value would win.
    out.fingerprint.components.emplace_hint(out.fingerprint.components.end(), name, value);
  }
  for (const auto& [name, value] : cosmetic) {
    out.fingerprint.cosmetic.emplace_hint(out.fingerprint.cosmetic.end(), name, value);
  }
  out.built_at = built_at;
  out.run_id = std::string(run_id);
  for (const auto& [name, version] : inputs) {
    // Stays empty for an input without a version, and the entry is added all the same, so the
    // result has the inputs that `node_state` would have read.
    std::optional<DataVersion> kept;
    if (version) kept = DataVersion{std::string(version->value), version->exactness, std::string(version->source)};
    out.inputs.emplace_hint(out.inputs.end(), name, std::move(kept));
  }
  for (const auto& [parent, run] : parents) out.parents.emplace_hint(out.parents.end(), parent, run);
  if (tested) {
    out.tested = TestRecord{std::string(tested->run_id), tested->at,
                            tested->checks ? std::optional<std::string>(*tested->checks) : std::nullopt};
  }
  if (checks_failed_in) out.checks_failed_in = std::string(*checks_failed_in);
  return out;
}

}  // namespace nuv_core::state
