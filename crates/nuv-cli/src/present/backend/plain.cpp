#include <nuv_cli/present/backend/plain.hpp>

#include <fmt/format.h>

#include <vector>

namespace nuv_cli::present::backend::plain {

namespace {

using namespace nuv_cli::present::view;

void append_joined_cells(std::string& out, const std::vector<std::string>& cells) {
  for (std::size_t index = 0; index < cells.size(); ++index) {
    if (index > 0) out.push_back('\t');
    out += cells[index];
  }
  out.push_back('\n');
}

void render_table(const Table& table, std::string& out) {
  if (table.title) out += one_line(*table.title) + '\n';
  std::vector<std::string> cells;
  cells.reserve(table.headers.size());
  for (const std::string& header : table.headers) cells.push_back(clean_text(header));
  append_joined_cells(out, cells);
  for (const std::vector<Spans>& row : table.rows) {
    cells.clear();
    for (const Spans& cell : row) cells.push_back(clean_text(spans_text(cell)));
    append_joined_cells(out, cells);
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
