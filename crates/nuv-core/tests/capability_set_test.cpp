/*
 * Checks that capabilities compare by their name text, whether they come from the known list or
 * from free text. A set therefore keeps one name order and holds a name once. The sets are turned
 * into strings before comparing, so a failure prints readable names.
 */
#include <nuv_core/capability/capability.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuv_core::capability {
namespace {

std::vector<std::string> names_of(const std::vector<Capability>& capabilities) {
  std::vector<std::string> names;
  for (const Capability& capability : capabilities) names.push_back(to_string(capability));
  return names;
}

TEST(Capability, OrdersByNameText) {
  // The members are given out of name order, so the expected list shows the set's own sorting.
  CapabilitySet set{KnownCapability::RelationVersions, KnownCapability::RelationProbe, KnownCapability::RelationLink,
                    KnownCapability::RelationExistence, KnownCapability::ColumnUsage};
  std::vector<std::string> names;
  for (const Capability& capability : set) names.push_back(to_string(capability));
  EXPECT_EQ(names, (std::vector<std::string>{"column_usage", "relation_existence", "relation_link", "relation_probe",
                                             "relation_versions"}));
  // A name that is a prefix of another sorts before it.
  EXPECT_LT(Capability::other("a"), Capability::other("ab"));
}

TEST(Capability, OtherWithAKnownNameIsTheSameMember) {
  CapabilitySet set{Capability::other("relation_link"), Capability::other("delta_versions")};
  EXPECT_TRUE(set.contains(KnownCapability::RelationLink));
  // The member is already there from free text, so insert reports false and the size stays 2.
  EXPECT_FALSE(set.insert(KnownCapability::RelationLink));
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(Capability::from_name("run_events").known(), KnownCapability::RunEvents);
  EXPECT_EQ(Capability::from_name("delta_versions").known(), std::nullopt);
  EXPECT_EQ(to_string(Capability::from_name("delta_versions")), "delta_versions");
}

TEST(CapabilitySet, MissingListsTheRequiredMembersNotAvailable) {
  const CapabilitySet required{KnownCapability::RelationExistence};
  // The receiver holds what is available and the argument what is required. Swapped, this call
  // would give run_events instead.
  EXPECT_EQ(names_of(CapabilitySet{KnownCapability::RunEvents}.missing(required)),
            (std::vector<std::string>{"relation_existence"}));
  EXPECT_TRUE(CapabilitySet{KnownCapability::RelationExistence}.missing(required).empty());
  EXPECT_TRUE(CapabilitySet{}.missing(CapabilitySet{}).empty());
  EXPECT_EQ(names_of(CapabilitySet{}.missing({KnownCapability::RunEvents, KnownCapability::ChangeTracking})),
            (std::vector<std::string>{"change_tracking", "run_events"}));
}

}  // namespace
}  // namespace nuv_core::capability
