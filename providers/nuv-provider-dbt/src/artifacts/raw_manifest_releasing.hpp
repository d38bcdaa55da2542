#pragma once
// Reading a whole manifest text that is dropped afterwards, giving its memory back as it goes.

#include <nuv_provider_dbt/artifacts/error.hpp>
#include <nuv_provider_dbt/artifacts/raw_manifest.hpp>

#include <expected>
#include <functional>
#include <string>

namespace nuv_provider_dbt::artifacts {

// Like `read_raw_manifest`, but the pages of `text` are released behind the reader, so `text`
// holds garbage afterwards. On a failure `reload` gives the text again (into `text`, which is
// left empty when it fails) and it is read once more, so the failure names its position exactly.
[[nodiscard]] std::expected<RawManifest, ReadFailure> read_raw_manifest_releasing(
    std::string& text, const std::function<std::expected<std::string, IoError>()>& reload);

}  // namespace nuv_provider_dbt::artifacts
