// The failure of a document-database write.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <tl/expected.hpp>

namespace quarnet_dravik_sdk {

class DravikError {
 public:
  // The request was not sent or no answer arrived; `text` is the HTTP
  // client's own description (it never holds request headers).
  struct Request {
    std::string text;
  };
  // The service answered with a status outside 200-299.
  struct Api {
    uint16_t status = 0;
    std::string message;
  };

  static DravikError request(std::string text) { return DravikError(Request{std::move(text)}); }
  static DravikError api(uint16_t status, std::string message) {
    return DravikError(Api{status, std::move(message)});
  }

  const std::variant<Request, Api>& kind() const { return kind_; }
  // "request failed: {}" or "DravIK API error {}: {}".
  std::string message() const;

 private:
  explicit DravikError(std::variant<Request, Api> kind) : kind_(std::move(kind)) {}
  std::variant<Request, Api> kind_;
};

template <class T>
using Result = tl::expected<T, DravikError>;

}  // namespace quarnet_dravik_sdk
