/*
 * Renders the frame shared by the dashboard pages: head, side navigation, top bar and the inline
 * style and script around a given body. The output is appended piece by piece to one string, in
 * document order, so each opening tag relies on a later append to close it. Labels, names and
 * links from the shell pass through the escaping helpers, while the body and the optional
 * fragments of the frame are inserted as finished markup. The escaping and percent-encoding
 * helpers keep no state and append to the caller's string.
 */
#include <nuv_web/page/layout.hpp>

#include <nuv_web/fonts.hpp>

#include "page/dashboard_assets.hpp"

#include <fmt/format.h>

namespace nuv_web::page {

namespace {

constexpr std::string_view k_brand_icon =
    "<svg width=\"24\" height=\"24\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"currentColor\" stroke-width=\"2\" "
    "stroke-linecap=\"round\" stroke-linejoin=\"round\" aria-hidden=\"true\"><circle cx=\"6\" cy=\"6\" r=\"3\"/>"
    "<circle cx=\"18\" cy=\"18\" r=\"3\"/><circle cx=\"18\" cy=\"6\" r=\"3\"/><path d=\"M9 6h6M18 9v6M8.2 8.2l7.6 "
    "7.6\"/></svg>";

constexpr std::string_view k_search_icon =
    "<svg width=\"16\" height=\"16\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"currentColor\" stroke-width=\"2\" "
    "stroke-linecap=\"round\" stroke-linejoin=\"round\" aria-hidden=\"true\"><circle cx=\"11\" cy=\"11\" r=\"7\"/>"
    "<path d=\"m21 21-4.3-4.3\"/></svg>";

// Gives only the inner shapes; the caller supplies the surrounding svg element with its 24 by 24
// view box. An unknown key gives an empty text, which leaves a blank icon of the same size.
std::string_view nav_icon_shapes(std::string_view key) {
  if (key == "home") {
    return "<rect x=\"3\" y=\"3\" width=\"7\" height=\"9\" rx=\"1\"/><rect x=\"14\" y=\"3\" width=\"7\" height=\"5\" "
           "rx=\"1\"/><rect x=\"14\" y=\"12\" width=\"7\" height=\"9\" rx=\"1\"/><rect x=\"3\" y=\"16\" width=\"7\" "
           "height=\"5\" rx=\"1\"/>";
  }
  if (key == "catalog") return "<path d=\"M21 12h-8M21 6H8M21 18h-8M3 6v4c0 1.1.9 2 2 2h3M3 10v6c0 1.1.9 2 2 2h3\"/>";
  if (key == "lineage") {
    return "<rect x=\"3\" y=\"3\" width=\"8\" height=\"8\" rx=\"2\"/><rect x=\"13\" y=\"13\" width=\"8\" height=\"8\" "
           "rx=\"2\"/><path d=\"M7 11v4a2 2 0 0 0 2 2h4\"/>";
  }
  if (key == "state") return "<path d=\"M3 12a9 9 0 0 1 15-6.7L21 8M21 3v5h-5M21 12a9 9 0 0 1-15 6.7L3 16M3 21v-5h5\"/>";
  if (key == "erd") return "<circle cx=\"8\" cy=\"15\" r=\"4\"/><path d=\"M10.9 12.1 20 3M17 6l3 3M15 8l2 2\"/>";
  if (key == "usage") return "<path d=\"M22 12h-4l-3 9L9 3l-3 9H2\"/>";
  if (key == "ci") {
    return "<circle cx=\"6\" cy=\"6\" r=\"3\"/><circle cx=\"18\" cy=\"18\" r=\"3\"/><path d=\"M6 9v12M18 15V9a3 3 0 0 "
           "0-3-3h-4M13 3 10 6l3 3\"/>";
  }
  if (key == "agent") return "<rect x=\"4\" y=\"8\" width=\"16\" height=\"12\" rx=\"2\"/><path d=\"M12 8V4M9 13v2M15 13v2\"/>";
  if (key == "settings") {
    return "<circle cx=\"12\" cy=\"12\" r=\"3\"/><path d=\"M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 "
           "1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1A1.7 1.7 0 0 0 9 19.4a1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 "
           "0 1 1-2.8-2.8l.1-.1A1.7 1.7 0 0 0 4.6 15a1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1A1.7 1.7 0 0 0 4.6 9a1.7 1.7 0 "
           "0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1A1.7 1.7 0 0 0 9 4.6 1.7 1.7 0 0 0 10 3.1V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 "
           "0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 "
           "2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z\"/>";
  }
  return "";
}

// Copies unescaped runs in one piece instead of character by character. For "a<b" the loop stops
// at index 1, appends "a" and the entity, and sets done to 2; the final append then adds "b".
template <bool Attribute>
void append_escaped(std::string& out, std::string_view text) {
  std::size_t done = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    std::string_view entity;
    switch (text[at]) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"':
        // In element text a double quote needs no escape, so it stays part of the current run.
        // Single quotes are not escaped in either form, so attribute values must be written
        // between double quotes.
        if constexpr (Attribute) entity = "&quot;";
        break;
      default: break;
    }
    if (entity.empty()) continue;
    out.append(text, done, at - done);
    out += entity;
    done = at + 1;
  }
  // When the last character was escaped, done equals the text's size, which append accepts as an
  // empty tail.
  out.append(text, done, std::string_view::npos);
}

}  // namespace

