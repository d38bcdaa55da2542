/*
 * Turns a relation name into the URL of its page in the workspace, with the settings checked
 * before a link is asked for. The constructor normalizes the host through `base` and looks for a
 * workspace id in the result; `with_workspace_id` may then set the id or replace it with an error.
 * Both outcomes are stored as `std::expected` members, and `link` gives back a stored error before
 * it looks at the relation. Splitting the name and making path segments are left to the SDK's
 * relation_link helpers.
 */
#include <nuv_provider_databricks/catalog_explorer.hpp>

#include <nuv_core/text/white_space.hpp>

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

namespace nuv_provider_databricks::catalog_explorer {

namespace {

namespace relation_link = nuv_sdk::contracts::relation_link;

constexpr std::string_view k_not_https = "must be an https:// workspace URL";
constexpr std::string_view k_has_path = "must be the workspace's URL alone, with no path or query string";
constexpr std::string_view k_has_user = "must not carry a user name or password";
constexpr std::string_view k_not_host_name = "isn't a host name";
constexpr std::string_view k_not_an_id = "must be the workspace's numeric id";
constexpr std::string_view k_id_differs = "differs from the workspace id in `host`";

NoRelationLink bad_setting(std::string_view setting, std::string_view problem) {
  return NoRelationLink{relation_link::BadSetting{std::string(setting), std::string(problem)}};
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view text) { return !text.empty() && std::ranges::all_of(text, is_ascii_digit); }

// Dots and hyphens are allowed inside the name but not at either end. A colon or bracket is
// refused too, so an IPv6 literal never passes.
bool is_host_name(std::string_view name) {
  if (name.empty() || name.front() == '-' || name.front() == '.' || name.back() == '-' || name.back() == '.') {
    return false;
  }
  return std::ranges::all_of(name, [](char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
  });
}

// A port as an unsigned 16-bit number: digits after at most one "+", no sign alone.
bool is_port(std::string_view port) {
  if (!port.empty() && port.front() == '+') port.remove_prefix(1);
  if (!all_digits(port)) return false;
  // The 16-bit type sets the upper bound: 65535 parses, while 65536 makes from_chars report an
  // out-of-range error.
  std::uint16_t value = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  return error == std::errc{} && end == port.data() + port.size();
}

}  // namespace

std::expected<std::string, NoRelationLink> base(std::optional<std::string_view> host) {
  const std::string_view trimmed = host ? nuv_core::text::trim_white_space(*host) : std::string_view{};
  // An unset host and one of white space alone both count as not configured, which is a different
  // answer from a bad setting.
  if (trimmed.empty()) return std::unexpected(NoRelationLink{relation_link::NotConfigured{"host"}});

  std::string_view rest = trimmed;
  if (const std::size_t scheme_end = trimmed.find("://"); scheme_end != std::string_view::npos) {
    const std::string_view scheme = trimmed.substr(0, scheme_end);
    const bool https = scheme.size() == 5 && std::ranges::equal(scheme, std::string_view("https"),
                                                                [](char a, char b) { return ascii_lower(a) == b; });
    if (!https) return std::unexpected(bad_setting("host", k_not_https));
    rest = trimmed.substr(scheme_end + 3);
  }
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find_first_of("#/?") != std::string_view::npos) return std::unexpected(bad_setting("host", k_has_path));
  if (rest.find('@') != std::string_view::npos) return std::unexpected(bad_setting("host", k_has_user));

  // The last colon starts the port. An earlier one stays in the name, where is_host_name refuses
  // it, and "h:" fails because an empty port has no digits.
  const std::size_t colon = rest.rfind(':');
  const std::string_view name = colon == std::string_view::npos ? rest : rest.substr(0, colon);
  if (!is_host_name(name) || (colon != std::string_view::npos && !is_port(rest.substr(colon + 1)))) {
    return std::unexpected(bad_setting("host", k_not_host_name));
  }

  std::string url = "https://";
  url.reserve(url.size() + rest.size());
  std::ranges::transform(rest, std::back_inserter(url), ascii_lower);
  return url;
}

