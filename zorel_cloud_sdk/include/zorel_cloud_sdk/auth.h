// Where the console gets its bearer token.
#pragma once

#include <optional>
#include <string>

#include <tl/expected.hpp>

#include <zorel_cloud_sdk/console_error.h>

namespace zorel_cloud_sdk {

// Asked at the start of every attempt of a request, with the token the
// console has just refused (none on the first attempt). Implementations must
// be safe to call from several threads at once.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  [[nodiscard]] virtual tl::expected<std::string, ZorelError> token(const std::optional<std::string>& refused) = 0;
};

// Owns one token and yields a copy of it, whatever it is given.
class StaticToken final : public TokenSource {
 public:
  explicit StaticToken(std::string token) : token_(std::move(token)) {}
  tl::expected<std::string, ZorelError> token(const std::optional<std::string>&) override { return token_; }

 private:
  const std::string token_;
};

}  // namespace zorel_cloud_sdk
