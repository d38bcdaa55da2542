/*
 * Turns the flat, depth-first schema list of a decoded footer into the leaf columns and top-level
 * fields the reader works with. `build_layout` walks the list once, adding up definition and
 * repetition levels from each parent group, and has `type_leaf` settle each leaf's value type as
 * the leaf is met. Only when the walk is over are the extents of the top-level elements known, so
 * `classify` runs in a second pass that reads the finished leaves. A last pass holds the row
 * groups against the result. An odd but well-formed column becomes Undecoded and leaves the rest
 * of the file readable, while a broken schema fails the whole call.
 */
#include "parquet/layout.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace nuv_provider_dbt::parquet {
namespace {

Error bad_schema(std::string_view what) { return Error{ErrorKind::BadMetadata, fmt::format("invalid schema: {}", what)}; }

// The converted type is kept as a raw number, so an unknown value compares unequal here; an absent
// one matches nothing.
bool converted_is(const SchemaElement& element, ConvertedType type) {
  return element.converted_type && *element.converted_type == static_cast<std::int32_t>(type);
}

// Decides how a leaf's values are typed: the LogicalType when present, else the ConvertedType.
void type_leaf(const SchemaElement& element, Leaf& leaf) {
  const LogicalType& logical = element.logical;
  auto integer = [&](std::uint8_t width, bool is_signed) {
    leaf.kind = ScalarKind::Integer;
    leaf.bit_width = width;
    leaf.is_signed = is_signed;
  };
  auto timestamp = [&](TimeUnit unit, bool is_utc) {
    leaf.kind = ScalarKind::Timestamp;
    leaf.unit = unit;
    leaf.is_adjusted_to_utc = is_utc;
  };
  // Any pairing of annotation and physical type that is not accepted below leaves the leaf
  // Undecoded, and `classify` then leaves its field undecoded too.
  leaf.kind = ScalarKind::Undecoded;
  switch (leaf.physical) {
    case PhysicalType::Boolean: leaf.kind = ScalarKind::Boolean; return;
    case PhysicalType::Float: leaf.kind = ScalarKind::Float; return;
    case PhysicalType::Double: leaf.kind = ScalarKind::Double; return;
    case PhysicalType::Int96:
    case PhysicalType::FixedLenByteArray: leaf.kind = ScalarKind::Binary; return;
    case PhysicalType::ByteArray: {
      // The legacy annotation counts only when there is no logical type at all: a column with an
      // unrecognised logical type and a legacy Utf8 mark comes out as Binary.
      bool is_text = logical.kind == LogicalKind::None
                         ? converted_is(element, ConvertedType::Utf8) || converted_is(element, ConvertedType::Enum) ||
                               converted_is(element, ConvertedType::Json)
                         : logical.kind == LogicalKind::String || logical.kind == LogicalKind::Enum ||
                               logical.kind == LogicalKind::Json;
      leaf.kind = is_text ? ScalarKind::Text : ScalarKind::Binary;
      return;
    }
    case PhysicalType::Int32:
    case PhysicalType::Int64: break;
  }
  bool is_int32 = leaf.physical == PhysicalType::Int32;
  std::uint8_t physical_width = is_int32 ? 32 : 64;
  if (logical.kind != LogicalKind::None) {
    // Widths 8, 16 and 32 must sit on Int32 and 64 on Int64. A 64-bit annotation on an Int32
    // column gives false == true, so the leaf stays Undecoded.
    if (logical.kind == LogicalKind::Integer && (logical.bit_width <= 32) == is_int32) integer(logical.bit_width, logical.is_signed);
    if (logical.kind == LogicalKind::Date && is_int32) leaf.kind = ScalarKind::Date;
    if (logical.kind == LogicalKind::Timestamp && !is_int32)
      timestamp(static_cast<TimeUnit>(std::min<std::uint8_t>(logical.time_unit, 2)), logical.is_adjusted_to_utc);
    // A logical type that did not fit is final; the ConvertedType is not tried as a second
    // opinion.
    return;
  }
  // An integer without any annotation is signed and as wide as its physical type.
  if (!element.converted_type) return integer(physical_width, true);
  switch (static_cast<ConvertedType>(*element.converted_type)) {
    case ConvertedType::Int8: if (is_int32) integer(8, true); return;
    case ConvertedType::Int16: if (is_int32) integer(16, true); return;
    case ConvertedType::Int32: if (is_int32) integer(32, true); return;
    case ConvertedType::Uint8: if (is_int32) integer(8, false); return;
    case ConvertedType::Uint16: if (is_int32) integer(16, false); return;
    case ConvertedType::Uint32: if (is_int32) integer(32, false); return;
    case ConvertedType::Int64: if (!is_int32) integer(64, true); return;
    case ConvertedType::Uint64: if (!is_int32) integer(64, false); return;
    case ConvertedType::Date: if (is_int32) leaf.kind = ScalarKind::Date; return;
    // The legacy annotations mean instants, so they are adjusted to UTC.
    case ConvertedType::TimestampMillis: if (!is_int32) timestamp(TimeUnit::Millis, true); return;
    case ConvertedType::TimestampMicros: if (!is_int32) timestamp(TimeUnit::Micros, true); return;
    default: return;
  }
}

// As in `type_leaf`, the legacy mark is looked at only when no logical type is present.
bool is_list_annotated(const SchemaElement& element) {
  return element.logical.kind == LogicalKind::List ||
         (element.logical.kind == LogicalKind::None && converted_is(element, ConvertedType::List));
}

// A top-level element and the span of the schema it covers.
struct TopLevel {
  // The start positions are set when the walk reaches the element; the two counts stay 0 until the
  // next top-level element, or the end of the schema, fixes where this one stops.
  std::size_t element = 0;
  std::size_t first_leaf = 0;
  std::size_t leaf_count = 0;
  std::size_t element_count = 0;  // elements in its subtree, itself included
};

// Classifies a top-level element as a scalar, a list of scalars, or something left undecoded.
Field classify(const FileLayout& layout, const TopLevel& top) {
  const std::vector<SchemaElement>& schema = layout.metadata.schema;
  const SchemaElement& element = schema[top.element];
  Field field{element.name, FieldShape::Undecoded, top.first_leaf, 0, 0};
  // This must come before the leaf lookup: a trailing group without leaves has a `first_leaf`
  // equal to the number of leaves, which is out of range.
  if (top.leaf_count != 1) return field;
  const Leaf& leaf = layout.leaves[top.first_leaf];
  // A repetition level above 1 means a list within a list, which Field's two thresholds cannot
  // describe.
  if (leaf.kind == ScalarKind::Undecoded || leaf.max_repetition > 1) return field;
  std::int32_t own_definition = element.repetition == Repetition::Required ? 0 : 1;
  if (element.type) {
    if (element.repetition != Repetition::Repeated) {
      field.shape = FieldShape::Scalar;
    } else {
      // A bare repeated scalar is a list that is never null.
      field.shape = FieldShape::List;
      // No level is below 0, so the null case cannot arise: level 0 is an empty list and level 1
      // an item.
      field.list_definition = 0;
      field.item_definition = 1;
    }
    return field;
  }
  // With exactly one child, the next element in depth-first order is that child, and the walk has
  // already made sure it exists.
  if (!is_list_annotated(element) || element.num_children != 1) return field;
  const SchemaElement& repeated = schema[top.element + 1];
  if (repeated.repetition != Repetition::Repeated) return field;
  // For an optional list of optional items the list has level 1 and the repeated element 2, with 3
  // as the leaf's maximum. A slot's level then reads 0 null list, 1 empty list, 2 null item, 3
  // value.
  std::int32_t repeated_definition = own_definition + 1;
  if (repeated.type) {
    // Two levels: the repeated scalar is the item itself.
    field.shape = FieldShape::List;
  } else {
    // Three levels: repeated group, then the item. Old writers name a repeated group "array" or
    // "<name>_tuple" when the group itself is the (struct) item; such lists are not decoded.
    if (repeated.num_children != 1 || top.element_count != 3) return field;
    // By now the subtree is three elements with one leaf, so the element two places on is the item
    // itself.
    if (repeated.name == "array" || repeated.name == element.name + "_tuple") return field;
    if (schema[top.element + 2].repetition == Repetition::Repeated) return field;
    field.shape = FieldShape::List;
  }
  field.list_definition = own_definition;
  field.item_definition = repeated_definition;
  return field;
}

}  // namespace

