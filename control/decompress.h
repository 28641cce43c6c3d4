// Compressed inputs: a thread per input unpacks it into a pipe, so the reader
// takes the decompressed bytes from a file descriptor as from any other input
// and decompression runs beside the dealing. The pipe is the bounded buffer
// between the two.
#pragma once

#include <cstdint>
#include <span>

// Inputs are numbered 0 .. MAX_DECOMPRESSED_INPUTS - 1; each number has one
// decompression at a time.
constexpr int MAX_DECOMPRESSED_INPUTS = 1024;

enum class compression : uint8_t { none, gzip, zstd, lz4, xz, bzip2 };

// The format an input's first bytes announce, never its name. `none` when they
// announce none of them, or are too few to tell. A zstd or lz4 skippable frame
// is looked through to the frame after it while the head holds it; a head that
// ends inside skippable frames is taken for zstd.
compression compression_of(std::span<const uint8_t> head);
// The format's name as its command-line tool spells it: "gzip", "zstd", ...
const char *compression_name(compression kind);

// Starts unpacking fd: `head` is what the caller has already read from fd
// (copied here, so it may be freed on return), the rest of fd follows it.
// Returns the read end of a pipe (O_CLOEXEC, blocking) that gives the
// decompressed bytes and then end of file; concatenated streams are read on as
// the format's command-line tool reads them. On success fd belongs to the
// decompression and is closed by it. On failure: -1 with errno set and fd
// still the caller's; EINVAL for a bad input number or kind, EBUSY while the
// number is started and not finished, else decompression_error(input) says why.
int start_decompression(int input, int fd, std::span<const uint8_t> head, compression kind);
// Once the read end has given end of file: "" when the input ended whole, else
// why it did not ("zstd: Data corruption detected", "gzip: unexpected end of
// compressed data", or strerror of a read error on fd). Stays valid after
// finish_decompression, until the input number is started again.
const char *decompression_error(int input);
// Compressed bytes consumed so far, head included; readable at any time from
// any thread. At a whole end it is the size of the compressed input.
uint64_t compressed_bytes_read(int input);
// Stops the thread if it still runs and waits for it. Safe whether or not the
// reader has seen end of file or closed the read end (the read end stays the
// caller's to close); does nothing for an input that was not started.
void finish_decompression(int input);
