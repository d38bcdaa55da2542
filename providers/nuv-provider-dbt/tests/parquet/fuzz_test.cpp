// A mutation loop over the DuckDB fixtures: each round damages a copy of one fixture a few
// times, then opens it and reads every column. The only requirement is that nothing crashes,
// hangs or allocates without bound; the sanitizer build turns any memory fault into a failure.
//
// NUV_PARQUET_FUZZ_ROUNDS sets the number of rounds (the default, 100,000, takes about 20 s in
// the sanitizer build); NUV_PARQUET_FUZZ_SEED replays another sequence.

#include <nuv_provider_dbt/parquet/reader.hpp>

#include "parquet_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace nuv_provider_dbt::parquet {
namespace {

constexpr std::uint64_t k_default_rounds = 100000;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 10);
}

// Byte values that sit on the edges writers and readers care about: sizes, varint continuation
// bits, Thrift type nibbles.
constexpr std::uint8_t k_edge_bytes[] = {0x00, 0x01, 0x0f, 0x10, 0x15, 0x19, 0x1c, 0x7f, 0x80, 0xf0, 0xff};
constexpr std::uint32_t k_edge_words[] = {0, 1, 2, 0x7f, 0x80, 0xff, 0xffff, 0x7fffffff, 0x80000000, 0xffffffff};

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : random_(seed) {}

  void mutate(std::string& bytes) {
    int count = 1 + static_cast<int>(below(4));
    for (int step = 0; step < count && !bytes.empty(); ++step) mutate_once(bytes);
  }

 private:
  std::uint64_t below(std::uint64_t bound) { return bound == 0 ? 0 : random_() % bound; }

  std::size_t offset(const std::string& bytes) { return below(bytes.size()); }

  void mutate_once(std::string& bytes) {
    std::size_t at = offset(bytes);
    switch (below(7)) {
      case 0: bytes[at] = static_cast<char>(bytes[at] ^ (1u << below(8))); break;
      case 1: bytes[at] = static_cast<char>(below(256)); break;
      case 2: bytes[at] = static_cast<char>(k_edge_bytes[below(std::size(k_edge_bytes))]); break;
      case 3: {
        std::uint32_t word = k_edge_words[below(std::size(k_edge_words))];
        for (std::size_t index = 0; index < 4 && at + index < bytes.size(); ++index)
          bytes[at + index] = static_cast<char>(word >> (8 * index));
        break;
      }
      case 4: bytes.erase(at, 1 + below(8)); break;
      case 5: {
        std::size_t from = offset(bytes);
        std::string piece = bytes.substr(from, 1 + below(32));
        bytes.insert(at, piece);
        break;
      }
      default: bytes.resize(at + (bytes.size() - at) / 2); break;
    }
  }

  std::mt19937_64 random_;
};

// A fixture split at its footer, so that most rounds can damage the data or the footer and
// still hand the reader a file whose framing (magic, footer length) is right.
struct SplitFixture {
  std::string data;    // between the leading magic and the footer
  std::string footer;  // the Thrift FileMetaData
};

SplitFixture split(const std::string& bytes) {
  std::uint32_t footer_size = 0;
  std::memcpy(&footer_size, bytes.data() + bytes.size() - 8, 4);
  return {bytes.substr(4, bytes.size() - 12 - footer_size), bytes.substr(bytes.size() - 8 - footer_size, footer_size)};
}

std::string join(const SplitFixture& parts) {
  std::string bytes = "PAR1" + parts.data + parts.footer;
  auto size = static_cast<std::uint32_t>(parts.footer.size());
  for (int index = 0; index < 4; ++index) bytes.push_back(static_cast<char>(size >> (8 * index)));
  return bytes + "PAR1";
}

TEST(ParquetFuzz, MutatedFixturesNeverCrash) {
  std::vector<SplitFixture> fixtures;
  for (const auto& entry : std::filesystem::directory_iterator(parquet_test::fixture_dir()))
    if (entry.path().extension() == ".parquet") fixtures.push_back(split(parquet_test::read_bytes(entry.path())));
  ASSERT_FALSE(fixtures.empty());
  std::uint64_t rounds = env_number("NUV_PARQUET_FUZZ_ROUNDS", k_default_rounds);
  Mutator mutator(env_number("NUV_PARQUET_FUZZ_SEED", 20261215));
  std::uint64_t opened = 0;
  std::uint64_t read = 0;
  for (std::uint64_t round = 0; round < rounds; ++round) {
    SplitFixture parts = fixtures[round % fixtures.size()];
    std::string bytes;
    switch (round % 8) {
      case 0:  // the whole file, framing included
        bytes = join(parts);
        mutator.mutate(bytes);
        break;
      case 1:
      case 2:
      case 3:
        mutator.mutate(parts.data);
        bytes = join(parts);
        break;
      default:
        mutator.mutate(parts.footer);
        bytes = join(parts);
        break;
    }
    auto reader = FileReader::open(std::move(bytes));
    if (!reader) continue;
    ++opened;
    auto table = reader->read(reader->column_names());
    if (table) ++read;
  }
  // Most mutations must get past the footer, or the loop tests little.
  EXPECT_GT(opened, rounds / 4);
  RecordProperty("opened", static_cast<int>(opened));
  RecordProperty("read", static_cast<int>(read));
}

}  // namespace
}  // namespace nuv_provider_dbt::parquet
