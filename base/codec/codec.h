#pragma once
// Streaming HTTP content codings: gzip, deflate, br and zstd.
//
// Decoders are Readers over a borrowed source; encoders are Writers over a
// borrowed destination. Each holds one fixed input or output buffer and its
// library's state, so memory stays flat whatever the body size. None of them
// is safe for concurrent use; one task reads (or writes) at a time.
//
// Decoders: Read returns decoded bytes as soon as any are ready rather than
// waiting to fill the caller's buffer, so a body relayed through a pipe keeps
// moving. A body that stops before its coded end yields everything that
// decoded and then an error that Is ErrUnexpectedEOF(); corrupt data yields a
// "<coding>: ..." error; errors from the source pass through unchanged. Errors
// are sticky. Close releases the decoder's state but not the source.
//
// Encoders: Write compresses into the output buffer and writes it to the
// destination whenever it fills. Close finishes the coded stream and writes
// out the rest, but does not close the destination. An error from the
// destination is returned unchanged, by that and every later call.

#include <memory>
#include <string_view>

#include "base/errors/error.h"
#include "base/io/io.h"

namespace kestrova::codec {

// ---- By name -------------------------------------------------------------
// The HTTP content codings, named as in Content-Encoding and compared
// exactly (case included): "br", "gzip", "zstd" and "deflate".

// Whether `coding` is one of them.
bool Known(std::string_view coding);
// The name the coding's coder goes by in errors and logs: "brotli" for
// "br", "flate" for "deflate", else the coding itself.
std::string_view CoderName(std::string_view coding);

// The decoder of `coding` over `src` (which must outlive it). A failure to
// start one reads "new <coder> reader: %w" (an empty gzip source Is ErrEOF:
// an empty body); any other name, "" included, fails with "unknown
// content-encoding: %q".
Result<std::unique_ptr<io::ReadCloser>> NewDecoder(std::string_view coding, io::Reader& src);
// The encoder of `coding` over `dst` (which must outlive it), as a browser
// is answered: gzip and raw DEFLATE at level 1, the fastest; Brotli and
// Zstandard at their settings below. Other names fail as NewDecoder's do.
Result<std::unique_ptr<io::WriteCloser>> NewEncoder(std::string_view coding, io::Writer& dst);

// ---- Each coding ---------------------------------------------------------

// Size of every decoder's input buffer and every encoder's output buffer.
inline constexpr size_t kBufferSize = 32 * 1024;

// gzip (RFC 1952), multi-member: members that follow each other decode as one
// stream, and each member's CRC-32 and length are checked. The first member's
// header is read here, so this blocks on `src`; an empty source gives an
// error that Is ErrEOF(), a cut header ErrUnexpectedEOF(), a wrong one
// "gzip: invalid header". `src` must outlive the reader.
Result<std::unique_ptr<io::ReadCloser>> NewGzipReader(io::Reader& src);

// The "deflate" coding. HTTP defines it as the zlib format (RFC 1950), but
// many servers send raw DEFLATE (RFC 1951), and browsers take both; the
// reader tells them apart by the zlib header's check bits in the first two
// bytes. Nothing is read before the first Read. Bytes after the end of the
// compressed data are ignored. `src` must outlive the reader.
Result<std::unique_ptr<io::ReadCloser>> NewDeflateReader(io::Reader& src);

// Brotli (RFC 7932). Data after the end of the stream is an error. Creation
// fails only when memory runs out. `src` must outlive the reader.
Result<std::unique_ptr<io::ReadCloser>> NewBrotliReader(io::Reader& src);

// Zstandard (RFC 8878), any number of frames, skippable frames included.
// As browsers do for the "zstd" content coding, frames whose window exceeds
// 8 MiB are refused, which bounds the decoder's memory. An empty source is an
// empty body. `src` must outlive the reader.
Result<std::unique_ptr<io::ReadCloser>> NewZstdReader(io::Reader& src);

// gzip at `level`: -1 (zlib's default), 0 (stored) to 9, or -2 (Huffman
// coding only). Other levels fail with "gzip: invalid compression level: %d".
// `dst` must outlive the writer.
Result<std::unique_ptr<io::WriteCloser>> NewGzipWriter(io::Writer& dst, int level);

// Raw DEFLATE (RFC 1951, no zlib wrapper) at `level`, with the levels of
// NewGzipWriter. `dst` must outlive the writer.
Result<std::unique_ptr<io::WriteCloser>> NewDeflateWriter(io::Writer& dst, int level);

// Brotli at kBrotliQuality with a 4 MiB window (lgwin 22). `dst` must outlive
// the writer.
Result<std::unique_ptr<io::WriteCloser>> NewBrotliWriter(io::Writer& dst);

// Quality 6, the usual encoder default, rather than libbrotli's 11: on
// markup 11 makes output a fifth smaller but runs at well under 1 MB/s, so a
// large stored body would reach the browser minutes late; 6 runs at about
// 15 MB/s. Its memory does not grow with the body (codec_bench measures
// about 32 MiB for a 256 MiB markup body, a few MiB for small ones).
inline constexpr int kBrotliQuality = 6;

// Zstandard at the library's default level (3), with a content checksum.
// `dst` must outlive the writer.
Result<std::unique_ptr<io::WriteCloser>> NewZstdWriter(io::Writer& dst);

}  // namespace kestrova::codec
