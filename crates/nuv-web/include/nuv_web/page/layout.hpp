#pragma once
// The frame of every dashboard page: the head with its inline styles, the side navigation, the
// top header and the inline scripts around the page's own body; and the two escapings every
// value goes through on its way into markup.

#include <nuv_web/dashboard/views.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nuv_web::page {

// Element content: "&", "<" and ">" as entities; nothing else changes.
void append_text(std::string& out, std::string_view text);
// Attribute values (always between double quotes): the same, and '"' as "&quot;".
void append_attribute(std::string& out, std::string_view text);
[[nodiscard]] std::string escape_text(std::string_view text);
[[nodiscard]] std::string escape_attribute(std::string_view text);

// Every byte other than an ASCII letter or digit as "%" and two upper-case hex digits.
void append_percent_encoded(std::string& out, std::string_view text);

// What a page hands to `layout` beside its body.
struct PageFrame {
  std::optional<std::string> crumbs;        // ready markup; none gives project / title
  std::optional<std::string> header_right;  // ready markup; none gives the snapshot pill
  std::string title;
  std::string root;  // from the page's directory to the dashboard root: "", "../", "../../"
  std::string_view style;
  std::string_view script;
  std::optional<std::string> current_item;
  bool search = false;
};

// The whole document around `body`; `generation` is the server's snapshot generation.
[[nodiscard]] std::string layout(const dashboard::Shell& shell, const PageFrame& frame, std::string_view body,
                                 std::uint64_t generation);

// The 16-pixel search icon of the header's search box.
[[nodiscard]] std::string_view search_icon();

// One navigation section, as the side navigation draws it.
void nav_section(std::string& out, const dashboard::NavSection& section, std::string_view root,
                 const std::optional<std::string>& current_item);

}  // namespace nuv_web::page