void append_text(std::string& out, std::string_view text) { append_escaped<false>(out, text); }
void append_attribute(std::string& out, std::string_view text) { append_escaped<true>(out, text); }

std::string escape_text(std::string_view text) {
  std::string out;
  append_text(out, text);
  return out;
}

std::string escape_attribute(std::string_view text) {
  std::string out;
  append_attribute(out, text);
  return out;
}

// Encodes every byte except ASCII letters and digits, so separators and marks such as "/" and "-"
// are encoded too: "a/b" becomes "a%2Fb". It works on bytes, so a two-byte UTF-8 character yields
// two escapes.
void append_percent_encoded(std::string& out, std::string_view text) {
  constexpr std::string_view hex = "0123456789ABCDEF";
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and give a wrong index into the
    // hex digits.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9')) {
      out += c;
    } else {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0x0F];
    }
  }
}

std::string_view search_icon() { return k_search_icon; }

// Appends one navigation entry: a span with a "Planned" chip when it cannot be linked, otherwise a
// link, followed by the section's items if it is the current one. The root is put before each
// link, so it must be empty or end where the relative path can begin, as "../" does.
void nav_section(std::string& out, const dashboard::NavSection& section, std::string_view root,
                 const std::optional<std::string>& current_item) {
  const auto icon = [&out, &section] {
    out += "<svg width=\"18\" height=\"18\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"currentColor\" "
           "stroke-width=\"1.75\" stroke-linecap=\"round\" stroke-linejoin=\"round\" aria-hidden=\"true\">";
    out += nav_icon_shapes(section.key);
    out += "</svg>";
    out += "<span class=\"label\">";
    append_text(out, section.label);
    out += "</span>";
  };
  // Both conditions are needed: a planned section stays unlinked even if it has an href, and the
  // href is dereferenced below without another check.
  const bool linked = section.status != dashboard::NavStatus::Planned && section.href.has_value();
  if (!linked) {
    out += "<span class=\"planned\" title=\"";
    append_attribute(out, section.note.value_or("Planned: not built yet"));
    out += "\" data-section=\"";
    append_attribute(out, section.key);
    out += "\">";
    icon();
    out += "<span class=\"chip\">Planned</span></span>";
    return;
  }
  std::string_view href = *section.href;
  // Avoids a "./" in the middle of the joined path: root "../" and href "./lineage" give
  // "../lineage". With an empty root the "./" stays.
  if (href.starts_with("./") && !root.empty()) href.remove_prefix(2);
  const bool current = section.status == dashboard::NavStatus::Current;
  out += "<a href=\"";
  append_attribute(out, root);
  append_attribute(out, href);
  out += "\"";
  if (current) out += " aria-current=\"page\"";
  out += " data-section=\"";
  append_attribute(out, section.key);
  out += "\">";
  icon();
  out += "</a>";
  // Items are listed only under the current section, and an empty list adds no wrapper element.
  if (!current || section.items.empty()) return;
  out += "<div class=\"subnav\" aria-label=\"";
  append_attribute(out, section.label);
  out += " pages\">";
  for (const dashboard::NavItem& item : section.items) {
    if (item.href) {
      out += "<a href=\"";
      append_attribute(out, root);
      append_attribute(out, *item.href);
      out += "\"";
      // When no current item is given, no item is marked, though the section's own link still is.
      if (current_item && *current_item == item.key) out += " aria-current=\"page\"";
      out += " data-item=\"";
      append_attribute(out, item.key);
      out += "\">";
      append_text(out, item.label);
      out += "</a>";
    } else {
      out += "<span class=\"planned\" title=\"Planned: not built yet\" data-item=\"";
      append_attribute(out, item.key);
      out += "\">";
      append_text(out, item.label);
      out += "<span class=\"chip\">Planned</span></span>";
    }
  }
  out += "</div>";
}

