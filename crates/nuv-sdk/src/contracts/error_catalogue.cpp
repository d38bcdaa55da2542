/*
 * Fills in the records that describe a matched error and an indexed node, mostly through `&&`
 * methods that change one part and move the whole object on, so calls chain on a temporary, as in
 * `IndexedNode::named(...).in_language(...)`. Names meant as codes have to pass `is_code` and are
 * dropped when they fail, whereas language and file text is kept without that test.
 */
#include <nuv_sdk/contracts/error_catalogue.hpp>

#include <nuv_core/failure/code.hpp>

#include <algorithm>

namespace nuv_sdk::contracts::error_catalogue {

namespace {

// An absent name and one that `is_code` refuses both come out as none, so a caller can't tell the
// two apart.
std::optional<std::string> code_or_none(std::optional<std::string_view> name) {
  if (!name || !nuv_core::failure::is_code(*name)) return std::nullopt;
  return std::string(*name);
}

std::optional<std::string> copy_of(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

}  // namespace

PatternMatch PatternMatch::about_node(std::optional<std::string_view> name) && {
  about = code_or_none(name);
  return std::move(*this);
}

PatternMatch PatternMatch::suggest(Suggestion suggestion) && {
  suggestions.push_back(std::move(suggestion));
  return std::move(*this);
}

PatternMatch PatternMatch::rerun_with(Text text, std::string_view argument) && {
  // A refused argument also clears a hint set by an earlier call, so the last call decides.
  if (nuv_core::failure::is_code(argument)) {
    rerun = RerunHint{std::move(text), std::string(argument)};
  } else {
    rerun.reset();
  }
  return std::move(*this);
}

Category Classification::category() const {
  if (const auto* recognised = std::get_if<Recognised>(&value)) return recognised->match.category;
  return std::get<Unrecognised>(value).category;
}

CheckTarget CheckTarget::make(std::optional<std::string_view> test, std::optional<std::string_view> column,
                              std::optional<std::string_view> node) {
  return CheckTarget{code_or_none(test), code_or_none(column), code_or_none(node), false};
}

IndexedNode IndexedNode::named(std::string name) {
  IndexedNode node;
  node.name = std::move(name);
  return node;
}

IndexedNode IndexedNode::in_language(std::optional<std::string_view> given) && {
  if (given) {
    std::string lowered(*given);
    // Only A to Z are lowered, whatever the locale: `SQL` becomes `sql`, and the bytes of other
    // letters stay as they are.
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    language = std::move(lowered);
  } else {
    language.reset();
  }
  return std::move(*this);
}

IndexedNode IndexedNode::calling_undefined(std::vector<UndefinedCall> calls) && {
  undefined_calls = std::move(calls);
  return std::move(*this);
}

IndexedNode IndexedNode::in_file(std::optional<std::string_view> given_file, std::optional<std::string_view> compiled) && {
  file = copy_of(given_file);
  compiled_file = copy_of(compiled);
  return std::move(*this);
}

IndexedNode IndexedNode::checking(CheckTarget target) && {
  check = std::move(target);
  return std::move(*this);
}

}  // namespace nuv_sdk::contracts::error_catalogue
