#pragma once
// The plain renderer: stable, uncoloured, line-oriented text that scripts can split on line ends
// and tabs. Every line ends with a line feed; blocks of a stack are separated by one empty line.

#include <nuv_cli/present/view.hpp>

#include <string>

namespace nuv_cli::present::backend::plain {

// Appends the plain form of `node` to `out`.
void render(const view::ViewNode& node, std::string& out);

}  // namespace nuv_cli::present::backend::plain
