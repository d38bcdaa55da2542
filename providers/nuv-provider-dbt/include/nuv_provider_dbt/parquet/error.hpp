#pragma once
// The one error of the Parquet reader. Every malformed input ends in one of these kinds; the
// reader never throws and never trusts a size it has not checked against the file.

#include <cstdint>
#include <string>

namespace nuv_provider_dbt::parquet {

enum class ErrorKind : std::uint8_t {
  Io,           // the file could not be read
  NotParquet,   // no "PAR1" magic at both ends, or too short to hold them
  BadMetadata,  // the footer or a page header is cut short, malformed or inconsistent
  BadPage,      // a page's body does not decode (codec failure, encoding data cut short, ...)
  Unsupported,  // well-formed, but uses a codec or encoding this reader does not know
  TooLarge,     // decoding would produce more than the file's size allows
};

struct Error {
  ErrorKind kind;
  std::string detail;  // one line: what was being read and what was wrong with it
};

// The message shown to users, e.g. "invalid Parquet metadata: ...".
std::string to_string(const Error& error);

}  // namespace nuv_provider_dbt::parquet
