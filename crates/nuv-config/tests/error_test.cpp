/*
 * Pins down the exact wording users get for configuration errors, and how a key path is spelled
 * inside them. The cases sit in two tables, each walked by a single loop: one pairs key segments
 * with their dotted form, the other pairs a finished error with its sentence and its code. The
 * errors are built by hand, so no configuration file is read.
 */
#include <nuv_config/error.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace nuv_config::error {
namespace {

using source::Source;

TEST(DisplayKey, Segments) {
  // ASCII letters, digits, `-`, `_` and square brackets stay bare; an empty segment, or one with a
  // dot or space, is quoted, so the single segment `a.b` can't be mistaken for two. The NUL case
  // passes a length of 2 because a plain literal would end at the NUL.
  const std::pair<std::vector<std::string>, std::string_view> cases[] = {
      {{"output", "width"}, "output.width"},
      {{"providers", "my warehouse", "kind"}, "providers.\"my warehouse\".kind"},
      {{"policy", "rules", "[0]"}, "policy.rules.[0]"},
      {{"output", "", "width"}, "output.\"\".width"},
      {{"a.b"}, "\"a.b\""},
      {{"na\u00efve"}, "\"na\u00efve\""},
      {{"q\"b\\s\t\r\n", std::string("\0x", 2)}, "\"q\\\"b\\\\s\\t\\r\\n\".\"\\0x\""},
      {{"bell\x07", "e\xcc\x81", "zw\u200b"}, "\"bell\\u{7}\".\"e\\u{301}\".\"zw\\u{200b}\""},
      {{"Dash-ok_[1]"}, "Dash-ok_[1]"},
      {{}, ""},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(display_key(key), want);
}

struct TextCase {
  ConfigError error;
  std::string_view want;
  std::string_view code;
};

// The last row has the byte 0xff in its path, which is not valid UTF-8, and expects U+FFFD in its
// place.
const TextCase k_text_cases[] = {
    {{Read{"/w/nuv.toml", "Is a directory"}}, "cannot read /w/nuv.toml: Is a directory", "NUV-E0101"},
    {{Parse{"/w/nuv.toml", "line 3, column 7: expected value"}},
     "/w/nuv.toml is not valid TOML: line 3, column 7: expected value",
     "NUV-E0101"},
    {{Invalid{"output.width", "width 10 is below the minimum of 20",
              Source{source::File{source::FileKind::Project, "/w/nuv.toml"}}}},
     "invalid configuration at `output.width` (from project file /w/nuv.toml): width 10 is below the minimum of 20",
     "NUV-E0102"},
    {{PlaintextCredential{"token", Source{source::Env{"NUV__TOKEN"}}}},
     "`token` (from environment NUV__TOKEN) looks like a credential and must be a secret reference, e.g. "
     "{ secret = \"env:VAR\" }; plaintext secrets are not allowed in configuration",
     "NUV-E0103"},
    {{InvalidSecretRef{"password", "a secret reference must be `<scheme>:<name>`", Source{source::Flag{"--x"}}}},
     "invalid secret reference at `password` (from flag --x): a secret reference must be `<scheme>:<name>`",
     "NUV-E0103"},
    {{UndefinedProfile{"ci", "--profile", {"alpha", "dev"}}},
     "profile `ci` (selected by --profile) is not defined; defined profiles: alpha, dev",
     "NUV-E0104"},
    {{UndefinedProfile{"ci", "NUV_PROFILE", {}}},
     "profile `ci` (selected by NUV_PROFILE) is not defined; no profiles are defined",
     "NUV-E0104"},
    {{Read{"/w/bad\xff.toml", "denied"}}, "cannot read /w/bad\ufffd.toml: denied", "NUV-E0101"},
};

TEST(ConfigError, TextsAndCodes) {
  for (const TextCase& c : k_text_cases) {
    EXPECT_EQ(to_string(c.error), c.want);
    EXPECT_EQ(code(c.error.kind()), c.code);
  }
}

}  // namespace
}  // namespace nuv_config::error
