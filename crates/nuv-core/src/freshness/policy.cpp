/*
 * Writes freshness policies and loaded-at sources as JSON, and decides whether a policy permits
 * reuse. The write_json overloads call one another for nested values, and a variant becomes an
 * object whose "kind" names the alternative held, followed by that alternative's own fields if it
 * has some.
 */
#include <nuv_core/freshness/policy.hpp>

#include <nuv_core/util/overloaded.hpp>

#include <algorithm>

namespace nuv_core::freshness {
using nuv_core::util::Overloaded;

std::string_view to_string(FreshDataFrom from) {
  switch (from) {
    case FreshDataFrom::Any:
      return "any";
    case FreshDataFrom::All:
      return "all";
  }
  // Reached only by a value outside the enumerators. With no default case above, compilers can
  // warn when a new enumerator is not handled.
  return "any";
}

// A single unknown setting is enough to forbid reuse, whereas an unapplied one forbids it only if
// its blocks_reuse is set. With both lists empty the answer is true.
bool FreshnessPolicy::allows_reuse() const {
  return unknown.empty() && std::none_of(unapplied.begin(), unapplied.end(),
                                         [](const UnappliedSetting& setting) { return setting.blocks_reuse; });
}

void write_json(json::Writer& out, const FreshnessPolicy& policy) {
  out.begin_object();
  write_members(out, policy);
  out.end_object();
}

// Writes the members without the surrounding braces, so the caller must already have an object
// open and can add members of its own to it.
void write_members(json::Writer& out, const FreshnessPolicy& policy) {
  out.key("lag_tolerance_secs").unsigned_integer(policy.lag_tolerance_secs);
  out.key("require_fresh_data_from").string(to_string(policy.require_fresh_data_from));
  // The key has to be followed directly by its value, which the next call writes as a whole
  // object.
  out.key("origin");
  write_json(out, policy.origin);
  out.key("unapplied").begin_array();
  for (const UnappliedSetting& setting : policy.unapplied) write_json(out, setting);
  out.end_array();
  out.key("unknown");
  out.string_array(policy.unknown);
}

void write_json(json::Writer& out, const PolicyOrigin& origin) {
  out.begin_object();
  // There is no catch-all lambda, so an alternative added to the variant fails to compile until it
  // gets a form here.
  std::visit(Overloaded{
                 [&](const ConfiguredOrigin& configured) {
                   out.key("kind").string("configured");
                   out.key("settings");
                   out.string_array(configured.settings);
                 },
                 [&](const FormatDefaultOrigin& format_default) {
                   out.key("kind").string("format_default");
                   out.key("reason").string(format_default.reason);
                 },
                 [&](const ConservativeDefaultOrigin&) { out.key("kind").string("conservative_default"); },
             },
             origin);
  out.end_object();
}

void write_json(json::Writer& out, const UnappliedSetting& setting) {
  out.begin_object();
  out.key("setting").string(setting.setting);
  out.key("value").string(setting.value);
  out.key("blocks_reuse").boolean(setting.blocks_reuse);
  out.key("reason").string(setting.reason);
  out.end_object();
}

void write_json(json::Writer& out, const LoadedAt& loaded_at) {
  out.begin_object();
  std::visit(Overloaded{
                 [&](const LoadedAtField& field) {
                   out.key("kind").string("field");
                   out.key("value").string(field.column);
                 },
                 [&](const LoadedAtQuery& query) {
                   out.key("kind").string("query");
                   out.key("value").string(query.query);
                 },
                 [&](const LoadedAtWarehouseMetadata&) { out.key("kind").string("warehouse_metadata"); },
             },
             loaded_at);
  out.end_object();
}

}  // namespace nuv_core::freshness
