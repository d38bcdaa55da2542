#pragma once
// The fonts the dashboard pages use: IBM Plex Sans and Mono, subset to Latin-1, kept in the
// program and served from /assets/fonts/{file}.

#include <string>
#include <string_view>

namespace nuv_web::fonts {

struct Font {
  std::string_view file;
  std::string_view bytes;  // WOFF2
  std::string_view family;
  int weight = 400;
};

// The font of that file name exactly (case-sensitive); nullptr for any other name.
[[nodiscard]] const Font* font(std::string_view file);

// The five @font-face rules, one a line, for pages whose root is `root`.
[[nodiscard]] std::string font_faces(std::string_view root);

}  // namespace nuv_web::fonts
