#include <nuv_cli/present/backend/plain.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace nuv_cli::present::backend::plain {

namespace {

using namespace nuv_cli::present::view;

// Printable ASCII: text that cleaning leaves as it is.
bool is_printable_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char letter) { return letter >= 0x20 && letter < 0x7F; });
}

// One cell as `clean_text` of its spans' text. A large table's cells are nearly all printable
// ASCII, which go over as they are, without the copies cleaning makes.
void append_cell(std::string& out, const Spans& cell) {
  if (std::all_of(cell.begin(), cell.end(), [](const Span& span) { return is_printable_ascii(span.text); })) {
    for (const Span& span : cell) out += span.text;
    return;
  }
  out += clean_text(spans_text(cell));
}

void render_table(const Table& table, std::string& out) {
  if (table.title) out += one_line(*table.title) + '\n';
  for (std::size_t index = 0; index < table.headers.size(); ++index) {
    if (index > 0) out.push_back('\t');
    out += clean_text(table.headers[index]);
  }
  out.push_back('\n');
  for (const std::vector<Spans>& row : table.rows) {
    for (std::size_t index = 0; index < row.size(); ++index) {
      if (index > 0) out.push_back('\t');
      append_cell(out, row[index]);
    }
    out.push_back('\n');
  }
}

void render_tree(const Tree& tree, std::string& out) {
  // Pre-order with an explicit stack: trees can be as deep as the data they show.
  std::vector<std::pair<const TreeItem*, std::size_t>> pending{{&tree.root, 0}};
  while (!pending.empty()) {
    const auto [item, depth] = pending.back();
    pending.pop_back();
    out.append(depth * 2, ' ');
    out += spans_text(item->label);
    out.push_back('\n');
    for (auto child = item->children.rbegin(); child != item->children.rend(); ++child) {
      pending.emplace_back(&*child, depth + 1);
    }
  }
}

}  // namespace

void render(const ViewNode& root, std::string& out) {
  // nullptr in the work list stands for the empty line between two blocks of a stack.
  std::vector<const ViewNode*> pending{&root};
  while (!pending.empty()) {
    const ViewNode* node = pending.back();
    pending.pop_back();
    if (node == nullptr) {
      out.push_back('\n');
      continue;
    }
    std::visit(
        [&](const auto& block) {
          using Block = std::decay_t<decltype(block)>;
          if constexpr (std::is_same_v<Block, Heading>) {
            out += one_line(block.text) + '\n';
          } else if constexpr (std::is_same_v<Block, Line>) {
            out += spans_text(block.spans) + '\n';
          } else if constexpr (std::is_same_v<Block, Fields>) {
            for (const auto& [label, value] : block.pairs)
              out += fmt::format("{}: {}\n", one_line(label), spans_text(value));
          } else if constexpr (std::is_same_v<Block, Table>) {
            render_table(block, out);
          } else if constexpr (std::is_same_v<Block, Tree>) {
            render_tree(block, out);
          } else if constexpr (std::is_same_v<Block, Notice>) {
            out += fmt::format("{}: {}\n", notice_name(block.level), spans_text(block.spans));
          } else if constexpr (std::is_same_v<Block, Stack>) {
            for (std::size_t index = block.nodes.size(); index-- > 0;) {
              pending.push_back(&block.nodes[index]);
              if (index > 0) pending.push_back(nullptr);
            }
          }
        },
        node->node);
  }
}

}  // namespace nuv_cli::present::backend::plain
