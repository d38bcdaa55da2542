/*
 * Decodes one column chunk of a Parquet file into levels and values. `read_column_chunk` checks
 * the chunk's byte range against the file, then walks its pages and hands each to a `ChunkReader`,
 * which decompresses it, reads its levels and passes the remaining bytes to the decoder for the
 * page's encoding. A dictionary page has to come before the data pages that refer to it. Values
 * are stored only for slots that aren't null, so the definition levels are needed to line them up
 * again. A shared `Budget` is charged along the way, so that small input can't grow into unbounded
 * output.
 */
#include "parquet/column.hpp"

#include "parquet/codec.hpp"
#include "parquet/encoding.hpp"

#include <nuv_core/text/utf8.hpp>

#include <fmt/format.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace nuv_provider_dbt::parquet {
namespace {

// Unscoped on purpose of use: the raw integers from page headers are compared with these names
// directly. Several apply only to some physical types, and `decode_values` decides which.
enum Encoding : std::int32_t {
  k_plain = 0,
  k_plain_dictionary = 2,
  k_rle = 3,
  k_bit_packed = 4,
  k_delta_binary_packed = 5,
  k_delta_length_byte_array = 6,
  k_delta_byte_array = 7,
  k_rle_dictionary = 8,
  k_byte_stream_split = 9,
};

// For faults in a page's contents; `metadata_error` is for headers and chunk metadata that
// contradict each other or the file.
Error page_error(const Leaf& leaf, std::string_view what) {
  return Error{ErrorKind::BadPage, fmt::format("column `{}`: {}", leaf.path, what)};
}

// A lower-level error, told about the column it happened in.
Error in_column(const Leaf& leaf, const Error& error) {
  return Error{error.kind, fmt::format("column `{}`: {}", leaf.path, error.detail)};
}

Error metadata_error(const Leaf& leaf, std::string_view what) {
  return Error{ErrorKind::BadMetadata, fmt::format("column `{}`: {}", leaf.path, what)};
}

Error too_large(const Leaf& leaf) {
  return Error{ErrorKind::TooLarge, fmt::format("column `{}` decodes to more data than a file of this size can hold", leaf.path)};
}

// Copying the bytes avoids an unaligned read, as values may start at any offset. The caller must
// have checked that four bytes are left at `at`.
std::uint32_t load_u32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;  // Parquet is little-endian, and so are the machines we build for
}