// The body and the frame's style, script, crumbs and header_right are appended unescaped, so the
// caller must escape any data in them. The title, project and target texts are escaped here and
// must be passed raw, or they would be escaped twice.
std::string layout(const dashboard::Shell& shell, const PageFrame& frame, std::string_view body,
                   std::uint64_t generation) {
  std::string out;
  out.reserve(32768 + body.size());
  out += "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += fmt::format("<meta name=\"nuv-generation\" content=\"{}\">\n", generation);
  out += "<meta name=\"nuv-root\" content=\"";
  append_attribute(out, frame.root);
  out += "\">\n<title>";
  append_text(out, frame.title);
  out += " \u00b7 ";
  append_text(out, shell.project);
  out += " \u00b7 NUV</title>\n<style>";
  out += fonts::font_faces(frame.root);
  out += assets::dashboard_css();
  // Placed after the shared style sheet, so a page's rule wins over a shared one of equal weight
  // and specificity.
  out += frame.style;
  out += "</style>\n</head>\n<body>\n<div class=\"app\">\n<nav class=\"side\" aria-label=\"Main\">\n";
  out += "<div class=\"brand\">";
  out += k_brand_icon;
  out += "<span>Nuvora</span></div>\n";
  out += "<div class=\"pickers\">\n<label for=\"proj\">Project</label>\n"
         "<button id=\"proj\" class=\"picker\" type=\"button\" aria-disabled=\"true\" title=\"Switching projects comes "
         "later\"><span>";
  append_text(out, shell.project);
  out += "</span><span class=\"caret\">\u25be</span></button>\n<label for=\"tgt\">Target</label>\n"
         "<button id=\"tgt\" class=\"picker\" type=\"button\" aria-disabled=\"true\" title=\"Switching targets comes "
         "later\"><span><span class=\"";
  out += shell.target.recorded ? "dot" : "dot none";
  out += "\"></span>";
  append_text(out, shell.target.name);
  if (shell.target.kind) {
    out += " \u00b7 ";
    append_text(out, *shell.target.kind);
  }
  out += "</span><span class=\"caret\">\u25be</span></button>\n</div>\n";
  out += "<div class=\"sections\">";
  for (const auto& section : shell.sections) {
    // The sections are walked twice so that settings lands in the bottom block wherever it stands
    // in the list; the others keep their order.
    if (section.key != "settings") nav_section(out, section, frame.root, frame.current_item);
  }
  out += "</div>\n<div class=\"bottom\">";
  for (const auto& section : shell.sections) {
    if (section.key == "settings") nav_section(out, section, frame.root, frame.current_item);
  }
  out += "<span class=\"badge-local\" title=\"Served from this machine; nothing here writes configuration or "
         "state\">Local \u00b7 read-only</span></div>\n</nav>\n<main>\n<header class=\"top\">\n";
  // Given crumbs replace the default trail of project and title entirely.
  if (frame.crumbs) {
    out += *frame.crumbs;
  } else {
    out += "<span class=\"crumb\">";
    append_text(out, shell.project);
    out += "</span><span class=\"crumb-sep\">/</span><span class=\"crumb-here\">";
    append_text(out, frame.title);
    out += "</span>";
  }
  out += "\n";
  if (frame.search) {
    out += "<label class=\"search\" title=\"Opens the lineage explorer's search; selectors such as +orders are "
           "planned\">";
    out += k_search_icon;
    out += "<input id=\"search\" aria-label=\"Search models and columns\" placeholder=\"Search models and columns\" "
           "autocomplete=\"off\"><kbd>/</kbd></label>";
  } else {
    out += "<span class=\"top-gap\"></span>";
  }
  out += "\n";
  // A frame's own header content takes precedence over the snapshot pill, even when a snapshot is
  // recorded.
  if (frame.header_right) {
    out += *frame.header_right;
  } else if (shell.snapshot) {
    // The format call does not escape its arguments, so the time is escaped beforehand. The
    // attribute form suits both uses, the datetime value and the visible text.
    const std::string time = escape_attribute(nuv_core::state::to_string(shell.snapshot->recorded_at));
    out += fmt::format(
        "<span class=\"pill-snap\" title=\"The latest recorded state\"><span class=\"dot\"></span>snapshot {} \u00b7 "
        "<time datetime=\"{}\" data-relative>{}</time></span>",
        shell.snapshot->id.value, time, time);
  } else {
    out += "<span class=\"pill-snap\"><span class=\"dot none\"></span>no snapshot yet</span>";
  }
  out += "\n</header>\n";
  out += body;
  out += "\n</main>\n</div>\n<script>";
  out += assets::dashboard_js();
  // Shares one script element with the dashboard script and runs after it, so it can use what that
  // script defines. It must not contain a closing script tag, which would end the element early.
  out += frame.script;
  out += "</script>\n</body>\n</html>\n";
  return out;
}

}  // namespace nuv_web::page
