#include <nuv_core/state/snapshot_json.hpp>

#include <nuv_core/json/writer.hpp>

#include <array>
#include <iterator>
#include <cstdint>
#include <limits>
#include <span>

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
    if (version) {
      write_data_version(out, *version);
    } else {
      out.null();
    }
  }
  out.end_object();
  out.key("parents").begin_object();
  for (const auto& [parent, run_id] : node.parents) out.key(parent).string(run_id);
  out.end_object();
  if (node.tested) {
    out.key("tested");
    write_test_record(out, *node.tested);
  }
  out.end_object();
}

void write_source(json::Writer& out, const SourceState& source) {
  out.begin_object();
  out.key("version");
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

// Sets a map entry, the last value of a repeated key winning. Stored documents list their keys in
// ascending order, so the entry usually goes at the end, where a hint finds its place at once.
template <class Map, class Mapped>
void put_last_wins(Map& map, std::string key, Mapped&& value) {
  if (!map.empty()) {
    const auto last = std::prev(map.end());
    if (last->first < key) {
      map.emplace_hint(map.end(), std::move(key), std::forward<Mapped>(value));
      return;
    }
  }
  map.insert_or_assign(std::move(key), std::forward<Mapped>(value));
}

// A typed reader over one document. `depth_` counts the containers open above the next value, so
// values skipped under unknown keys are held to the same nesting limit as every JSON read.
class SnapshotReader {
 public:
  explicit SnapshotReader(std::string_view text) : cursor_(text) {}

  Read<StateSnapshot> document() {
    auto snapshot = read_snapshot_record();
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
    std::uint32_t seen = 0;
    while (true) {
      auto key = cursor_.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      std::size_t index = keys.size();
      for (std::size_t candidate = 0; candidate < keys.size(); ++candidate) {
        if (keys[candidate] == **key) {
          index = candidate;
          break;
        }
      }
      if (index == keys.size()) {
        if (auto skipped = skip(); !skipped) return skipped;
        continue;
      }
      if (seen & (1u << index)) {
        return std::unexpected(
            cursor_.error_after(ErrorKind::DuplicateField, "duplicate field `" + std::string(keys[index]) + "`"));
      }
      seen |= 1u << index;
      if (auto member = on_member(index); !member) return member;
    }
    leave();
    for (std::size_t index = 0; index < keys.size(); ++index) {
      if ((required & (1u << index)) && !(seen & (1u << index))) {
        return std::unexpected(
            cursor_.error_after(ErrorKind::MissingField, "missing field `" + std::string(keys[index]) + "`"));
      }
    }
    return {};
  }

  // Walks a map: every member's value is read by `on_entry(key)`; a repeated key is the caller's
  // to overwrite. null is refused: a map may only be absent.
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
      std::string name(**key);
      if (auto entry = on_entry(std::move(name)); !entry) return entry;
    }
    leave();
    return {};
  }

  Read<void> enter() {
    if (depth_ + 1 > json::k_max_depth) {
      return std::unexpected(cursor_.error_here(ErrorKind::RecursionLimit, "recursion limit exceeded"));
    }
    if (auto begun = cursor_.begin_object(); !begun) return begun;
    ++depth_;
    return {};
  }
  void leave() { --depth_; }

  Read<void> skip() {
    auto value = cursor_.read_value(depth_);
    if (!value) return std::unexpected(value.error());
    return {};
  }

  ParseError invalid_type(std::string_view expected) {
    std::string message = "invalid type: " + cursor_.describe_next() + ", expected " + std::string(expected);
    return cursor_.error_here(ErrorKind::InvalidType, std::move(message));
  }

  Read<bool> is_null() {
    auto peeked = cursor_.peek();
    if (!peeked) return std::unexpected(peeked.error());
    if (*peeked != Token::Null) return false;
    if (auto null = cursor_.read_null(); !null) return std::unexpected(null.error());
    return true;
  }

  Read<std::string> string() {
    auto peeked = cursor_.peek();
    if (!peeked) return std::unexpected(peeked.error());
    if (*peeked != Token::String) return std::unexpected(invalid_type("a string"));
    return cursor_.read_string();
  }

  Read<std::optional<std::string>> optional_string() {
    auto null = is_null();
    if (!null) return std::unexpected(null.error());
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

  Read<std::optional<Timestamp>> optional_timestamp() {
    auto null = is_null();
    if (!null) return std::unexpected(null.error());
    if (*null) return std::optional<Timestamp>{};
    auto at = timestamp();
    if (!at) return std::unexpected(at.error());
    return std::optional<Timestamp>{*at};
  }

  Read<SchemaVersion> schema_version() { return read_schema_version(cursor_); }

  Read<DigestMap> digests() {
    DigestMap digests;
    auto done = map([&](std::string name) -> Read<void> {
      auto digest = string();
      if (!digest) return std::unexpected(digest.error());
      put_last_wins(digests, std::move(name), std::move(*digest));
      return {};
    });
    if (!done) return std::unexpected(done.error());
    return digests;
  }

  Read<Fingerprint> fingerprint() {
    static constexpr std::array<std::string_view, 3> k_keys{"digest", "components", "cosmetic"};
    Fingerprint fingerprint;
    auto done = record(k_keys, 0b011, [&](std::size_t index) -> Read<void> {
      if (index == 0) {
        auto digest = string();
        if (!digest) return std::unexpected(digest.error());
        fingerprint.digest = std::move(*digest);
        return {};
      }
      auto digests_read = digests();
      if (!digests_read) return std::unexpected(digests_read.error());
      (index == 1 ? fingerprint.components : fingerprint.cosmetic) = std::move(*digests_read);
      return {};
    });
    if (!done) return std::unexpected(done.error());
    return fingerprint;
  }

  Read<DataVersion> data_version() {
    static constexpr std::array<std::string_view, 3> k_keys{"value", "exactness", "source"};
    DataVersion version;
    auto done = record(k_keys, 0b111, [&](std::size_t index) -> Read<void> {
      auto text = string();
      if (!text) return std::unexpected(text.error());
      if (index == 0) {
        version.value = std::move(*text);
      } else if (index == 2) {
        version.source = std::move(*text);
      } else if (auto exactness = exactness_from_name(*text)) {
        version.exactness = *exactness;
      } else {
        return std::unexpected(cursor_.error_after(
            ErrorKind::InvalidValue,
            "unknown variant `" + *text + "`, expected one of `none`, `inferred`, `proxy`, `semantic`, `exact`"));
      }
      return {};
    });
    if (!done) return std::unexpected(done.error());
    return version;
  }

  Read<std::optional<DataVersion>> optional_data_version() {
    auto null = is_null();
    if (!null) return std::unexpected(null.error());
    if (*null) return std::optional<DataVersion>{};
    auto version = data_version();
    if (!version) return std::unexpected(version.error());
    return std::optional<DataVersion>{std::move(*version)};
  }

  Read<TestRecord> test_record() {
    static constexpr std::array<std::string_view, 3> k_keys{"run_id", "at", "checks"};
    TestRecord tested;
    auto done = record(k_keys, 0b011, [&](std::size_t index) -> Read<void> {
      if (index == 1) {
        auto at = timestamp();
        if (!at) return std::unexpected(at.error());
        tested.at = *at;
        return {};
      }
      if (index == 0) {
        auto run_id = string();
        if (!run_id) return std::unexpected(run_id.error());
        tested.run_id = std::move(*run_id);
        return {};
      }
      auto checks = optional_string();
      if (!checks) return std::unexpected(checks.error());
      tested.checks = std::move(*checks);
      return {};
    });
    if (!done) return std::unexpected(done.error());
    return tested;
  }

  Read<std::optional<TestRecord>> optional_test_record() {
    auto null = is_null();
    if (!null) return std::unexpected(null.error());
    if (*null) return std::optional<TestRecord>{};
    auto tested = test_record();
    if (!tested) return std::unexpected(tested.error());
    return std::optional<TestRecord>{std::move(*tested)};
  }

  Read<NodeState> node_state() {
    static constexpr std::array<std::string_view, 6> k_keys{"fingerprint", "built_at", "run_id",
                                                            "inputs",      "parents",  "tested"};
    NodeState node;
    auto done = record(k_keys, 0b001111, [&](std::size_t index) -> Read<void> {
      switch (index) {
        case 0: {
          auto fingerprint_read = fingerprint();
          if (!fingerprint_read) return std::unexpected(fingerprint_read.error());
          node.fingerprint = std::move(*fingerprint_read);
          return {};
        }
        case 1: {
          auto at = timestamp();
          if (!at) return std::unexpected(at.error());
          node.built_at = *at;
          return {};
        }
        case 2: {
          auto run_id = string();
          if (!run_id) return std::unexpected(run_id.error());
          node.run_id = std::move(*run_id);
          return {};
        }
        case 3:
          return map([&](std::string input) -> Read<void> {
            auto version = optional_data_version();
            if (!version) return std::unexpected(version.error());
            put_last_wins(node.inputs, std::move(input), std::move(*version));
            return {};
          });
        case 4:
          return map([&](std::string parent) -> Read<void> {
            auto run_id = string();
            if (!run_id) return std::unexpected(run_id.error());
            put_last_wins(node.parents, std::move(parent), std::move(*run_id));
            return {};
          });
        default: {
          auto tested = optional_test_record();
          if (!tested) return std::unexpected(tested.error());
          node.tested = std::move(*tested);
          return {};
        }
      }
    });
    if (!done) return std::unexpected(done.error());
    return node;
  }

  Read<SourceState> source_state() {
    static constexpr std::array<std::string_view, 3> k_keys{"version", "observed_at", "tested"};
    SourceState source;
    auto done = record(k_keys, 0b100, [&](std::size_t index) -> Read<void> {
      if (index == 0) {
        auto version = optional_data_version();
        if (!version) return std::unexpected(version.error());
        source.version = std::move(*version);
      } else if (index == 1) {
        auto at = optional_timestamp();
        if (!at) return std::unexpected(at.error());
        source.observed_at = *at;
      } else {
        auto tested = test_record();
        if (!tested) return std::unexpected(tested.error());
        source.tested = std::move(*tested);
      }
      return {};
    });
    if (!done) return std::unexpected(done.error());
    return source;
  }

  Read<TargetIdentity> target_identity() {
    static constexpr std::array<std::string_view, 6> k_keys{"name",     "profile",         "kind",
                                                            "location", "location_digest", "database"};
    TargetIdentity target;
    auto done = record(k_keys, 0b000001, [&](std::size_t index) -> Read<void> {
      if (index == 0) {
        auto name = string();
        if (!name) return std::unexpected(name.error());
        target.name = std::move(*name);
        return {};
      }
      auto text = optional_string();
      if (!text) return std::unexpected(text.error());
      std::optional<std::string>* fields[] = {nullptr,          &target.profile,         &target.kind,
                                              &target.location, &target.location_digest, &target.database};
      *fields[index] = std::move(*text);
      return {};
    });
    if (!done) return std::unexpected(done.error());
    return target;
  }

  Read<StateSnapshot> read_snapshot_record() {
    static constexpr std::array<std::string_view, 7> k_keys{"schema_version", "parent", "created_at", "run_id",
                                                            "nodes",          "target", "sources"};
    StateSnapshot snapshot;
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
          auto id = unsigned_number(std::numeric_limits<std::uint64_t>::max(), "a u64");
          if (!id) return std::unexpected(id.error());
          snapshot.parent = SnapshotId{*id};
          return {};
        }
        case 2: {
          auto at = timestamp();
          if (!at) return std::unexpected(at.error());
          snapshot.created_at = *at;
          return {};
        }
        case 3: {
          auto run_id = string();
          if (!run_id) return std::unexpected(run_id.error());
          snapshot.run_id = std::move(*run_id);
          return {};
        }
        case 4:
          return map([&](std::string id) -> Read<void> {
            auto node = node_state();
            if (!node) return std::unexpected(node.error());
            put_last_wins(snapshot.nodes, std::move(id), std::move(*node));
            return {};
          });
        case 5: {
          auto null = is_null();
          if (!null) return std::unexpected(null.error());
          if (*null) return {};
          auto target = target_identity();
          if (!target) return std::unexpected(target.error());
          snapshot.target = std::move(*target);
          return {};
        }
        default:
          return map([&](std::string id) -> Read<void> {
            auto source = source_state();
            if (!source) return std::unexpected(source.error());
            put_last_wins(snapshot.sources, std::move(id), std::move(*source));
            return {};
          });
      }
    });
    if (!done) return std::unexpected(done.error());
    return snapshot;
  }

  Cursor cursor_;
  std::size_t depth_ = 0;
};

}  // namespace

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

}  // namespace nuv_core::state
