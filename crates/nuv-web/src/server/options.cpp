// The server's settings: addresses and their text, the base path rule, and the start errors.

#include <nuv_web/server/server.hpp>

#include <fmt/format.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace nuv_web::server {

namespace {

// Turns address text into an IpAddress and back, words the start errors, and derives changed
// copies of ServeOptions. The base path check splits the path at slashes and passes each segment
// to the helper here, which admits only non-empty runs of ASCII letters, digits and four marks, so
// a stored path needs no escaping in a URL. The functions share no state.
bool base_path_segment_ok(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  return std::all_of(segment.begin(), segment.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
  });
}

}  // namespace

// IPv4 is tried first and fills only the first four bytes; IPv6 uses the whole array and sets the
// flag that the other functions read to tell the two apart.
std::optional<IpAddress> parse_ip(std::string_view text) {
  // inet_pton reads up to a zero byte, which a string_view need not have.
  const std::string zero_ended(text);
  IpAddress address;
  if (::inet_pton(AF_INET, zero_ended.c_str(), address.bytes.data()) == 1) return address;
  if (::inet_pton(AF_INET6, zero_ended.c_str(), address.bytes.data()) == 1) {
    address.v6 = true;
    return address;
  }
  return std::nullopt;
}

std::string to_string(const IpAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), text, sizeof text);
  return text;
}

bool is_loopback(const IpAddress& address) {
  if (!address.v6) return address.bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> k_one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return address.bytes == k_one;
}

// The brackets keep the address's own colons apart from the one before the port: [::1]:8080.
std::string to_string(const SocketAddress& address) {
  return address.ip.v6 ? fmt::format("[{}]:{}", to_string(address.ip), address.port)
                       : fmt::format("{}:{}", to_string(address.ip), address.port);
}

// The visitor needs an overload for each alternative of WebError; adding an alternative without
// one fails to compile.
std::string to_string(const WebError& error) {
  struct Text {
    std::string operator()(const LoadError& load) const { return load.text; }
    std::string operator()(const InvalidBasePath& invalid) const {
      return fmt::format("invalid base path `{}`: use segments of letters, digits, `-`, `.`, `_` or `~`, e.g. /nuv",
                         invalid.path);
    }
    std::string operator()(const BindError& bind) const {
      return fmt::format("cannot serve on {}: {}", to_string(bind.addr), bind.error);
    }
  };
  return std::visit(Text{}, error);
}

// Slashes at both ends are dropped and one is put back in front: "nuv/app/" becomes "/nuv/app",
// while "/" or empty text clears the path. "a//b" is refused for its empty segment, and the error
// carries the text as given.
std::expected<ServeOptions, WebError> ServeOptions::with_base_path(std::string_view text) const {
  std::string_view rest = text;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  ServeOptions options = *this;
  if (rest.empty()) {
    options.base_path.clear();
    return options;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t end = rest.find('/', start);
    if (!base_path_segment_ok(rest.substr(start, end == std::string_view::npos ? end : end - start))) {
      return std::unexpected(WebError{InvalidBasePath{std::string(text)}});
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  options.base_path = "/" + std::string(rest);
  return options;
}

ServeOptions ServeOptions::with_watch(std::vector<std::filesystem::path> paths, std::chrono::milliseconds period,
                                      std::optional<Signature> initial) const {
  ServeOptions options = *this;
  options.watch = Watch{std::move(paths), period, std::move(initial)};
  return options;
}

}  // namespace nuv_web::server
