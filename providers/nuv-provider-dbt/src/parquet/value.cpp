#include <nuv_provider_dbt/parquet/value.hpp>

namespace nuv_provider_dbt::parquet {

bool operator==(const List& left, const List& right) { return left.items == right.items; }

const std::string* Value::as_text() const {
  const auto* text = std::get_if<Text>(&data);
  return text != nullptr ? &text->value : nullptr;
}

std::optional<bool> Value::as_bool() const {
  if (const auto* flag = std::get_if<bool>(&data)) return *flag;
  return std::nullopt;
}

const Integer* Value::as_integer() const { return std::get_if<Integer>(&data); }

const List* Value::as_list() const { return std::get_if<List>(&data); }

}  // namespace nuv_provider_dbt::parquet
