/*
 * Checks the lower-case, underscored names that to_string gives a sample of enumeration values,
 * and that Basis values compare by strength, which makes the order of its enumerators part of the
 * contract.
 */
#include <nuv_erd/erd.hpp>

#include <gtest/gtest.h>

namespace {

TEST(ErdNames, EnumerationsInTheirWrittenSpelling) {
  EXPECT_EQ(nuv_erd::to_string(nuv_erd::EntityKind::Snapshot), "snapshot");
  EXPECT_EQ(nuv_erd::to_string(nuv_erd::Basis::Inferred), "inferred");
  EXPECT_EQ(nuv_erd::to_string(nuv_erd::Basis::Declared), "declared");
  EXPECT_EQ(nuv_erd::to_string(nuv_erd::Cardinality::ManyToOne), "many_to_one");
  EXPECT_EQ(nuv_erd::to_string(nuv_erd::Cardinality::OneToOne), "one_to_one");
  // Strength is the declaration order: stronger evidence compares greater.
  EXPECT_LT(nuv_erd::Basis::Joined, nuv_erd::Basis::Tested);
}

}  // namespace