std::uint64_t load_u64(std::string_view bytes, std::size_t at) {
  std::uint64_t value = 0;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

// Turns physical values into Values of the leaf's kind, charging their bytes to the budget.
class ValueMaker {
 public:
  ValueMaker(const Leaf& leaf, Budget& budget) : leaf_(leaf), budget_(budget) {}

  // An INT32 value is first cut to 32 bits and then widened by the column's sign: the bits of -1
  // stay -1 in a signed column and become 4294967295 in an unsigned one. A 64-bit value keeps its
  // bits as they are, so an unsigned one above the signed range shows as negative in `raw` and has
  // to be read together with `is_signed`.
  [[nodiscard]] Value from_integer(std::int64_t raw) const {
    if (leaf_.physical == PhysicalType::Int32) {
      auto narrow = static_cast<std::int32_t>(raw);
      if (leaf_.kind == ScalarKind::Date) return Value{Date{narrow}};
      std::int64_t widened = leaf_.is_signed ? std::int64_t{narrow} : std::int64_t{static_cast<std::uint32_t>(narrow)};
      return Value{Integer{widened, leaf_.bit_width, leaf_.is_signed}};
    }
    if (leaf_.kind == ScalarKind::Timestamp) return Value{Timestamp{raw, leaf_.unit, leaf_.is_adjusted_to_utc}};
    return Value{Integer{raw, leaf_.bit_width, leaf_.is_signed}};
  }

  [[nodiscard]] std::expected<Value, Error> from_bytes(std::string_view bytes) const {
    // The bytes are charged before they are copied, so a value over the budget is never allocated.
    if (!budget_.take(bytes.size())) return std::unexpected(too_large(leaf_));
    if (leaf_.kind == ScalarKind::Text) {
      if (!nuv_core::text::is_valid_utf8(bytes)) return std::unexpected(page_error(leaf_, "a text value is not valid UTF-8"));
      return Value{Text{std::string(bytes)}};
    }
    return Value{Binary{std::string(bytes)}};
  }

  // One fixed-width value of `width` bytes (everything but BOOLEAN and BYTE_ARRAY).
  [[nodiscard]] std::expected<Value, Error> from_fixed(std::string_view bytes) const {
    switch (leaf_.physical) {
      case PhysicalType::Int32: return from_integer(static_cast<std::int32_t>(load_u32(bytes, 0)));
      case PhysicalType::Int64: return from_integer(static_cast<std::int64_t>(load_u64(bytes, 0)));
      case PhysicalType::Float: {
        float number = 0;
        std::memcpy(&number, bytes.data(), sizeof number);
        return Value{number};
      }
      case PhysicalType::Double: {
        double number = 0;
        std::memcpy(&number, bytes.data(), sizeof number);
        return Value{number};
      }
      // INT96 and fixed-length values have no number form here; they go through `from_bytes` and
      // are charged like other byte strings.
      default: return from_bytes(bytes);
    }
  }

  [[nodiscard]] const Leaf& leaf() const { return leaf_; }
  [[nodiscard]] Budget& budget() const { return budget_; }

 private:
  // Both are references, so the leaf and the budget must outlive the maker.
  const Leaf& leaf_;
  Budget& budget_;
};

// Zero stands for a type without a fixed width, which callers must handle before dividing by it.
std::size_t fixed_width(const Leaf& leaf) {
  switch (leaf.physical) {
    case PhysicalType::Int32:
    case PhysicalType::Float: return 4;
    case PhysicalType::Int64:
    case PhysicalType::Double: return 8;
    case PhysicalType::Int96: return 12;
    case PhysicalType::FixedLenByteArray: return static_cast<std::size_t>(leaf.type_length);
    default: return 0;
  }
}

// PLAIN has three layouts: BOOLEAN is packed as bits, BYTE_ARRAY puts a 4-byte length before each
// value, and the rest lie back to back at a fixed width. Dictionary pages are decoded here as
// well.
std::expected<void, Error> decode_plain(const ValueMaker& maker, std::string_view data, std::size_t count,
                                        std::vector<Value>& out) {
  const Leaf& leaf = maker.leaf();
  if (leaf.physical == PhysicalType::Boolean) {
    if (count > data.size() * 8) return std::unexpected(page_error(leaf, "the values are cut short"));
    // Bits are taken from the lowest upwards, so value 10 is bit 2 of byte 1.
    for (std::size_t index = 0; index < count; ++index)
      out.push_back(Value{((static_cast<std::uint8_t>(data[index / 8]) >> (index % 8)) & 1) != 0});
    return {};
  }
  if (leaf.physical == PhysicalType::ByteArray) {
    std::size_t position = 0;
    for (std::size_t index = 0; index < count; ++index) {
      // `position` never passes the end, because each step forward is checked first; that keeps
      // this unsigned subtraction from wrapping.
      if (data.size() - position < 4) return std::unexpected(page_error(leaf, "the values are cut short"));
      std::uint32_t length = load_u32(data, position);
      position += 4;
      if (length > data.size() - position) return std::unexpected(page_error(leaf, "a value is longer than its page"));
      auto value = maker.from_bytes(data.substr(position, length));
      if (!value) return std::unexpected(value.error());
      out.push_back(std::move(*value));
      position += length;
    }
    return {};
  }
  std::size_t width = fixed_width(leaf);
  // Dividing avoids the overflow that `count * width` could have: 10 bytes of 4-byte values hold
  // 2, so a count of 3 fails. A fixed length of zero skips the check and gives `count` empty
  // values.
  if (width != 0 && count > data.size() / width) return std::unexpected(page_error(leaf, "the values are cut short"));
  for (std::size_t index = 0; index < count; ++index) {
    auto value = maker.from_fixed(data.substr(index * width, width));
    if (!value) return std::unexpected(value.error());
    out.push_back(std::move(*value));
  }
  return {};
}

std::expected<void, Error> decode_dictionary_indices(const ValueMaker& maker, std::string_view data, std::size_t count,
                                                     const std::vector<Value>& dictionary, std::vector<Value>& out) {
  const Leaf& leaf = maker.leaf();
  // A page whose slots are all null has no indices and may lack even the width byte, so this has
  // to come before the empty check.
  if (count == 0) return {};
  if (data.empty()) return std::unexpected(page_error(leaf, "the dictionary indices are cut short"));
  // The first byte gives the bit width of the indices; the RLE and bit-packed runs follow it.
  auto width = static_cast<std::uint8_t>(data[0]);
  auto indices = decode_rle_hybrid(data.substr(1), width, count);
  if (!indices) return std::unexpected(in_column(leaf, indices.error()));
  for (std::uint32_t index : *indices) {
    if (index >= dictionary.size()) return std::unexpected(page_error(leaf, "a dictionary index past the dictionary"));
    const Value& entry = dictionary[index];
    std::size_t text_bytes = 0;
    if (const auto* text = std::get_if<Text>(&entry.data)) text_bytes = text->value.size();
    if (const auto* binary = std::get_if<Binary>(&entry.data)) text_bytes = binary->bytes.size();
    // Each use copies the entry, so its bytes are charged every time: a 1,000-byte text used 50
    // times costs 50,000, however few bytes the indices take.
    if (!maker.budget().take(text_bytes)) return std::unexpected(too_large(leaf));
    out.push_back(entry);
  }
  return {};
}

std::expected<std::vector<std::int64_t>, Error> decode_delta(const Leaf& leaf, std::string_view data, std::size_t count,
                                                             std::size_t& consumed) {
  auto values = decode_delta_binary_packed(data, count, consumed);
  if (!values) return std::unexpected(in_column(leaf, values.error()));
  return values;
}

// DELTA_LENGTH_BYTE_ARRAY: the lengths, delta-encoded, then the values' bytes back to back.
std::expected<void, Error> decode_delta_length(const ValueMaker& maker, std::string_view data, std::size_t count,
                                               std::vector<Value>& out) {
  const Leaf& leaf = maker.leaf();
  std::size_t consumed = 0;
  auto lengths = decode_delta(leaf, data, count, consumed);
  if (!lengths) return std::unexpected(lengths.error());
  // The values' bytes start right where the delta-encoded lengths end.
  std::size_t position = consumed;
  for (std::int64_t length : *lengths) {
    // The sign is tested before the cast, since a negative length would turn into a huge unsigned
    // one.
    if (length < 0 || static_cast<std::uint64_t>(length) > data.size() - position)
      return std::unexpected(page_error(leaf, "a value length past its page"));
    auto value = maker.from_bytes(data.substr(position, static_cast<std::size_t>(length)));
    if (!value) return std::unexpected(value.error());
    out.push_back(std::move(*value));
    position += static_cast<std::size_t>(length);
  }
  return {};
}

// DELTA_BYTE_ARRAY: prefix lengths shared with the previous value, then the suffixes as
// DELTA_LENGTH_BYTE_ARRAY.
std::expected<void, Error> decode_delta_strings(const ValueMaker& maker, std::string_view data, std::size_t count,
                                                std::vector<Value>& out) {
  const Leaf& leaf = maker.leaf();
  std::size_t consumed = 0;
  auto prefixes = decode_delta(leaf, data, count, consumed);
  if (!prefixes) return std::unexpected(prefixes.error());
  // Kept apart because the next call overwrites `consumed`, with a count that starts from here and
  // not from the start of the page.
  std::size_t suffix_start = consumed;
  auto suffix_lengths = decode_delta(leaf, data.substr(suffix_start), count, consumed);
  if (!suffix_lengths) return std::unexpected(suffix_lengths.error());
  std::size_t position = suffix_start + consumed;
  std::string previous;
  // Indexing both lists up to `count` relies on `decode_delta` giving that many numbers on
  // success.
  for (std::size_t index = 0; index < count; ++index) {
    std::int64_t prefix = (*prefixes)[index];
    std::int64_t length = (*suffix_lengths)[index];
    // `previous` starts out empty, so the first value can only have a prefix of 0.
    if (prefix < 0 || static_cast<std::uint64_t>(prefix) > previous.size())
      return std::unexpected(page_error(leaf, "a prefix longer than the value before it"));
    if (length < 0 || static_cast<std::uint64_t>(length) > data.size() - position)
      return std::unexpected(page_error(leaf, "a value length past its page"));
    // With prefixes 0 and 3, suffix lengths 5 and 2 and the bytes `helloXY`, the first value is
    // `hello`; it is then cut to `hel` and extended to `helXY`.
    previous.resize(static_cast<std::size_t>(prefix));
    previous.append(data.substr(position, static_cast<std::size_t>(length)));
    position += static_cast<std::size_t>(length);
    // Prefix and suffix lengths come from the page, so only their sum shows whether the value fits
    // the column's declared length.
    if (leaf.physical == PhysicalType::FixedLenByteArray && previous.size() != fixed_width(leaf))
      return std::unexpected(page_error(leaf, "a value of the wrong length"));
    auto value = maker.from_bytes(previous);
    if (!value) return std::unexpected(value.error());
    out.push_back(std::move(*value));
  }
  return {};
}

// BYTE_STREAM_SPLIT: byte k of every value, then byte k+1 of every value, and so on.
std::expected<void, Error> decode_byte_stream_split(const ValueMaker& maker, std::string_view data, std::size_t count,
                                                    std::vector<Value>& out) {
  const Leaf& leaf = maker.leaf();
  std::size_t width = fixed_width(leaf);
  // A width of zero covers BOOLEAN and BYTE_ARRAY, and refusing it here also keeps the divisions
  // below from dividing by zero.
  if (width == 0 || leaf.physical == PhysicalType::Int96) return std::unexpected(page_error(leaf, "BYTE_STREAM_SPLIT on a column of this type"));
  if (count > data.size() / width) return std::unexpected(page_error(leaf, "the values are cut short"));
  std::size_t stride = data.size() / width;
  std::string bytes(width, '\0');
  for (std::size_t index = 0; index < count; ++index) {
    // With 8 bytes of 4-byte values the stride is 2, so value 1 is put together from bytes 1, 3, 5
    // and 7.
    for (std::size_t byte = 0; byte < width; ++byte) bytes[byte] = data[byte * stride + index];
    auto value = maker.from_fixed(bytes);
    if (!value) return std::unexpected(value.error());
    out.push_back(std::move(*value));
  }
  return {};
}

// Picks the decoder for the encoding and physical type. `count` is the number of values really
// stored, without nulls. A pairing that isn't handled breaks out of the switch and ends in the
// `Unsupported` error at the bottom.
std::expected<void, Error> decode_values(const ValueMaker& maker, std::int32_t encoding, std::string_view data,
                                         std::size_t count, const std::optional<std::vector<Value>>& dictionary,
                                         std::vector<Value>& out) {
  const Leaf& leaf = maker.leaf();
  PhysicalType physical = leaf.physical;
  switch (encoding) {
    case k_plain: return decode_plain(maker, data, count, out);
    case k_plain_dictionary:
    case k_rle_dictionary:
      // The dictionary is absent when no dictionary page came before this data page.
      if (!dictionary) return std::unexpected(page_error(leaf, "dictionary-encoded values without a dictionary page"));
      return decode_dictionary_indices(maker, data, count, *dictionary, out);
    case k_rle: {
      if (physical != PhysicalType::Boolean) break;
      if (data.size() < 4) return std::unexpected(page_error(leaf, "the values are cut short"));
      // RLE booleans carry a 4-byte length before their runs, and each value is one bit wide.
      std::uint32_t length = load_u32(data, 0);
      if (length > data.size() - 4) return std::unexpected(page_error(leaf, "the values are cut short"));
      auto bits = decode_rle_hybrid(data.substr(4, length), 1, count);
      if (!bits) return std::unexpected(in_column(leaf, bits.error()));
      for (std::uint32_t bit : *bits) out.push_back(Value{bit != 0});
      return {};
    }
    case k_delta_binary_packed: {
      if (physical != PhysicalType::Int32 && physical != PhysicalType::Int64) break;
      std::size_t consumed = 0;
      auto numbers = decode_delta(leaf, data, count, consumed);
      if (!numbers) return std::unexpected(numbers.error());
      for (std::int64_t number : *numbers) out.push_back(maker.from_integer(number));
      return {};
    }
    case k_delta_length_byte_array:
      if (physical != PhysicalType::ByteArray) break;
      return decode_delta_length(maker, data, count, out);
    case k_delta_byte_array:
      if (physical != PhysicalType::ByteArray && physical != PhysicalType::FixedLenByteArray) break;
      return decode_delta_strings(maker, data, count, out);
    case k_byte_stream_split: return decode_byte_stream_split(maker, data, count, out);
    default: break;
  }
  return std::unexpected(Error{ErrorKind::Unsupported, fmt::format("column `{}`: encoding {} is not supported for its type", leaf.path, encoding)});
}

// Appends `count` levels of at most `max_level`, checking each.
std::expected<void, Error> append_levels(const Leaf& leaf, std::expected<std::vector<std::uint32_t>, Error> levels,
                                         std::int32_t max_level, std::vector<std::uint8_t>& out) {
  // Taking the decoder's result whole lets callers pass it straight on, and its error gets the
  // column's name here.
  if (!levels) return std::unexpected(in_column(leaf, levels.error()));
  for (std::uint32_t level : *levels) {
    // The bit width can allow more than the maximum: a maximum of 2 needs two bits, which can also
    // hold 3.
    if (level > static_cast<std::uint32_t>(max_level)) return std::unexpected(page_error(leaf, "a level above the column's maximum"));
    out.push_back(static_cast<std::uint8_t>(level));
  }
  return {};
}

// The levels of a v1 data page, which carry their own length (RLE) or follow from the count
// (BIT_PACKED); `consumed` gets the bytes they took.
std::expected<void, Error> read_levels_v1(const Leaf& leaf, std::int32_t encoding, std::string_view data,
                                          std::size_t count, std::int32_t max_level, std::size_t& consumed,
                                          std::vector<std::uint8_t>& out) {
  unsigned width = bit_width_of(static_cast<std::uint32_t>(max_level));
  if (encoding == k_rle) {
    if (data.size() < 4) return std::unexpected(page_error(leaf, "the levels are cut short"));
    std::uint32_t length = load_u32(data, 0);
    if (length > data.size() - 4) return std::unexpected(page_error(leaf, "the levels are longer than their page"));
    // The length doesn't count its own four bytes, so a length of 6 takes 10 bytes off the page.
    consumed = 4 + std::size_t{length};
    return append_levels(leaf, decode_rle_hybrid(data.substr(4, length), width, count), max_level, out);
  }
  if (encoding == k_bit_packed) return append_levels(leaf, decode_bit_packed_msb(data, width, count, consumed), max_level, out);
  return std::unexpected(Error{ErrorKind::Unsupported, fmt::format("column `{}`: level encoding {} is not supported", leaf.path, encoding)});
}

// Counts the stored values among the slots from `from` on. Without definition levels nothing can
// be null, so every new slot counts, which needs `slot_count` to be raised beforehand. Otherwise a
// slot is present only at the maximum level: with a maximum of 1, the levels 1, 0, 1 give 2.
std::size_t count_present(const ColumnData& data, std::size_t from, std::int32_t max_definition) {
  if (max_definition == 0) return data.slot_count - from;
  std::size_t present = 0;
  for (std::size_t index = from; index < data.definition.size(); ++index)
    if (data.definition[index] == max_definition) ++present;
  return present;
}

// Gathers one column chunk page by page. The dictionary and the decoded data carry over from page
// to page, so pages must be passed in file order. After an error the gathered data may be partly
// filled and should not be taken.
class ChunkReader {
 public:
  ChunkReader(const Leaf& leaf, const ColumnMetaData& meta, Budget& budget) : leaf_(leaf), meta_(meta), maker_(leaf, budget), budget_(budget) {}

  std::expected<void, Error> read_page(const PageHeader& header, std::string_view body) {
    switch (header.type) {
      case static_cast<std::int32_t>(PageType::DictionaryPage): return read_dictionary(header, body);
      case static_cast<std::int32_t>(PageType::DataPage): return read_data_v1(header, body);
      case static_cast<std::int32_t>(PageType::DataPageV2): return read_data_v2(header, body);
      default: return {};  // index pages and unknown kinds carry nothing the rows need
    }
  }

  // Counts slots, nulls included, which is what the chunk's `num_values` is compared with.
  [[nodiscard]] std::int64_t seen() const { return static_cast<std::int64_t>(data_.slot_count); }
  // Moves the data out, so it is the last call on a reader.
  ColumnData take() { return std::move(data_); }

 private:
  // Runs before a page is decompressed or space is reserved for its values. `most` is the highest
  // count the page may state: what the chunk still lacks for a data page, or a plain 32-bit limit
  // for a dictionary, whose entries aren't rows.
  std::expected<void, Error> check_header(const PageHeader& header, std::int64_t most) {
    if (!header.has_type_header) return std::unexpected(metadata_error(leaf_, "a page without its page-type header"));
    if (header.num_values < 0 || header.num_values > most)
      return std::unexpected(metadata_error(leaf_, "a page holds more values than its column chunk"));
    // Every slot is charged as a full `Value` plus one byte for each of its two levels, even when
    // it is null or the column has no levels. Text and binary contents are charged separately as
    // they are decoded.
    std::size_t cost = static_cast<std::size_t>(header.num_values) * (sizeof(Value) + 2);
    if (!budget_.take(cost)) return std::unexpected(too_large(leaf_));
    return {};
  }

  std::expected<void, Error> read_dictionary(const PageHeader& header, std::string_view body) {
    // A second dictionary, or one after data, would change what indices mean partway through the
    // chunk.
    if (dictionary_ || data_.slot_count > 0) return std::unexpected(page_error(leaf_, "a dictionary page after the first page"));
    if (auto checked = check_header(header, INT32_MAX); !checked) return checked;
    // Both encoding numbers mean the same layout for a dictionary page, so `decode_plain` handles
    // either.
    if (header.encoding != k_plain && header.encoding != k_plain_dictionary)
      return std::unexpected(Error{ErrorKind::Unsupported, fmt::format("column `{}`: dictionary encoding {} is not supported", leaf_.path, header.encoding)});
    auto page = decompress(meta_.codec, body, static_cast<std::size_t>(header.uncompressed_page_size));
    if (!page) return std::unexpected(in_column(leaf_, page.error()));
    std::vector<Value> entries;
    entries.reserve(static_cast<std::size_t>(header.num_values));
    if (auto decoded = decode_plain(maker_, *page, static_cast<std::size_t>(header.num_values), entries); !decoded) return decoded;
    dictionary_ = std::move(entries);
    return {};
  }

  // In a v1 page levels and values are compressed together, so the whole body is decompressed
  // first. Repetition levels, definition levels and values then follow in that order, and each
  // step must cut off exactly what it used.
  std::expected<void, Error> read_data_v1(const PageHeader& header, std::string_view body) {
    if (auto checked = check_header(header, meta_.num_values - seen()); !checked) return checked;
    auto page = decompress(meta_.codec, body, static_cast<std::size_t>(header.uncompressed_page_size));
    if (!page) return std::unexpected(in_column(leaf_, page.error()));
    // This view points into `page`, which has to stay alive until the values are decoded.
    std::string_view rest = *page;
    auto count = static_cast<std::size_t>(header.num_values);
    std::size_t consumed = 0;
    if (leaf_.max_repetition > 0) {
      auto read = read_levels_v1(leaf_, header.repetition_level_encoding, rest, count, leaf_.max_repetition, consumed, data_.repetition);
      if (!read) return read;
      rest.remove_prefix(consumed);
    }
    if (leaf_.max_definition > 0) {
      auto read = read_levels_v1(leaf_, header.definition_level_encoding, rest, count, leaf_.max_definition, consumed, data_.definition);
      if (!read) return read;
      rest.remove_prefix(consumed);
    }
    return finish_page(header.encoding, rest, count);
  }

  // In a v2 page the levels lie uncompressed in front of the values and their lengths are in the
  // header, so only the rest of the body goes through the codec.
  std::expected<void, Error> read_data_v2(const PageHeader& header, std::string_view body) {
    if (auto checked = check_header(header, meta_.num_values - seen()); !checked) return checked;
    std::int64_t repetition_bytes = header.repetition_levels_byte_length;
    std::int64_t definition_bytes = header.definition_levels_byte_length;
    // Both bounds are needed: the first keeps the level slices inside the body, the second keeps
    // `values_size` from going below zero.
    if (repetition_bytes < 0 || definition_bytes < 0 ||
        repetition_bytes + definition_bytes > static_cast<std::int64_t>(body.size()) ||
        repetition_bytes + definition_bytes > header.uncompressed_page_size)
      return std::unexpected(metadata_error(leaf_, "page levels larger than their page"));
    auto count = static_cast<std::size_t>(header.num_values);
    std::string_view repetition = body.substr(0, static_cast<std::size_t>(repetition_bytes));
    std::string_view definition = body.substr(repetition.size(), static_cast<std::size_t>(definition_bytes));
    if (leaf_.max_repetition > 0) {
      auto levels = decode_rle_hybrid(repetition, bit_width_of(static_cast<std::uint32_t>(leaf_.max_repetition)), count);
      if (auto read = append_levels(leaf_, std::move(levels), leaf_.max_repetition, data_.repetition); !read) return read;
    }
    if (leaf_.max_definition > 0) {
      auto levels = decode_rle_hybrid(definition, bit_width_of(static_cast<std::uint32_t>(leaf_.max_definition)), count);
      if (auto read = append_levels(leaf_, std::move(levels), leaf_.max_definition, data_.definition); !read) return read;
    }
    std::string_view stored = body.substr(repetition.size() + definition.size());
    // The header's uncompressed size includes the levels: 100 bytes with 4 of repetition and 6 of
    // definition levels leave 90 for the values.
    auto values_size = static_cast<std::size_t>(header.uncompressed_page_size - repetition_bytes - definition_bytes);
    // Declared outside the branch because `values` may point into it until the page is finished.
    std::string decompressed;
    std::string_view values = stored;
    if (header.is_compressed && meta_.codec != static_cast<std::int32_t>(Codec::Uncompressed)) {
      auto page = decompress(meta_.codec, stored, values_size);
      if (!page) return std::unexpected(in_column(leaf_, page.error()));
      decompressed = std::move(*page);
      values = decompressed;
    } else if (stored.size() != values_size) {
      return std::unexpected(metadata_error(leaf_, "an uncompressed page whose two sizes differ"));
    }
    return finish_page(header.encoding, values, count);
  }

  // The last step of both data page kinds. The page's levels must already be in `data_`, because
  // the number of stored values is counted from them.
  std::expected<void, Error> finish_page(std::int32_t encoding, std::string_view values, std::size_t count) {
    std::size_t first = data_.slot_count;
    // Raised before counting, as `count_present` works out the new slots from the difference to
    // `first`.
    data_.slot_count += count;
    std::size_t present = count_present(data_, first, leaf_.max_definition);
    data_.values.reserve(data_.values.size() + present);
    return decode_values(maker_, encoding, values, present, dictionary_, data_.values);
  }

  const Leaf& leaf_;
  const ColumnMetaData& meta_;
  ValueMaker maker_;
  Budget& budget_;
  // Unset until a dictionary page has been decoded in full; a chunk without one leaves it so.
  std::optional<std::vector<Value>> dictionary_;
  ColumnData data_;
};

}  // namespace