std::optional<std::string> workspace_in_host(std::string_view base_url) {
  constexpr std::string_view scheme = "https://";
  if (!base_url.starts_with(scheme)) return std::nullopt;
  std::string_view host = base_url.substr(scheme.size());
  host = host.substr(0, host.find(':'));

  const std::size_t first_dot = host.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  const std::size_t second_dot = host.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos) return std::nullopt;
  const std::string_view first = host.substr(0, first_dot);
  const std::string_view second = host.substr(first_dot + 1, second_dot - first_dot - 1);
  // Everything after the second dot must equal a known domain. "adb-12.3.azuredatabricks.net"
  // splits into "adb-12", "3" and "azuredatabricks.net"; one more label in front would shift the
  // split and give no id.
  const std::string_view domain = host.substr(second_dot + 1);

  std::string_view candidate;
  if (domain == k_azure_domain) {
    if (!first.starts_with("adb-")) return std::nullopt;
    candidate = first.substr(4);
  } else if (domain == k_gcp_domain) {
    candidate = first;
  } else {
    return std::nullopt;
  }
  // The parse error is dropped on purpose: a host without a readable id is still a valid host, and
  // links then go without one.
  if (!all_digits(second) || !parse_workspace_id(candidate)) return std::nullopt;
  return std::string(candidate);
}

std::expected<std::string, NoRelationLink> parse_workspace_id(std::string_view text) {
  std::uint64_t value = 0;
  // The empty check inside all_digits runs first, so front() has a character to read. from_chars
  // bounds the value: 18446744073709551615 passes and 18446744073709551616 is out of range.
  const bool valid = all_digits(text) && text.front() != '0' &&
                     std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc{};
  if (!valid) return std::unexpected(bad_setting("workspace_id", k_not_an_id));
  return std::string(text);
}

// `workspace_id_` reads `base_`, so `base_` must stay declared first in the class. A bad host
// leaves the id empty rather than failed, since `link` reports the host's error anyway.
CatalogExplorer::CatalogExplorer(std::string_view host, std::string provider)
    : base_(catalog_explorer::base(host)),
      workspace_id_(base_ ? workspace_in_host(*base_) : std::nullopt),
      provider_(std::move(provider)) {}

CatalogExplorer CatalogExplorer::with_workspace_id(std::optional<std::string_view> id) && {
  // No id keeps what the host gave. An id that is given but blank goes on to the parser and
  // becomes an error.
  if (!id) return std::move(*this);
  std::expected<std::string, NoRelationLink> parsed = parse_workspace_id(nuv_core::text::trim_white_space(*id));
  if (!parsed) {
    workspace_id_ = std::unexpected(std::move(parsed.error()));
  } else if (workspace_id_ && workspace_id_->has_value() && **workspace_id_ != *parsed) {
    // Comparing the texts is enough, because neither id can have a leading zero and so each number
    // has one spelling.
    workspace_id_ = std::unexpected(bad_setting("workspace_id", k_id_differs));
  } else {
    workspace_id_ = std::optional<std::string>(std::move(*parsed));
  }
  return std::move(*this);
}

nuv_sdk::provider::ProviderInfo CatalogExplorer::info() const {
  return {"databricks", provider_, "0.0.1",
          nuv_core::capability::CapabilitySet{nuv_core::capability::KnownCapability::RelationLink}};
}

std::expected<RelationLink, NoRelationLink> CatalogExplorer::link(std::string_view relation) const {
  // The host's error comes first, so when both settings are bad the caller hears about the host.
  if (!base_) return std::unexpected(base_.error());
  if (!workspace_id_) return std::unexpected(workspace_id_.error());

  const std::string_view trimmed = nuv_core::text::trim_white_space(relation);
  std::expected<std::vector<std::string>, std::string> parts = relation_link::split_relation(trimmed, U'`');
  if (!parts) {
    return std::unexpected(NoRelationLink{relation_link::UnlinkableName{std::string(trimmed), std::move(parts.error())}});
  }
  constexpr std::uint64_t needed = 3;
  if (parts->size() != needed) {
    return std::unexpected(NoRelationLink{relation_link::WrongPartCount{parts->size(), needed, std::string(trimmed)}});
  }

  std::string url = fmt::format("{}/explore/data", *base_);
  for (const std::string& part : *parts) {
    std::expected<std::string, std::string> segment = relation_link::path_segment(part);
    if (!segment) {
      return std::unexpected(
          NoRelationLink{relation_link::UnlinkableName{std::string(trimmed), std::move(segment.error())}});
    }
    url.push_back('/');
    url.append(*segment);
  }
  // The outer expected was checked above; the inner optional may still be empty, and the URL then
  // ends at the table. With id 12, "main.sales.orders" gives
  // "/explore/data/main/sales/orders?o=12" after the base.
  if (const std::optional<std::string>& id = *workspace_id_) {
    url.append("?o=");
    url.append(*id);
  }
  return RelationLink{std::move(url), std::string(k_link_label)};
}

}  // namespace nuv_provider_databricks::catalog_explorer
