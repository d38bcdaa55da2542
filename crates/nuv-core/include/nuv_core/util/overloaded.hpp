#pragma once
// Combines lambdas into one visitor for std::visit over a variant.

namespace nuv_core::util {

template <class... Visitors>
struct Overloaded : Visitors... {
  using Visitors::operator()...;
};
template <class... Visitors>
Overloaded(Visitors...) -> Overloaded<Visitors...>;

}  // namespace nuv_core::util
