/*
 * Tests secret references and the check for credentials written in plain text. Texts go straight
 * to SecretRef::parse, while TOML snippets first pass through value_of, so the conversion and
 * setting tests also rely on the project's TOML reader. The cases sit in tables walked by loops,
 * and the expected messages for malformed references are shared between them, which pins that a
 * parse error reaches the caller with its wording unchanged.
 */
#include <nuv_config/secret.hpp>

#include "toml_reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace nuv_config::secret {
namespace {

// These strings must stay above the tables: globals in one file are initialised in order of
// definition, and the tables copy them while being built.
const std::string k_no_colon = "a secret reference must be `<scheme>:<name>`";
const std::string k_bad_scheme = "a secret reference's scheme must be lowercase letters, digits or `-`";
const std::string k_empty_name = "a secret reference's name must not be empty";

struct ParseCase {
  std::string_view text;
  // Empty means the parse must fail, and only then is `error` compared.
  std::optional<SecretRef> want;
  std::string error;
};

// The split is at the first colon, so `vault:kv/prod:db` gives scheme `vault` and name
// `kv/prod:db`. Nothing is trimmed: a single space counts as a name, and a space before `env`
// makes the scheme invalid.
const ParseCase k_parse_cases[] = {
    {"env:DB_PASSWORD", SecretRef{"env", "DB_PASSWORD"}, ""},
    {"vault:kv/prod:db", SecretRef{"vault", "kv/prod:db"}, ""},
    {"1-a:x", SecretRef{"1-a", "x"}, ""},
    {"env: ", SecretRef{"env", " "}, ""},
    {"DB_PASSWORD", std::nullopt, k_no_colon},
    {":x", std::nullopt, k_bad_scheme},
    {"Env:X", std::nullopt, k_bad_scheme},
    {" env:X", std::nullopt, k_bad_scheme},
    {"my_env:X", std::nullopt, k_bad_scheme},
    {"env:", std::nullopt, k_empty_name},
};

TEST(SecretRef, Parse) {
  for (const ParseCase& c : k_parse_cases) {
    SCOPED_TRACE(c.text);
    auto parsed = SecretRef::parse(c.text);
    if (c.want) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(*parsed, *c.want);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
  EXPECT_EQ(to_string(SecretRef{"env", "DB_PASSWORD"}), "secret(env:DB_PASSWORD)");
}

// A TOML document needs a key, so the text is wrapped as `v = <text>` and the value under `v`
// returned. ASSERT cannot be used in a function that returns a value, so a failed parse is
// recorded and an empty TomlValue handed back.
TomlValue value_of(std::string_view toml_value) {
  auto document = read_toml("v = " + std::string(toml_value));
  EXPECT_TRUE(document) << toml_value;
  return document ? document->at("v") : TomlValue();
}

TEST(SecretRef, FromValue) {
  const std::pair<std::string_view, std::string> failures[] = {
      {"\"env:X\"", "invalid type: string \"env:X\", expected a secret reference `{ secret = \"<scheme>:<name>\" }`"},
      {"{}", "missing field `secret`"},
      {"{ note = 1, secret = \"env:X\" }", "unknown field `note`, expected `secret`"},
      {"{ secret = \"env:X\", zzz = 1 }", "unknown field `zzz`, expected `secret`"},
      {"{ secret = 5 }", "invalid type: integer `5`, expected a string"},
      {"{ secret = \"nocolon\" }", k_no_colon},
  };
  for (const auto& [text, message] : failures) {
    SCOPED_TRACE(text);
    auto ref = SecretRef::from_value(value_of(text));
    ASSERT_FALSE(ref);
    EXPECT_EQ(ref.error(), message);
  }
  auto ref = SecretRef::from_value(value_of("{ secret = \"env:PW\" }"));
  ASSERT_TRUE(ref);
  EXPECT_EQ(*ref, (SecretRef{"env", "PW"}));
}

TEST(SecretKey, CredentialNames) {
  for (const std::string_view key :
       {"PASSWORD", "db_password", "Auth_Token", "x_api_key", "sentry_dsn", "aws_credentials", "secret", "passwd",
        "passphrase", "apikey", "private_key", "client_secret", "connection_string", "a__token"}) {
    EXPECT_TRUE(is_secret_key(key)) << key;
  }
  // A credential word must be the whole key or follow an underscore at its end: `db_password`
  // matches above, but `password_file`, `mypassword` and `db-password` do not.
  for (const std::string_view key : {"passwords", "mypassword", "db-password", "password_file", "credential",
                                     "secret_key", "access_key", "key", "", "_", "tokens", "PASSWÖRD"}) {
    EXPECT_FALSE(is_secret_key(key)) << key;
  }
}

struct CheckCase {
  std::string_view name;
  KeyPath key;
  std::string_view value;  // a TOML value
  std::optional<SecretProblem> want;
};

SecretProblem plaintext(KeyPath key) {
  return SecretProblem{SecretProblemKind::Plaintext, std::move(key), {}};
}
SecretProblem invalid(KeyPath key, std::string message) {
  return SecretProblem{SecretProblemKind::Invalid, std::move(key), std::move(message)};
}

// A table is a reference only if `secret` is its sole key. With an extra key its members are
// checked as ordinary settings and the first in key order is reported: `note` sorts before
// `secret`, but `zzz` after it. One credential name in the path covers what lies below it, and
// malformed references are reported under plain keys too.
const CheckCase k_check_cases[] = {
    {"string", {"password"}, "\"hunter2\"", plaintext({"password"})},
    {"empty string", {"password"}, "\"\"", plaintext({"password"})},
    {"integer", {"password"}, "1234", plaintext({"password"})},
    {"float", {"password"}, "1.5", plaintext({"password"})},
    {"boolean", {"password"}, "true", plaintext({"password"})},
    {"date-time", {"password"}, "1979-05-27T07:32:00Z", plaintext({"password"})},
    {"empty array", {"password"}, "[]", std::nullopt},
    {"empty table", {"password"}, "{}", std::nullopt},
    {"valid reference", {"password"}, "{ secret = \"env:PW\" }", std::nullopt},
    {"reference not a string",
     {"password"},
     "{ secret = 5 }",
     invalid({"password"}, "`secret` must be a string `<scheme>:<name>`")},
    {"reference without colon", {"password"}, "{ secret = \"PW\" }", invalid({"password"}, k_no_colon)},
    {"extra key first", {"password"}, "{ secret = \"env:PW\", note = \"x\" }", plaintext({"password", "note"})},
    {"extra key last", {"password"}, "{ secret = \"env:PW\", zzz = \"x\" }", plaintext({"password", "secret"})},
    {"capital Secret", {"password"}, "{ Secret = \"env:PW\" }", plaintext({"password", "Secret"})},
    {"enclosing table counts", {"credentials"}, "{ user = \"bob\" }", plaintext({"credentials", "user"})},
    {"reference under plain key", {"project", "meta"}, "{ secret = \"PW\" }", invalid({"project", "meta"}, k_no_colon)},
    {"array of references", {"api_key"}, "[{ secret = \"env:A\" }, { secret = \"env:B\" }]", std::nullopt},
    {"array of strings", {"api_key"}, "[\"a\", \"b\"]", plaintext({"api_key", "[0]"})},
    {"plain key", {"output", "width"}, "80", std::nullopt},
    {"nested reference in array",
     {"x"},
     "[1, { secret = 2 }]",
     invalid({"x", "[1]"}, "`secret` must be a string `<scheme>:<name>`")},
};

TEST(SecretCheck, Cases) {
  for (const CheckCase& c : k_check_cases) {
    SCOPED_TRACE(c.name);
    const KeyPath key = c.key;
    EXPECT_EQ(check_setting(key, value_of(c.value)), c.want);
    // Reported paths gain steps such as `note` or `[0]`; none of them may be left behind in the
    // caller's key.
    EXPECT_EQ(key, c.key);
  }
}

}  // namespace
}  // namespace nuv_config::secret