// Checks the chunk's metadata before touching its bytes, then reads pages until the stated number
// of values is reached. A chunk of zero values returns empty data without reading a page, and
// bytes after the last needed page are not looked at.
std::expected<ColumnData, Error> read_column_chunk(const FileLayout& layout, const RowGroup& group, const Leaf& leaf,
                                                   Budget& budget) {
  // The leaf's index isn't checked here, so the row group must have a chunk for every leaf of the
  // schema.
  const ColumnChunk& chunk = group.columns[leaf.column_index];
  if (chunk.has_file_path) return std::unexpected(Error{ErrorKind::Unsupported, fmt::format("column `{}` is stored in another file", leaf.path)});
  if (!chunk.meta_data) return std::unexpected(metadata_error(leaf, "a column chunk without metadata"));
  const ColumnMetaData& meta = *chunk.meta_data;
  if (meta.type != leaf.physical) return std::unexpected(metadata_error(leaf, "a column chunk of another type than the schema's"));
  if (!is_supported_codec(meta.codec))
    return std::unexpected(Error{ErrorKind::Unsupported, fmt::format("column `{}`: the {} codec is not supported", leaf.path, codec_name(meta.codec))});
  std::int64_t start = meta.data_page_offset;
  // The dictionary page comes first when there is one: with data at 500 and a dictionary at 300,
  // reading starts at 300. An offset of 0 counts as no dictionary.
  if (meta.dictionary_page_offset && *meta.dictionary_page_offset > 0 && *meta.dictionary_page_offset < start)
    start = *meta.dictionary_page_offset;
  auto data_end = static_cast<std::int64_t>(layout.data_end);
  // The first four bytes of a Parquet file are its magic number, so no chunk can start there. The
  // size is compared with a difference because adding it to `start` could overflow, and `start >
  // data_end` is tested first so that the difference isn't negative.
  if (start < 4 || meta.total_compressed_size < 0 || start > data_end || meta.total_compressed_size > data_end - start)
    return std::unexpected(metadata_error(leaf, "a column chunk outside the file's data"));
  if (meta.num_values < 0) return std::unexpected(metadata_error(leaf, "a negative value count"));
  std::string_view bytes = std::string_view(layout.bytes).substr(static_cast<std::size_t>(start), static_cast<std::size_t>(meta.total_compressed_size));

  ChunkReader reader(leaf, meta, budget);
  std::size_t position = 0;
  while (reader.seen() < meta.num_values) {
    // The bytes can run out early, also because skipped page kinds use up bytes without adding to
    // `seen`.
    if (position >= bytes.size())
      return std::unexpected(metadata_error(leaf, fmt::format("the column chunk ends after {} of its {} values", reader.seen(), meta.num_values)));
    std::size_t header_size = 0;
    auto header = decode_page_header(bytes.substr(position), header_size);
    if (!header) return std::unexpected(metadata_error(leaf, fmt::format("a page header: {}", header.error().detail)));
    position += header_size;
    if (header->compressed_page_size < 0 || static_cast<std::size_t>(header->compressed_page_size) > bytes.size() - position)
      return std::unexpected(metadata_error(leaf, "a page larger than its column chunk"));
    if (header->uncompressed_page_size < 0) return std::unexpected(metadata_error(leaf, "a negative page size"));
    // Only compares and charges nothing; it caps the buffer that `decompress` allocates from this
    // size. The charges follow in `check_header` and as values are made.
    if (static_cast<std::size_t>(header->uncompressed_page_size) > budget.remaining) return std::unexpected(too_large(leaf));
    std::string_view body = bytes.substr(position, static_cast<std::size_t>(header->compressed_page_size));
    // Moves on by the stored size whatever the page's kind, so a page that `read_page` ignores is
    // stepped over correctly.
    position += body.size();
    if (auto read = reader.read_page(*header, body); !read) return std::unexpected(read.error());
  }
  return reader.take();
}

}  // namespace nuv_provider_dbt::parquet
