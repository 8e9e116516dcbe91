/*
 * Turns a downloaded AES-256-CBC model file into an installed plain model file. decrypt_model_file
 * checks the encrypted size, then hands the open stream to decrypt_into, which writes the plain
 * bytes beside it and is undone by removing that output on any failure. verify_model_file reads
 * the decrypted file's header, CRCs the tensor bytes the metadata lists and requires the file to
 * end there; install_model_file then flushes and renames it over the final path.
 * proves_content_wrong sorts the errors these return into those that condemn the downloaded bytes
 * and those that do not.
 */
#include "dive/orvel_local/model_decryption.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <vector>

#include "base/log/log.h"
#include "base/platform/files.h"
#include "base/text/base64.h"
#include "dive/model_file_protocol/model_file.h"

namespace orvel_local {
namespace {

// Whole 4096-byte cipher pieces, 256 of them per read: the CBC chain runs on
// unchanged across reads, and the system sees few large reads and writes.
constexpr std::size_t kPiece = 4096 * 256;
// proves_content_wrong compares error text against these two strings, so rewording either changes
// which failures restart the download.
constexpr const char* kUnableToDecrypt = "Unable to decrypt";
constexpr const char* kNotBlockMultiple = "File size is not a multiple of the block size";

// Deleters for std::unique_ptr, so every early return below closes the stream and frees the cipher
// context.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// Reads until `out` is full or the file ends, so that a short read from the
// system never splits a piece.
std::expected<std::size_t, std::error_code> read_pieces(std::FILE* file, std::span<char> out) {
  // fread keeps reading until the count is met or the stream ends or fails, so a short count alone
  // means end of file.
  std::size_t got = std::fread(out.data(), 1, out.size(), file);
  if (got < out.size() && std::ferror(file)) {
    // errno may be unset by a failing fread; EIO then stands in so the error code is never zero.
    return std::unexpected(std::error_code(errno ? errno : EIO, std::generic_category()));
  }
  return got;
}

Error io_error(std::error_code ec) {
  return Error::from_io(ec);
}

// Expects size to be a multiple of 16, as decrypt_model_file checks. An empty input reads nothing,
// never initialises the cipher and leaves an empty output file.
std::expected<std::filesystem::path, Error> decrypt_into(std::FILE* in, std::uint64_t size,
                                                         const std::filesystem::path& out_path,
                                                         const Aes256EncryptionDetails& details) {
  auto out = platform::File::open(out_path, platform::OpenMode::CreateTruncate);
  if (!out) return std::unexpected(io_error(out.error()));
  auto key = decode_base64(details.key_base64);
  if (!key) return std::unexpected(Error::from_base64(key.error()));
  auto iv = decode_base64(details.iv_base64);
  if (!iv) return std::unexpected(Error::from_base64(iv.error()));

  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(Error::from_msg("Invalid cipher"));
  // The output buffer has one block more than a piece, because decrypting can emit up to the input
  // length plus a block.
  std::vector<char> piece(kPiece);
  std::vector<unsigned char> plain(kPiece + 16);
  std::uint64_t consumed = 0;
  bool started = false;
  // Never past the size read before: the output cannot outgrow the input.
  for (;;) {
    // Example: size 2,100,000 gives reads of 1,048,576, 1,048,576 and 2,848 bytes, then want is 0
    // and the loop ends.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - consumed));
    if (want == 0) break;
    auto got = read_pieces(in, std::span(piece.data(), want));
    if (!got) return std::unexpected(io_error(got.error()));
    // A file shorter than size ends here; the check after the loop turns that into an error.
    if (*got == 0) break;
    if (!started) {
      // AES-256 needs a 32-byte key and a 16-byte IV; both are checked only once there is data to
      // decrypt.
      if (key->size() != 32 || iv->size() != 16)
        return std::unexpected(Error::from_msg("Invalid cipher"));
      if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
                             reinterpret_cast<const unsigned char*>(key->data()),
                             reinterpret_cast<const unsigned char*>(iv->data())) != 1) {
        return std::unexpected(Error::from_msg("Invalid cipher"));
      }
      started = true;
    }
    consumed += *got;
    // Whole reads are multiples of 16, so only a short read from a shrunken file lands here, and
    // it is reported with the decryption message.
    if (*got % 16 != 0) return std::unexpected(Error::from_msg(kUnableToDecrypt));
    int n = 0;
    // The cipher holds back the last whole block so its padding can be checked at the end, so n
    // may be smaller than the bytes fed in.
    if (EVP_DecryptUpdate(ctx.get(), plain.data(), &n,
                          reinterpret_cast<const unsigned char*>(piece.data()),
                          static_cast<int>(*got)) != 1) {
      return std::unexpected(Error::from_msg(kUnableToDecrypt));
    }
    auto written = out->write_all(std::as_bytes(std::span(plain.data(), std::size_t(n))));
    if (!written) return std::unexpected(io_error(written.error()));
  }
  char beyond = 0;
  // A consumed count short of size means the file shrank; one more readable byte means it grew.
  if (consumed != size || std::fread(&beyond, 1, 1, in) != 0) {
    // The file changed under us: nothing about its content is proven.
    return std::unexpected(Error::from_io(std::make_error_code(std::errc::io_error),
                                          "the encrypted file changed while it was read"));
  }
  if (started) {
    // Checks and strips the PKCS#7 padding of the last block.
    int n = 0;
    // A wrong key or a damaged last block usually fails here, as the padding check.
    if (EVP_DecryptFinal_ex(ctx.get(), plain.data(), &n) != 1) {
      return std::unexpected(Error::from_msg(kUnableToDecrypt));
    }
    auto written = out->write_all(std::as_bytes(std::span(plain.data(), std::size_t(n))));
    if (!written) return std::unexpected(io_error(written.error()));
  }
  // Flushed to disk by install_model_file, before it takes the final name.
  if (auto closed = out->close(); !closed) return std::unexpected(io_error(closed.error()));
  return out_path;
}

}  // namespace

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  auto decoded = text::decode_base64(text);
  // Whatever detail the decoder had is replaced by one fixed text, which becomes the Base64Decode
  // error's text.
  if (!decoded) return std::unexpected("Invalid Base64 text");
  return std::move(*decoded);
}

