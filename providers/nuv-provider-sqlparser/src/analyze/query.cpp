#include <nuv_provider_sqlparser/analyze.hpp>

namespace nuv_provider_sqlparser::analyze {

// The column walk is not built yet: every statement that reaches it fails the walk, so `analyze`
// gives the opaque result with the statement's relations.
Walk<QueryOut> analyze_query(AnalyzeContext& /*context*/, const sql::Node& /*query*/, const CteScope& /*ctes*/,
                             const Scope* /*outer*/) {
  return std::unexpected(std::string("column lineage is not traced yet"));
}

}  // namespace nuv_provider_sqlparser::analyze
