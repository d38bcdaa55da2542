/*
 * Decompresses one page body with zlib, snappy or zstd, or copies it when it is stored as is.
 * `decompress` rejects unknown codecs and oversized pages, allocates the output at its stated size
 * and hands it to the codec's branch. Each branch then has to fill that buffer exactly, since
 * later decoding relies on the stated size.
 */
#include "parquet/codec.hpp"

#include <fmt/format.h>
#include <snappy.h>
#include <zlib.h>
#include <zstd.h>

#include <climits>

namespace nuv_provider_dbt::parquet {
namespace {

Error codec_error(std::int32_t codec, std::string_view what) {
  return Error{ErrorKind::BadPage, fmt::format("a {} page does not decompress: {}", codec_name(codec), what)};
}

// `output` must already have its final size, and both sizes must fit zlib's unsigned int counters;
// `decompress` sees to both before calling.
std::expected<void, Error> inflate_gzip(std::string_view input, std::string& output) {
  z_stream stream{};
  // 15 + 32: accept both gzip and zlib headers, as writers differ.
  if (inflateInit2(&stream, 15 + 32) != Z_OK) return std::unexpected(codec_error(2, "zlib could not start"));
  // zlib's input pointer isn't const by default, hence the cast; inflate only reads from it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = reinterpret_cast<Bytef*>(output.data());
  stream.avail_out = static_cast<uInt>(output.size());
  int status = Z_OK;
  while (true) {
    status = inflate(&stream, Z_FINISH);
    // Some writers concatenate gzip members: carry on with the next one while output is missing.
    if (status == Z_STREAM_END && stream.avail_out > 0 && stream.avail_in > 0) {
      // The reset clears the decoder state but leaves the input and output positions, so the next
      // member writes right behind the last. With 100 bytes expected and members of 60 and 40, the
      // first pass leaves 40 free and the second fills them. If the reset fails, the free space
      // left makes the size check below report it.
      if (inflateReset(&stream) != Z_OK) break;
      continue;
    }
    break;
  }
  std::size_t produced = output.size() - stream.avail_out;
  inflateEnd(&stream);
  // A stream that needs more room than `output` has never reaches its end, so too much data fails
  // here and too little fails on the next check.
  if (status != Z_STREAM_END) return std::unexpected(codec_error(2, stream.msg != nullptr ? stream.msg : "data cut short or corrupt"));
  if (produced != output.size()) return std::unexpected(codec_error(2, "fewer bytes than the page header states"));
  return {};
}

}  // namespace

bool is_supported_codec(std::int32_t codec) {
  return codec == static_cast<std::int32_t>(Codec::Uncompressed) || codec == static_cast<std::int32_t>(Codec::Snappy) ||
         codec == static_cast<std::int32_t>(Codec::Gzip) || codec == static_cast<std::int32_t>(Codec::Zstd);
}

std::string codec_name(std::int32_t codec) {
  switch (codec) {
    case 0: return "UNCOMPRESSED";
    case 1: return "SNAPPY";
    case 2: return "GZIP";
    case 3: return "LZO";
    case 4: return "BROTLI";
    case 5: return "LZ4";
    case 6: return "ZSTD";
    case 7: return "LZ4_RAW";
    default: return fmt::format("codec {}", codec);
  }
}

std::expected<std::string, Error> decompress(std::int32_t codec, std::string_view input, std::size_t uncompressed_size) {
  if (!is_supported_codec(codec))
    return std::unexpected(Error{ErrorKind::Unsupported, fmt::format("the {} codec is not supported", codec_name(codec))});
  if (codec == static_cast<std::int32_t>(Codec::Uncompressed)) {
    // There is no codec to notice a mismatch here, so the two sizes are compared directly.
    if (input.size() != uncompressed_size)
      return std::unexpected(Error{ErrorKind::BadMetadata, "an uncompressed page whose two sizes differ"});
    return std::string(input);
  }
  // Without this limit the casts in `inflate_gzip` would cut off the high bits of a larger size.
  if (input.size() > UINT_MAX || uncompressed_size > UINT_MAX) return std::unexpected(codec_error(codec, "page too large"));
  std::string output(uncompressed_size, '\0');
  switch (static_cast<Codec>(codec)) {
    case Codec::Snappy: {
      std::size_t length = 0;
      if (!snappy::GetUncompressedLength(input.data(), input.size(), &length)) return std::unexpected(codec_error(codec, "bad length"));
      // RawUncompress writes as many bytes as the input's own length prefix says and isn't told
      // the buffer's size. The comparison must therefore come before the call, or a larger prefix
      // would write past `output`.
      if (length != uncompressed_size) return std::unexpected(codec_error(codec, "a size other than the page header states"));
      if (!snappy::RawUncompress(input.data(), input.size(), output.data())) return std::unexpected(codec_error(codec, "corrupt data"));
      return output;
    }
    case Codec::Gzip: {
      if (auto inflated = inflate_gzip(input, output); !inflated) return std::unexpected(inflated.error());
      return output;
    }
    case Codec::Zstd: {
      // zstd is given the buffer's capacity, so data that is too long comes back as an error code
      // and only a short result needs its own check.
      std::size_t produced = ZSTD_decompress(output.data(), output.size(), input.data(), input.size());
      if (ZSTD_isError(produced)) return std::unexpected(codec_error(codec, ZSTD_getErrorName(produced)));
      if (produced != uncompressed_size) return std::unexpected(codec_error(codec, "fewer bytes than the page header states"));
      return output;
    }
    default: break;
  }
  return std::unexpected(Error{ErrorKind::Unsupported, fmt::format("the {} codec is not supported", codec_name(codec))});
}

}  // namespace nuv_provider_dbt::parquet
