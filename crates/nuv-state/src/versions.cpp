/*
 * Gives a source the data version from the best place that has one, and notes as evidence how it
 * was picked. For a source, a capability counts as available only if some reading of it holds a
 * version for that very source. The strategy chosen from those then leads back to the reading,
 * whose version and time are copied over. Strategies passed over leave the reason they gave no
 * version.
 */
#include <nuv_state/versions.hpp>

#include <nuv_core/strategy/choose.hpp>

#include <fmt/format.h>

#include <utility>

namespace nuv_state::versions {
namespace {

using nuv_core::capability::Capability;
using nuv_core::capability::CapabilitySet;
using nuv_core::capability::KnownCapability;
using nuv_core::state::DataVersion;
using nuv_core::state::Evidence;
using nuv_core::state::Exactness;

// The capability a strategy's version comes from; none for the fallback.
using Origin = std::optional<KnownCapability>;

// An entry holds the strategy's name, the capabilities it needs and the one its version is read
// from. The last two have to agree, because `choose_for` looks the version up by origin without
// checking the result.
std::vector<nuv_core::strategy::Strategy<Origin>> strategies() {
  return {
      {"relation_versions", {KnownCapability::RelationVersions}, KnownCapability::RelationVersions},
      {"source_freshness", {KnownCapability::SourceFreshness}, KnownCapability::SourceFreshness},
      {"no_version", {}, std::nullopt},
  };
}

// An answer counts only under a capability its reading declares; null means either that one isn't
// declared or that the source has no answer. The pointer refers into `reading`.
const VersionAnswer* answer_of(const VersionReading& reading, const Capability& capability, const std::string& id) {
  if (!reading.capabilities.contains(capability)) return nullptr;
  auto found = reading.answers.find(id);
  return found == reading.answers.end() ? nullptr : &found->second;
}

// The first reading of the capability that has a version for the source, in list order.
const VersionReading* version_reading(const std::vector<VersionReading>& readings, const Capability& capability,
                                      const std::string& id) {
  for (const VersionReading& reading : readings) {
    const VersionAnswer* answer = answer_of(reading, capability, id);
    if (answer != nullptr && std::holds_alternative<DataVersion>(*answer)) return &reading;
  }
  return nullptr;
}

// Why the capability gave no version: the first reason a reading of it gave.
std::string skip_reason(const std::vector<VersionReading>& readings, const Capability& capability,
                        const std::string& id) {
  for (const VersionReading& reading : readings) {
    const VersionAnswer* answer = answer_of(reading, capability, id);
    if (answer != nullptr) {
      if (const NoVersion* none = std::get_if<NoVersion>(answer)) return none->reason;
    }
  }
  // Reached when no reading of the capability holds an answer for the source.
  return "not reported";
}

void choose_for(Source& source, const std::vector<VersionReading>& readings) {
  // If relation versions answer `NoVersion` for a source and freshness has a version, only
  // freshness is available. The evidence then names `source_freshness` and lists
  // `relation_versions` as skipped with that answer's reason.
  CapabilitySet available;
  for (const KnownCapability capability : {KnownCapability::RelationVersions, KnownCapability::SourceFreshness}) {
    if (version_reading(readings, capability, source.id) != nullptr) available.insert(capability);
  }
  auto choice = nuv_core::strategy::choose(available, strategies());
  // The list ends with a fallback that needs nothing, so a choice is always made.
  if (!choice) return;

  // Cleared first so that the fallback, which sets neither, doesn't leave values from before.
  source.version.reset();
  source.observed_at.reset();
  if (const Origin& origin = choice->chosen.value) {
    // This can't be null and the answer does hold a `DataVersion`: the strategy needed this
    // capability, which became available only through the same lookup.
    const VersionReading* reading = version_reading(readings, *origin, source.id);
    source.version = std::get<DataVersion>(reading->answers.find(source.id)->second);
    source.observed_at = reading->observed_at;
  }
  const Exactness exactness = source.version ? source.version->exactness : Exactness::None;
  // Replaces whatever evidence the source had, so choosing again doesn't pile up items.
  source.evidence.clear();
  source.evidence.push_back(Evidence{"source_version_strategy", source.id, choice->chosen.name, exactness});
  if (source.version) {
    source.evidence.push_back(Evidence{"source_version_origin", source.id, source.version->source, exactness});
  }
  // The strategies that need something need exactly one capability, so the first missing one
  // explains the whole skip.
  for (const nuv_core::strategy::Skipped& skipped : choice->skipped) {
    source.evidence.push_back(Evidence{
        "source_version_skipped", source.id,
        fmt::format("{}: {}", skipped.name, skip_reason(readings, skipped.missing.front(), source.id)),
        Exactness::None});
  }
}

}  // namespace

void choose_source_versions(std::vector<Source>& sources, const std::vector<VersionReading>& readings) {
  for (Source& source : sources) choose_for(source, readings);
}

}  // namespace nuv_state::versions