std::filesystem::path decrypted_path(const std::filesystem::path& encrypted) {
  // The suffix is appended to the whole path string, so the output stays in the same folder:
  // "m/x.partial" becomes "m/x.partial.descrypted".
  return std::filesystem::path(encrypted.string() + ".descrypted");
}

std::expected<std::filesystem::path, Error> decrypt_model_file(
    const std::filesystem::path& encrypted, const Aes256EncryptionDetails& details) {
  CV_INFO(kDownloaderV2Target, "decrypting with model details");
  std::filesystem::path out_path = decrypted_path(encrypted);
  auto opened = platform::open_read_stream(encrypted);
  if (!opened) return std::unexpected(io_error(opened.error()));
  std::unique_ptr<std::FILE, FileCloser> in(*opened);
  std::error_code ec;
  // decrypt_into reads exactly this size and fails if the file no longer matches it.
  std::uint64_t size = std::filesystem::file_size(encrypted, ec);
  if (ec) return std::unexpected(io_error(ec));
  // Refused before the output file exists, so there is nothing to remove.
  if (size % 16 != 0) return std::unexpected(Error::from_msg(kNotBlockMultiple));
  auto result = decrypt_into(in.get(), size, out_path, details);
  // The removal's own result is ignored; the caller gets the decryption error.
  if (!result) (void)platform::remove_file(out_path);
  return result;
}

std::expected<void, Error> verify_model_file(const std::filesystem::path& decrypted,
                                             const orvel_protocol::ModelMetadata& metadata) {
  namespace mfp = model_file_protocol;
  auto file = mfp::ModelFile::open(decrypted);
  if (!file) {
    return std::unexpected(
        Error::from_io(std::make_error_code(std::errc::io_error), file.error().display()));
  }
  // Consumes the header, leaving start.file at the first tensor byte.
  auto start = mfp::read_model_start(std::make_unique<mfp::ModelFile>(std::move(*file)));
  std::uint32_t crc = mfp::crc_update(0, {});
  // A fixed 1 MiB buffer keeps memory flat whatever the model's size.
  std::vector<std::uint8_t> buffer(1 << 20);
  for (const auto& param : metadata.params) {
    // Two bytes per element: a parameter of 1,000,000 elements is 2,000,000 bytes, read as
    // 1,048,576 then 951,424.
    std::uint64_t left = param.element_count() * 2;
    while (left > 0) {
      std::span<std::uint8_t> piece(buffer.data(), std::min<std::uint64_t>(left, buffer.size()));
      // A file that ends early fails here with an end-of-file error from read_exact.
      if (auto read = mfp::read_exact(*start.file, piece); !read) {
        return std::unexpected(Error::from_cpu_model(cpu_model::Error(read.error())));
      }
      crc = mfp::crc_update(crc, piece);
      left -= piece.size();
    }
  }
  if (auto matches = mfp::check_model_hash(metadata.model_hash, crc); !matches) {
    // The mismatch error carries a cpu_model error, which becomes the CpuModel kind that
    // proves_content_wrong counts as wrong content.
    return std::unexpected(Error::from_cpu_model(*matches.error().cpu_model));
  }
  // The model ends with its last tensor: anything after it is not the model.
  if (auto ended = mfp::expect_end(*start.file); !ended) {
    return std::unexpected(Error::from_cpu_model(cpu_model::Error(ended.error())));
  }
  return {};
}

std::expected<void, Error> install_model_file(const std::filesystem::path& decrypted,
                                              const std::filesystem::path& final_path) {
  auto file = platform::File::open(decrypted, platform::OpenMode::Read);
  if (!file) return std::unexpected(io_error(file.error()));
  // Syncing before the rename makes the new contents durable before the final name points at them.
  if (auto synced = file->sync(); !synced) return std::unexpected(io_error(synced.error()));
  if (auto closed = file->close(); !closed) return std::unexpected(io_error(closed.error()));
  if (auto moved = platform::rename_write_through(decrypted, final_path, true); !moved) {
    return std::unexpected(io_error(moved.error()));
  }
  return {};
}

bool proves_content_wrong(const Error& error) {
  if (error.kind() == LocalErrorKind::CpuModel) {
    // A CpuModel error with no I/O part, such as a checksum mismatch, always counts as wrong
    // content.
    const cpu_model::IoError* io = error.cpu_model() ? error.cpu_model()->io() : nullptr;
    // A file that ends early or carries bytes after its last tensor is wrong;
    // a disk that fails to read proves nothing.
    return !io || io->kind == cpu_model::IoError::Kind::UnexpectedEof ||
           io->kind == cpu_model::IoError::Kind::InvalidData;
  }
  // Io errors, including the file changing during decryption, and Base64 or cipher-setup errors
  // never count.
  if (error.kind() != LocalErrorKind::Msg) return false;
  std::string text = error.text();
  // Only these exact texts count; "Invalid cipher", also a Msg, does not.
  return text == kUnableToDecrypt || text == kNotBlockMultiple;
}

}  // namespace orvel_local
