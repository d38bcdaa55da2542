#pragma once
// Relation links: a provider turns a relation name into a link to the platform's own catalog page,
// or says why there is none. The lineage views, the web pages and the MCP answers show the link or
// the reason through `RelationLinkFields`. `split_relation` and `path_segment` are the name
// functions every linker uses to build its path.

#include <nuv_core/json/writer.hpp>
#include <nuv_sdk/provider.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nuv_sdk::contracts::relation_link {

struct RelationLink {
  std::string url;
  std::string label;  // the text to show on the link
  friend bool operator==(const RelationLink&, const RelationLink&) = default;
};

// The reasons for no link, in declaration order.
struct UnsupportedTarget {
  std::optional<std::string> target_type;  // none when the project names no warehouse
  friend bool operator==(const UnsupportedTarget&, const UnsupportedTarget&) = default;
};
struct NotConfigured {
  std::string setting;
  friend bool operator==(const NotConfigured&, const NotConfigured&) = default;
};
struct BadSetting {
  std::string setting;
  std::string problem;  // phrased to follow the setting's name
  friend bool operator==(const BadSetting&, const BadSetting&) = default;
};
struct WrongPartCount {
  std::uint64_t parts = 0;
  std::uint64_t needed = 0;
  std::string relation;
  friend bool operator==(const WrongPartCount&, const WrongPartCount&) = default;
};
struct UnlinkableName {
  std::string relation;
  std::string reason;  // a failure text of split_relation or path_segment
  friend bool operator==(const UnlinkableName&, const UnlinkableName&) = default;
};
struct NoLinks {
  std::string provider;
  friend bool operator==(const NoLinks&, const NoLinks&) = default;
};
struct NoRelation {
  friend bool operator==(const NoRelation&, const NoRelation&) = default;
};

// Why there is no link. The alternatives are also reachable as NoRelationLink::NotConfigured and so on.
struct NoRelationLink {
  using UnsupportedTarget = relation_link::UnsupportedTarget;
  using NotConfigured = relation_link::NotConfigured;
  using BadSetting = relation_link::BadSetting;
  using WrongPartCount = relation_link::WrongPartCount;
  using UnlinkableName = relation_link::UnlinkableName;
  using NoLinks = relation_link::NoLinks;
  using NoRelation = relation_link::NoRelation;

  std::variant<UnsupportedTarget, NotConfigured, BadSetting, WrongPartCount, UnlinkableName, NoLinks, NoRelation> value;

  friend bool operator==(const NoRelationLink&, const NoRelationLink&) = default;
};

// The display text, such as "no warehouse link: `catalog` isn't configured".
[[nodiscard]] std::string to_string(const NoRelationLink& reason);

// A link or its absence, flattened for display and JSON.
struct RelationLinkFields {
  std::optional<std::string> relation_url;
  std::optional<std::string> relation_url_label;
  std::optional<std::string> relation_url_unavailable;  // the reason's display text

  [[nodiscard]] static RelationLinkFields from(const std::expected<RelationLink, NoRelationLink>& linked);

  friend bool operator==(const RelationLinkFields&, const RelationLinkFields&) = default;
};

// Writes "relation_url", "relation_url_label" and "relation_url_unavailable", each only when it has
// a value, as members of the object the writer is inside.
void write_json_members(nuv_core::json::Writer& out, const RelationLinkFields& fields);

// Turns a relation name, as the engine writes it, into a link. Shared read-only between threads.
class RelationLinker : public provider::Provider {
 public:
  [[nodiscard]] virtual std::expected<RelationLink, NoRelationLink> link(std::string_view relation) const = 0;
};

// The parts of a dotted relation name; a part may be quoted with `quote` (a doubled quote inside
// stands for one). Fails with a reason phrased to follow the name, such as "has an empty name".
// Invalid UTF-8 is read as U+FFFD.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> split_relation(std::string_view relation,
                                                                                  char32_t quote);

// One part as one URL path segment: RFC 3986 unreserved bytes kept, every other byte as %XX.
// Fails for an empty part, "." and "..".
[[nodiscard]] std::expected<std::string, std::string> path_segment(std::string_view part);

}  // namespace nuv_sdk::contracts::relation_link