// Needs `layout.metadata` filled in and `leaves` and `fields` empty, since it appends to both and
// numbers columns by the current size of `leaves`. A failure can leave them partly filled, so the
// layout is then of no use.
std::expected<void, Error> build_layout(FileLayout& layout) {
  const std::vector<SchemaElement>& schema = layout.metadata.schema;
  if (schema.empty()) return std::unexpected(bad_schema("no root element"));
  if (schema[0].type) return std::unexpected(bad_schema("the root is not a group"));
  // Walk the flattened tree with an explicit stack of groups still expecting children.
  struct Frame {
    std::size_t remaining;
    std::int32_t definition;
    std::int32_t repetition;
    std::string path;
  };
  // The sign is tested before the cast, which would turn a negative count into a huge one. This is
  // a coarse bound: with 3 elements a count of 3 still passes, and the walk fails once it runs out
  // of elements.
  if (schema[0].num_children < 0 || static_cast<std::size_t>(schema[0].num_children) >= schema.size() + 1)
    return std::unexpected(bad_schema("the root has more children than elements"));
  // The root adds no levels and its name is left out of the paths.
  std::vector<Frame> stack{{static_cast<std::size_t>(schema[0].num_children), 0, 0, ""}};
  std::vector<TopLevel> tops;
  std::size_t position = 1;
  // Each turn either closes a finished group or consumes one element, so the loop ends; a group
  // with no children is simply closed on the next turn.
  while (!stack.empty()) {
    if (stack.back().remaining == 0) {
      stack.pop_back();
      continue;
    }
    if (position >= schema.size()) return std::unexpected(bad_schema("a group has more children than the schema holds"));
    --stack.back().remaining;
    const SchemaElement& element = schema[position];
    // Pushing a frame may move the stack's storage, so the levels and path are copied out of this
    // reference before the push below.
    const Frame& parent = stack.back();
    // Only the root being open means a top-level element. The leaf count is taken before this
    // element adds a leaf, so it is the index of the first one in its subtree.
    if (stack.size() == 1) tops.push_back(TopLevel{position, layout.leaves.size(), 0, 0});
    // Optional and repeated elements each add a definition level, but only repeated ones add a
    // repetition level.
    std::int32_t definition = parent.definition + (element.repetition == Repetition::Required ? 0 : 1);
    std::int32_t repetition = parent.repetition + (element.repetition == Repetition::Repeated ? 1 : 0);
    std::string path = parent.path.empty() ? element.name : parent.path + "." + element.name;
    ++position;
    if (element.type) {
      Leaf leaf;
      // Leaves are numbered in depth-first order, the order in which Parquet stores the column
      // chunks of a row group.
      leaf.column_index = layout.leaves.size();
      leaf.path = std::move(path);
      leaf.physical = *element.type;
      leaf.type_length = element.type_length;
      leaf.max_definition = definition;
      leaf.max_repetition = repetition;
      if (leaf.physical == PhysicalType::FixedLenByteArray && element.type_length < 0)
        return std::unexpected(bad_schema(fmt::format("`{}` has a negative length", leaf.path)));
      // Reads `leaf.physical`, so that has to be set first.
      type_leaf(element, leaf);
      layout.leaves.push_back(std::move(leaf));
    } else {
      // `position` is already past this element, so the difference is what can still follow: for
      // the group at index 2 of 5 elements, at most 2 children.
      if (element.num_children < 0 || static_cast<std::size_t>(element.num_children) > schema.size() - position)
        return std::unexpected(bad_schema(fmt::format("`{}` has more children than the schema holds", path)));
      if (stack.size() >= 256) return std::unexpected(bad_schema("nested too deeply"));
      stack.push_back(Frame{static_cast<std::size_t>(element.num_children), definition, repetition, std::move(path)});
    }
  }
  if (position != schema.size()) return std::unexpected(bad_schema("elements after the root's last child"));
  for (std::size_t index = 0; index < tops.size(); ++index) {
    // An element's subtree ends where the next top-level one starts. With 5 elements and top-level
    // ones at 1 and 4, the counts are 3 and 1.
    std::size_t next_element = index + 1 < tops.size() ? tops[index + 1].element : schema.size();
    std::size_t next_leaf = index + 1 < tops.size() ? tops[index + 1].first_leaf : layout.leaves.size();
    tops[index].leaf_count = next_leaf - tops[index].first_leaf;
    tops[index].element_count = next_element - tops[index].element;
    layout.fields.push_back(classify(layout, tops[index]));
  }

  std::int64_t total_rows = 0;
  for (std::size_t group_index = 0; group_index < layout.metadata.row_groups.size(); ++group_index) {
    const RowGroup& group = layout.metadata.row_groups[group_index];
    if (group.num_rows < 0) return std::unexpected(Error{ErrorKind::BadMetadata, fmt::format("row group {} has a negative row count", group_index)});
    // The reader picks a chunk by its leaf's `column_index`, so every group needs one chunk per
    // leaf.
    if (group.columns.size() != layout.leaves.size())
      return std::unexpected(Error{ErrorKind::BadMetadata,
                                   fmt::format("row group {} has {} columns, the schema {}", group_index, group.columns.size(), layout.leaves.size())});
    // The test subtracts instead of adding, so it cannot overflow itself; that relies on the count
    // having been found non-negative above.
    if (group.num_rows > INT64_MAX - total_rows) return std::unexpected(Error{ErrorKind::BadMetadata, "the row counts overflow"});
    total_rows += group.num_rows;
  }
  return {};
}

}  // namespace nuv_provider_dbt::parquet
