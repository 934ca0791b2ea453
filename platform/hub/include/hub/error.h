// The hub client's error: a kind, a text, the HTTP status of HTTP failures, and
// optionally the error it wraps.
//
// The text of an HTTP failure always holds "status code <n>" so callers that
// only see the text can still tell a missing file from a refused token. No
// error text ever holds the access token.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

namespace hub {

class Error {
 public:
  enum class Kind : uint8_t {
    Http,       // the server answered with a failure status
    Transport,  // connection, time limit, TLS, or a dropped transfer
    Io,         // the local file system
    Json,       // a reply that is not the JSON we expect
    Header,     // a reply without the headers a download needs
    Size,       // a downloaded file of the wrong length
    Checksum,   // a downloaded file whose hash differs from the announced one
    Offline,    // offline mode and the file is not in the cache
    Invalid,    // a repository id, revision or file name we refuse to use as a path
    Wrapped,    // context around another hub error (inner())
  };

  Error(Kind kind, std::string text, std::optional<uint16_t> status = std::nullopt)
      : kind_(kind), text_(std::move(text)), status_(status) {}

  // A failure with this context in front: text() is "<context>: <inner text>".
  static Error wrap(std::string context, Error inner) {
    Error e(Kind::Wrapped, std::move(context), inner.status());
    e.inner_ = std::make_shared<const Error>(std::move(inner));
    return e;
  }
  static Error http(uint16_t status, const std::string& url);

  Kind kind() const { return kind_; }
  // The status of an HTTP failure, also through wrappers.
  std::optional<uint16_t> status() const { return status_; }
  // The wrapped error of a Wrapped error, else nullptr.
  const Error* inner() const { return inner_.get(); }
  // The full display text.
  std::string text() const {
    return inner_ ? text_ + ": " + inner_->text() : text_;
  }

 private:
  Kind kind_;
  std::string text_;
  std::optional<uint16_t> status_;
  std::shared_ptr<const Error> inner_;
};

template <class T>
using Result = tl::expected<T, Error>;

}  // namespace hub
