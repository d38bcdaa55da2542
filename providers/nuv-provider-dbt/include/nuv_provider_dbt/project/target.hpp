#pragma once
// Which dbt target a run builds in. The executor's target check has dbt compile a small inline
// snippet whose compiled text is one JSON object describing the active target; `parse` finds it
// among dbt's JSON log lines. Locations pass through `strip_credentials`, so no user name,
// password or connection parameter is ever stored or shown.

#include <nuv_core/state/target_identity.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace nuv_provider_dbt::target {

// The identity from dbt's whole standard output, or one of "dbt printed no compiled query",
// "unreadable target: {}", "the compiled query isn't NUV's target check", "dbt's target has no
// name". A location the snippet marks as a file path (`location_is_path`) is stripped as a file,
// and made absolute against `working_dir` (the directory dbt ran in) when it is relative and
// `working_dir` isn't empty. Pure.
[[nodiscard]] std::expected<nuv_core::state::TargetIdentity, std::string> parse(
    std::string_view output, const std::filesystem::path& working_dir = {});

// What a location text is: a server's address (a host, an account, a URL, a connection string),
// or the path of a database file (sqlite's or duckdb's `path`).
enum class LocationKind { Address, File };

// The one rule of what of a target's location may be shown, stored and compared; the target
// check's snippet applies the same rule inside dbt, the only program that sees the uncut text.
// Invariant: no part of a user name, a password, a token or any other connection parameter
// survives, and two servers, databases or files stay two locations. In this order:
// 1. Everything from the first credential parameter on is dropped (`k_credential_parameter`: one
//    of `?`, `&`, `;`, `#`, then a name such as `password`, `pwd`, `user` or `motherduck_token`,
//    then `=`): its value may hold any character, so nothing after it is read.
// 2. A URL (`scheme://...`) keeps its scheme, host, port and path, never its user part, query or
//    fragment. The user part ends at the last `@` before the query (libpq reads the authority up
//    to the first `/`, so a password may hold `?` or `#`, and a base64 one `/`); an `@` only in the
//    query or fragment is theirs, unless what a URL parser would take for the authority isn't one
//    (a password holding `/` and then `?` or `#`), and then the user part ends at the last `@`.
//    Nothing but a scheme is no location.
// 3. A file path is kept whole: a file name may hold `@`, `?` or `;`.
// 4. Anything else keeps what follows its last `@`, cut at the first `?`, `#` or `;`.
// Never fails.
[[nodiscard]] std::string strip_credentials(std::string_view location, LocationKind kind = LocationKind::Address);

// The names of connection parameters that carry credentials, as a regular expression (RE2 and
// Python's `re` read it alike) matching the parameter's start up to its `=`; the snippet holds it
// verbatim.
inline constexpr std::string_view k_credential_parameter =
    "(?i)[?&;#](user|username|uid|user_id|pass|sig|signature|auth|authorization|[a-z0-9_.-]*(password|passwd|pwd|"
    "secret|token|key|passphrase|credential|credentials))=";

// The start of a URL: a scheme, then "://".
inline constexpr std::string_view k_url_start = "[A-Za-z][A-Za-z0-9+.-]*://";

}  // namespace nuv_provider_dbt::target
