/*
 * Declares which JSON keys fill which members of the raw run results and sources records, and
 * offers one function to read each of the two documents. Each function hands its text to
 * `read_document`, which looks up the root record's field table and calls the reader stored with
 * each matching key. The tables come before the functions because a specialization must be
 * declared before its first use. Field order matters too: a record given as a JSON array is filled
 * by position.
 */
#include <nuv_provider_dbt/runs/raw_results.hpp>

#include "record/record_reader.hpp"

namespace nuv_provider_dbt::record {

using namespace nuv_provider_dbt::runs;
constexpr Presence Required = Presence::Required;
constexpr Presence Optional = Presence::Optional;

// Without `dbt_schema_version` the read fails with a missing field error; the other keys may be
// absent or null.
template <>
struct RecordFields<RawRunMetadata> {
  static constexpr std::string_view name = "RawRunMetadata";
  static constexpr std::array fields = {
      field<&RawRunMetadata::dbt_schema_version, Required>("dbt_schema_version"),
      field<&RawRunMetadata::invocation_id, Optional>("invocation_id"),
      field<&RawRunMetadata::invocation_started_at, Optional>("invocation_started_at"),
      field<&RawRunMetadata::generated_at, Optional>("generated_at"),
  };
};

template <>
struct RecordFields<RawArgs> {
  // Not a key but the label that error messages use for the record, as in "expected struct
  // RawArgs".
  static constexpr std::string_view name = "RawArgs";
  static constexpr std::array fields = {
      field<&RawArgs::which, Optional>("which"),
      field<&RawArgs::empty, Optional>("empty"),
      field<&RawArgs::vars, Optional>("vars"),
  };
};

template <>
struct RecordFields<RawTiming> {
  static constexpr std::string_view name = "RawTiming";
  static constexpr std::array fields = {
      field<&RawTiming::name, Required>("name"),
      field<&RawTiming::started_at, Optional>("started_at"),
      field<&RawTiming::completed_at, Optional>("completed_at"),
  };
};

// As an array, a result needs at least its first two elements: one alone fails with "invalid
// length 1, expected struct RawNodeResult with 8 elements". An absent `timing` keeps the member's
// default initializer.
template <>
struct RecordFields<RawNodeResult> {
  static constexpr std::string_view name = "RawNodeResult";
  static constexpr std::array fields = {
      field<&RawNodeResult::unique_id, Required>("unique_id"),
      field<&RawNodeResult::status, Required>("status"),
      field<&RawNodeResult::timing>("timing"),
      field<&RawNodeResult::execution_time, Optional>("execution_time"),
      field<&RawNodeResult::thread_id, Optional>("thread_id"),
      field<&RawNodeResult::adapter_response, Optional>("adapter_response"),
      field<&RawNodeResult::message, Optional>("message"),
      field<&RawNodeResult::failures, Optional>("failures"),
  };
};

template <>
struct RecordFields<RawRunResults> {
  static constexpr std::string_view name = "RawRunResults";
  static constexpr std::array fields = {
      field<&RawRunResults::metadata, Required>("metadata"),
      field<&RawRunResults::args>("args"),
      field<&RawRunResults::results>("results"),
  };
};

// Here `status` is defaulted, unlike in a node result, so an entry with only `unique_id` is
// accepted.
template <>
struct RecordFields<RawSourceResult> {
  static constexpr std::string_view name = "RawSourceResult";
  static constexpr std::array fields = {
      field<&RawSourceResult::unique_id, Required>("unique_id"),
      field<&RawSourceResult::status>("status"),
      field<&RawSourceResult::max_loaded_at, Optional>("max_loaded_at"),
  };
};

template <>
struct RecordFields<RawSources> {
  static constexpr std::string_view name = "RawSources";
  static constexpr std::array fields = {
      field<&RawSources::metadata, Required>("metadata"),
      field<&RawSources::results>("results"),
  };
};

}  // namespace nuv_provider_dbt::record

namespace nuv_provider_dbt::runs {

// Only whitespace may follow the root value. On failure the caller gets the error alone, never a
// partly filled record.
std::expected<RawRunResults, ReadFailure> read_raw_run_results(std::string_view text) {
  return record::read_document<RawRunResults>(text);
}

std::expected<RawSources, ReadFailure> read_raw_sources(std::string_view text) {
  return record::read_document<RawSources>(text);
}

}  // namespace nuv_provider_dbt::runs
