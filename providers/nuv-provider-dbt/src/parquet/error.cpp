/*
 * Turns an Error into a readable message, using its kind to pick the prefix and appending its
 * detail unchanged.
 */
#include <nuv_provider_dbt/parquet/error.hpp>

#include <fmt/format.h>

namespace nuv_provider_dbt::parquet {

std::string to_string(const Error& error) {
  switch (error.kind) {
    case ErrorKind::Io: return fmt::format("cannot read the Parquet file: {}", error.detail);
    case ErrorKind::NotParquet: return fmt::format("not a Parquet file: {}", error.detail);
    case ErrorKind::BadMetadata: return fmt::format("invalid Parquet metadata: {}", error.detail);
    case ErrorKind::BadPage: return fmt::format("invalid Parquet page: {}", error.detail);
    case ErrorKind::Unsupported: return fmt::format("unsupported Parquet feature: {}", error.detail);
    case ErrorKind::TooLarge: return fmt::format("Parquet file too large to decode: {}", error.detail);
  }
  // Reached only if `kind` holds a value with no case above; the detail then stands alone, without
  // a prefix.
  return error.detail;
}

}  // namespace nuv_provider_dbt::parquet
