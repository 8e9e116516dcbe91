#pragma once
// FsError: the error of the file-system facade, which other components wrap.

#include <filesystem>
#include <string>
#include <system_error>

#include "base/text/utf8.h"

namespace mock_fs {

// A platform I/O error, optionally with a text of our own.
struct IoError {
  std::error_code code;
  // Replaces the code's text when not empty.
  std::string custom;

  std::string text() const;
  std::string debug() const;
};

enum class FsErrorKind {
  Io,
  Utf8,
  AtomicWrites,
  Msg,
  UnexpectedExeDir,
  NoParent,
  NoConfigDir,
  NoDataDir,
  NoHomeDir,
  MockedFileNotPresent,
  NoMockedModificationTime,
  AtomicWritesNotAllowed,
};

// Where an atomic write failed: writing the content, or the machinery around
// it (temporary folder, open, flush, move).
enum class AtomicWriteStage { Content, Machinery };

struct FsError {
  FsErrorKind kind = FsErrorKind::Msg;
  IoError io;                                            // Io, AtomicWrites
  AtomicWriteStage stage = AtomicWriteStage::Machinery;  // AtomicWrites
  std::string text;                 // Msg; the expected folder name of UnexpectedExeDir
  std::string bytes;                // Utf8: the bytes read
  text::Utf8Error utf8;             // Utf8
  std::filesystem::path found;      // UnexpectedExeDir
  std::filesystem::path full_path;  // UnexpectedExeDir
  std::filesystem::path path;       // MockedFileNotPresent

  static FsError from_io(std::error_code code, std::string custom = {});
  static FsError msg(std::string text);
  static FsError of(FsErrorKind kind);
  static FsError atomic(AtomicWriteStage stage, IoError io);
  static FsError invalid_utf8(std::string bytes, text::Utf8Error error);

  // The display text (also format_fs_error).
  std::string display() const;
  // "Error(" + kind with payload + ", " + error state + ")".
  std::string debug() const;
};

std::string format_fs_error(const FsError& error);
std::string_view kind_name(FsErrorKind kind);

}  // namespace mock_fs
