/*
 * Turns a build error into one line of text for a reader. to_string visits the error's detail with
 * Text, which has an overload for each kind of failure. Names and relations stand in backquotes,
 * while a cycle or an analyzer's own error is rendered by its library's to_string.
 */
#include <nuv_lineage/build/build.hpp>

#include <fmt/format.h>

namespace nuv_lineage::build {
namespace {

struct Text {
  std::string operator()(const DuplicateNode& error) const { return fmt::format("duplicate node id `{}`", error.name); }
  std::string operator()(const DuplicateRelation& error) const {
    return fmt::format("nodes `{}` and `{}` both build `{}`", error.earlier, error.later,
                       nuv_core::lineage::to_string(error.relation));
  }
  std::string operator()(const DependencyCycle& error) const {
    return fmt::format("dependency cycle: {}", nuv_core::graph::to_string(error.cycle));
  }
  std::string operator()(const AnalyzerFailed& error) const {
    return fmt::format("analyzer failed on `{}`: {}", error.node, nuv_sdk::error::to_string(error.error));
  }
};

}  // namespace

std::string to_string(const BuildError& error) { return std::visit(Text{}, error.detail); }

}  // namespace nuv_lineage::build
