/*
 * Prepares text for labels by replacing control characters and malformed bytes, and gives a list
 * of ids label forms that stay distinct after such replacement. Printable ASCII is copied through
 * without decoding.
 */
#include <nuv_core/text/label.hpp>

#include <nuv_core/text/utf8.hpp>

#include <unordered_map>
#include <unordered_set>

namespace nuv_core::text {
namespace {

bool is_label_control(char32_t code_point) {
  return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
}

// False only means that a closer look is needed: valid non-ASCII text fails here and may still
// come through unchanged.
bool keeps_label(std::string_view text) {
  for (const char letter : text) {
    const auto byte = static_cast<unsigned char>(letter);
    if (byte < 0x20 || byte >= 0x7F) return false;
  }
  return true;
}

}  // namespace

void append_label_text(std::string& out, std::string_view text, std::string_view replacement) {
  if (keeps_label(text)) {
    out.append(text);
    return;
  }
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t length = valid_sequence_length(text.substr(at));
    // Each malformed byte gets its own replacement, so a cut-off three-byte sequence with two
    // bytes left gives two.
    if (length == 0) {
      out.append(replacement);
      ++at;
      continue;
    }
    const std::string_view sequence = text.substr(at, length);
    if (is_label_control(decode_sequence(sequence))) out.append(replacement);
    else out.append(sequence);
    at += length;
  }
}

std::string label_text(std::string_view text, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  append_label_text(out, text, replacement);
  return out;
}

// Equal ids share a form and different ids never do. If two ids both reduce to "B", they become
// "B" and "B~2"; if "B" is itself in the list, it keeps its name and they become "B~2" and "B~3".
std::vector<std::string> distinct_label_ids(std::span<const std::string_view> ids) {
  std::vector<std::string> forms(ids.size());
  std::unordered_set<std::string_view> unchanged;
  unchanged.reserve(ids.size());
  for (std::size_t index = 0; index < ids.size(); ++index) {
    if (keeps_label(ids[index]) || label_text(ids[index]) == ids[index]) unchanged.insert(ids[index]);
  }
  // Unchanged ids are all claimed before any suffix is chosen, so an id late in the list can't
  // lose its own text to an earlier altered one.
  std::unordered_set<std::string> taken;
  taken.reserve(ids.size());
  for (const std::string_view id : unchanged) taken.emplace(id);
  std::unordered_map<std::string_view, std::size_t> first_of;
  for (std::size_t index = 0; index < ids.size(); ++index) {
    const std::string_view id = ids[index];
    if (unchanged.contains(id)) {
      forms[index] = std::string(id);
      continue;
    }
    if (auto seen = first_of.find(id); seen != first_of.end()) {
      forms[index] = forms[seen->second];
      continue;
    }
    const std::string base = label_text(id);
    std::string chosen = base;
    for (std::size_t count = 2; taken.contains(chosen); ++count) chosen = base + "~" + std::to_string(count);
    taken.insert(chosen);
    first_of.emplace(id, index);
    forms[index] = std::move(chosen);
  }
  return forms;
}

}  // namespace nuv_core::text
