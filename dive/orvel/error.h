#pragma once
// orvel::Error: the error of the orvel module (the BPE encoder and its users).
// A kind enumeration, some of whose variants carry a payload, plus a state with
// an optional chained cause and an optional backtrace.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvel {

class ErrorKind {
 public:
  // Declaration order is fixed; the numbers are part of the type.
  enum class Variant : int {
    Io = 0,
    Json = 1,
    Ignore = 2,
    Csv = 3,
    MsgpackDecode = 4,
    MsgpackEncode = 5,
    Msg = 6,
    PathAlreadyExists = 7,
    NoEncodingFor = 8,
    NoPairs = 9,
    NullByte = 10,
    IntoInnerError = 11,
    DuplicateKey = 12,
    NoEncoding = 13,
    NoDecoding = 14,
    InvalidUtf8 = 15,
    SendError = 16,
    NoAddrs = 17,
    BeforeDoesNotMatch = 18,
    UnknownId = 19,
    WrongNumWords = 20,
    Eof = 21,
    NotEnoughData = 22,
  };

  // A variant without payload (NoPairs, NullByte, ..., NoEncoding, Eof). Given a
  // variant that needs a payload, the payload is empty.
  ErrorKind(Variant variant) : variant_(variant) {}  // NOLINT: implicit on purpose

  // Wrapped errors of lower facilities: only their display text is kept.
  static ErrorKind io(std::string text) { return {Variant::Io, std::move(text)}; }
  static ErrorKind json(std::string text) { return {Variant::Json, std::move(text)}; }
  static ErrorKind ignore(std::string text) { return {Variant::Ignore, std::move(text)}; }
  static ErrorKind csv(std::string text) { return {Variant::Csv, std::move(text)}; }
  static ErrorKind msgpack_decode(std::string text) {
    return {Variant::MsgpackDecode, std::move(text)};
  }
  static ErrorKind msgpack_encode(std::string text) {
    return {Variant::MsgpackEncode, std::move(text)};
  }
  // The module's own kinds with a payload.
  static ErrorKind msg(std::string text) { return {Variant::Msg, std::move(text)}; }
  static ErrorKind path_already_exists(std::string path) {
    return {Variant::PathAlreadyExists, std::move(path)};
  }
  static ErrorKind no_encoding_for(std::string text) {
    return {Variant::NoEncodingFor, std::move(text)};
  }
  static ErrorKind unknown_id(std::string text) { return {Variant::UnknownId, std::move(text)}; }
  static ErrorKind wrong_num_words(std::string line) {
    return {Variant::WrongNumWords, std::move(line)};
  }
  static ErrorKind not_enough_data(std::string extension, double frac) {
    ErrorKind kind(Variant::NotEnoughData, std::move(extension));
    kind.frac_ = frac;
    return kind;
  }

  Variant variant() const { return variant_; }
  // The text payload (the extension for NotEnoughData); empty for kinds without one.
  const std::string& text() const { return text_; }
  // NotEnoughData's fraction; 0 for every other kind.
  double frac() const { return frac_; }

  // The variant's name, e.g. "WrongNumWords".
  std::string_view name() const;
  // "NoEncoding", "wrong num words: \"a b c\"", "not enough data for \"rs\" (only 12.5%)", ...
  std::string display() const;
  // The variant's name with its payload: WrongNumWords("a b c"), NotEnoughData { extension: "rs",
  // frac: 0.125 }.
  std::string debug() const;

  bool operator==(const ErrorKind&) const = default;

 private:
  ErrorKind(Variant variant, std::string text) : variant_(variant), text_(std::move(text)) {}

  Variant variant_;
  std::string text_;
  double frac_ = 0.0;
};

class Error {
 public:
  // The given kind, no chained cause, and a backtrace when backtraces are on.
  Error(ErrorKind kind);  // NOLINT: implicit, so that a kind converts where an Error is expected
  Error(ErrorKind::Variant variant) : Error(ErrorKind(variant)) {}  // NOLINT

  const ErrorKind& kind() const { return kind_; }
  ErrorKind::Variant variant() const { return kind_.variant(); }
  // The error this one was made from; nothing in this system chains one.
  const std::shared_ptr<const std::exception>& cause() const { return cause_; }
  const std::optional<std::string>& backtrace() const { return backtrace_; }

  // The kind's display text.
  std::string display() const { return kind_.display(); }
  // Error(<kind debug>, State { cause: None, backtrace: None })
  std::string debug() const;

 private:
  ErrorKind kind_;
  std::shared_ptr<const std::exception> cause_;
  std::optional<std::string> backtrace_;
};

// Whether errors capture a backtrace: read once per process from the
// environment variable CORVANE_BACKTRACE (on unless unset, empty or "0").
bool backtraces_enabled();

}  // namespace orvel
