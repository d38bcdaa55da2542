/*
 * Builds the small HTML pieces the state pages share: query strings, copy buttons, command cards,
 * breadcrumbs, links and badges. Each function returns a finished string and keeps no state, so
 * callers append the result as it is and must not escape a piece of markup again. The query string
 * is the exception: it is plain URL text, which still needs attribute escaping before it goes into
 * an href.
 */
#include <nuv_web/state_pages/blocks.hpp>

#include <nuv_web/page/layout.hpp>

namespace nuv_web::state_pages {

using page::append_attribute;
using page::append_text;

// Pairs with an empty value are dropped, so callers can pass optional parameters without testing
// them: action "" and node "a" give "?node=a". With nothing left the result is "?", a link that
// clears the current query. Keys are written as they are, so they must already be fit for a URL.
std::string query_string(const std::vector<QueryPair>& pairs) {
  std::string out = "?";
  for (const auto& [key, value] : pairs) {
    if (value.empty()) continue;
    // Goes by the length, not the position, because the first pairs may have been skipped.
    if (out.size() > 1) out += '&';
    out += key;
    out += '=';
    page::append_percent_encoded(out, value);
  }
  return out;
}

std::string copy_button(std::string_view copy, std::string_view label, std::string_view aria_label) {
  std::string out = "<button type=\"button\" class=\"st-btn\" data-copy=\"";
  append_attribute(out, copy);
  out += "\" aria-label=\"";
  append_attribute(out, aria_label);
  out += "\">";
  append_text(out, label);
  out += "</button>";
  return out;
}

namespace {

std::string copy_command_button(std::string_view command) {
  return copy_button(command, "Copy", std::string("Copy the command ") + std::string(command));
}

}  // namespace

std::string empty_card(std::string_view state, const dashboard::EmptyState& empty) {
  std::string out = "<section class=\"card empty\" data-state=\"";
  append_attribute(out, state);
  out += "\"><h2>";
  append_text(out, empty.title);
  out += "</h2><p>";
  append_text(out, empty.message);
  out += "</p><div class=\"cmds\">";
  for (const dashboard::CommandHint& hint : empty.commands) {
    out += "<div class=\"cmd\"><code>";
    append_text(out, hint.command);
    out += "</code>";
    out += copy_command_button(hint.command);
    out += "<span>";
    append_text(out, hint.does);
    out += "</span></div>";
  }
  out += "</div></section>";
  return out;
}

std::string next_step(const dashboard::CommandHint& hint) {
  std::string out = "<div class=\"st-cmd\"><code>";
  append_text(out, hint.command);
  out += "</code>";
  out += copy_command_button(hint.command);
  out += "</div><p class=\"st-small\">";
  append_text(out, hint.does);
  out += "</p>";
  return out;
}

std::string crumbs(const std::vector<std::pair<std::string, std::optional<std::string>>>& items, bool mono_last) {
  std::string out;
  for (std::size_t index = 0; index < items.size(); ++index) {
    const auto& [label, href] = items[index];
    if (index > 0) out += "<span class=\"crumb-sep\">/</span>";
    if (href) {
      out += "<a class=\"crumb\" href=\"";
      append_attribute(out, *href);
      out += "\">";
    } else {
      // An item without a link in the middle of the trail stays a plain crumb; the last one is
      // marked as the current place.
      const bool last = index + 1 == items.size();
      out += "<span class=\"";
      out += last ? (mono_last ? "crumb-here mono" : "crumb-here") : "crumb";
      // A node's name can be longer than the header is wide: the header cuts it, the title keeps it.
      if (last && mono_last) {
        out += "\" title=\"";
        append_attribute(out, label);
      }
      out += "\">";
    }
    append_attribute(out, label);
    out += href ? "</a>" : "</span>";
  }
  return out;
}

// `root` is the relative way to the site root, such as "../", or empty for a page already there.
// The id is percent-encoded for the URL first, then the whole href is escaped for the attribute.
std::string node_link(std::string_view id, std::string_view label, std::string_view root) {
  std::string href(root);
  href += "catalog/";
  page::append_percent_encoded(href, id);
  std::string out = "<a class=\"mono\" href=\"";
  append_attribute(out, href);
  out += "\">";
  append_text(out, label);
  out += "</a>";
  return out;
}

// A grade not named here falls to "inferred", so a new grade isn't shown as fact until it is
// added. The badge's text is still the grade itself.
std::string grade_badge(std::string_view grade) {
  const std::string_view grade_class = grade == "semantic" || grade == "exact" ? "fact"
                                       : grade == "unknown"                    ? "unknown"
                                                                               : "inferred";
  std::string out = "<span class=\"st-grade ";
  out += grade_class;
  out += "\" title=\"How exact the evidence is: only semantic or exact evidence is shown as fact\">";
  append_text(out, grade);
  out += "</span>";
  return out;
}

std::string mono_title_span(std::string_view title, std::string_view text) {
  std::string out = "<span class=\"mono\" title=\"";
  append_attribute(out, title);
  out += "\">";
  append_attribute(out, text);
  out += "</span>";
  return out;
}

}  // namespace nuv_web::state_pages
