#pragma once
// A generic error with a chain of causes, for failures that are not yet an
// RpcError: start-up steps, library errors on their way to the service
// layer. It can carry an RpcError or a LocalizedMessage through the chain so
// that the service layer can recover them (see core::service::failure).
//
// Only named here, so that a unit which passes errors along does not
// compile JSON: include rpc_error.hpp or localization.hpp to make or read
// the carried values.
#include <any>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tarno::protocol {

struct RpcError;
namespace localization {
struct LocalizedMessage;
}

class Error {
 public:
  explicit Error(std::string message);
  Error(RpcError error);                          // NOLINT: an RpcError travels as an Error unchanged
  Error(localization::LocalizedMessage message);  // NOLINT
  static Error system(std::error_code code);

  Error(const Error& other);
  Error(Error&& other) noexcept;
  Error& operator=(const Error& other);
  Error& operator=(Error&& other) noexcept;
  ~Error();

  // Wraps this error as the cause of a new outer message.
  Error context(std::string outer) &&;
  Error context(localization::LocalizedMessage outer) &&;

  // The outermost message alone.
  const std::string& message() const;
  // The messages below the outermost one, outermost first.
  std::vector<std::string> causes() const;

  // The carried RpcError or LocalizedMessage of the outermost layer that has one.
  const RpcError* rpc_error() const;
  const localization::LocalizedMessage* localized() const;
  // The operating-system error the outermost layer was made from, if any.
  std::optional<std::error_code> system_code() const;

  // A typed value carried by the outermost layer (a library's own error
  // record), found again by its type through the whole chain.
  Error& attach(std::any value) &;
  Error&& attach(std::any value) &&;
  template <class T>
  const T* find() const {
    for (const std::any* value : attachments())
      if (const T* found = std::any_cast<T>(value)) return found;
    return nullptr;
  }

  // The report printed on standard error when the process fails:
  // "Error: <message>", then "Caused by:" and the indented causes.
  std::string report() const;

 private:
  struct Layer;
  Error();
  std::vector<const std::any*> attachments() const;
  std::vector<Layer> layers_;  // outermost first; never empty
};

}  // namespace tarno::protocol
