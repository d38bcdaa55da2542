#pragma once
// The text rules the Mermaid and DOT renderers share: plain identifiers for entities, quoting for
// double-quoted labels, escaping for HTML-like labels, and keeping control characters out of
// what is printed.

#include <nuv_erd/erd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace nuv_erd::render {

// Every character that is not an ASCII letter or digit becomes one underscore (an invalid UTF-8
// sequence counts as one character); an underscore goes in front of an empty result or one that
// starts with a digit.
[[nodiscard]] std::string identifier(std::string_view text);

// A Mermaid column type or name: `identifier`, with a trailing "_" for the words PK, FK and UK
// in any case, which Mermaid would read as key marks.
[[nodiscard]] std::string attribute_word(std::string_view text);

// For a double-quoted label: backslashes doubled, then double quotes made single; control
// characters become U+FFFD (`nuv_core::text::label_text`).
[[nodiscard]] std::string quoted_label(std::string_view text);

// For a double-quoted Mermaid label: `quoted_label`, with each `%` as the entity `#37;`, so that
// no `%%` opens a directive or a comment.
[[nodiscard]] std::string mermaid_label(std::string_view text);

// For an HTML-like label: `&`, `<`, `>` and `"` as entities, control characters as the reference
// to U+FFFD (Graphviz refuses references to most control characters).
[[nodiscard]] std::string html_escaped(std::string_view text);

enum class Dialect : std::uint8_t { Mermaid, Dot };

// Each entity's identifier by id: its name when no other entity shares the name, else its id,
// through `identifier`; a repeat gets "_2", "_3", ... (skipping identifiers already handed out).
// An identifier that is a keyword of the dialect in any case (DOT: node, edge, graph, digraph,
// subgraph, strict; Mermaid: erDiagram, style, classDef, class, one, many, u, to, accTitle,
// accDescr) gets a trailing "_" first. Views into the entities' ids.
using Identifiers = std::unordered_map<std::string_view, std::string>;
[[nodiscard]] Identifiers identifiers(const Erd& erd, Dialect dialect);

// The identifiers of a relationship's two ends; none when an end is not an entity of the diagram
// (the builder and selection never make one), and the renderers leave the relationship out.
struct Ends {
  std::string_view from;
  std::string_view to;
};
[[nodiscard]] std::optional<Ends> ends_of(const Identifiers& ids, const Relationship& relationship);

// The texts joined by ", ".
[[nodiscard]] std::string joined(const std::vector<std::string>& texts);

}  // namespace nuv_erd::render
