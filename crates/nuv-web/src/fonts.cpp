/*
 * Keeps one fixed table of five woff2 fonts and answers two needs from it: finding a font by its
 * file name, and writing the @font-face rules that name those files. As both read the same table,
 * a file named in the CSS is one the lookup finds.
 */
#include <nuv_web/fonts.hpp>

#include "page/dashboard_assets.hpp"

#include <fmt/format.h>

#include <array>

namespace nuv_web::fonts {

namespace {

constexpr std::string_view k_latin1_range =
    "U+0000, U+000D, U+0020-007E, U+00A0-00A3, U+00A4-00FF, U+0131, U+0152-0153, U+02C6, U+02DA, U+02DC, "
    "U+2013-2014, U+2018-201A, U+201C-201E, U+2020-2022, U+2026, U+2030, U+2039-203A, U+2044, U+2074, U+20AC, "
    "U+2122, U+2212, U+FB01-FB02";

const std::array<Font, 5>& font_table() {
  // Built on the first call and kept until the program ends, so the pointers font() hands out stay
  // valid.
  static const std::array<Font, 5> table{{
      {"IBMPlexSans-Regular-Latin1.woff2", assets::plex_sans_regular(), "IBM Plex Sans", 400},
      {"IBMPlexSans-Medium-Latin1.woff2", assets::plex_sans_medium(), "IBM Plex Sans", 500},
      {"IBMPlexSans-SemiBold-Latin1.woff2", assets::plex_sans_semibold(), "IBM Plex Sans", 600},
      {"IBMPlexMono-Regular-Latin1.woff2", assets::plex_mono_regular(), "IBM Plex Mono", 400},
      {"IBMPlexMono-Medium-Latin1.woff2", assets::plex_mono_medium(), "IBM Plex Mono", 500},
  }};
  return table;
}

}  // namespace

const Font* font(std::string_view file) {
  for (const Font& entry : font_table()) {
    if (entry.file == file) return &entry;
  }
  return nullptr;
}

std::string font_faces(std::string_view root) {
  std::string out;
  for (const Font& entry : font_table()) {
    // Doubled braces print as single ones. The root goes straight before "assets/", so it must be
    // empty or end in a slash.
    out += fmt::format(
        "@font-face {{ font-family: '{0}'; font-style: normal; font-weight: {1}; font-display: swap; src: local('{0}'), "
        "url('{2}assets/fonts/{3}') format('woff2'); unicode-range: {4}; }}\n",
        entry.family, entry.weight, root, entry.file, k_latin1_range);
  }
  return out;
}

}  // namespace nuv_web::fonts
