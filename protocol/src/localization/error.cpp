/*
 * Keeps an error as a list of layers, outermost first, each with its text and optional details.
 * The constructors start the list with one layer, and context() puts a new one in front and moves
 * the old ones behind it. Lookups for RPC errors and localized messages walk from the front, so
 * the outermost match wins, and report() prints the whole chain as text.
 */
#include "tarno/protocol/error.hpp"

#include <optional>

#include "tarno/protocol/rpc_error.hpp"

namespace tarno::protocol {

struct Error::Layer {
  std::string text;
  std::optional<RpcError> rpc;
  std::optional<localization::LocalizedMessage> localized;
  std::optional<std::error_code> code;
  std::any attachment;
};

// Defaulted here, after Layer is complete, because copying and destroying the layers needs its
// full definition.
Error::Error() = default;
Error::Error(const Error& other) = default;
Error::Error(Error&& other) noexcept = default;
Error& Error::operator=(const Error& other) = default;
Error& Error::operator=(Error&& other) noexcept = default;
Error::~Error() = default;

// The list must not be empty here; the constructors taking a message or an RPC error each push one
// layer.
const std::string& Error::message() const { return layers_.front().text; }

Error::Error(std::string message) {
  layers_.push_back({std::move(message), std::nullopt, std::nullopt, std::nullopt, {}});
}

Error::Error(RpcError error) {
  // Copied first, because the error itself is moved into the same layer on the next line.
  std::string text = error.message;
  layers_.push_back({std::move(text), std::move(error), std::nullopt, std::nullopt, {}});
}

Error::Error(localization::LocalizedMessage message) {
  std::string text = message.display();
  layers_.push_back({std::move(text), std::nullopt, std::move(message), std::nullopt, {}});
}

Error Error::system(std::error_code code) {
  Error error(code.message());
  error.layers_.front().code = code;
  return error;
}

// Looks at the outermost layer only, so a code is no longer returned once context() has wrapped
// the error.
std::optional<std::error_code> Error::system_code() const { return layers_.front().code; }

Error& Error::attach(std::any value) & {
  layers_.front().attachment = std::move(value);
  return *this;
}

Error&& Error::attach(std::any value) && {
  layers_.front().attachment = std::move(value);
  return std::move(*this);
}

// The pointers lead into this error's own layers and are valid only while those layers stay in
// place.
std::vector<const std::any*> Error::attachments() const {
  std::vector<const std::any*> out;
  for (const auto& layer : layers_)
    if (layer.attachment.has_value()) out.push_back(&layer.attachment);
  return out;
}

Error Error::context(std::string outer) && {
  Error wrapped(std::move(outer));
  // Appending keeps the order: "c" wrapped in "b" and then in "a" reads a, b, c.
  wrapped.layers_.insert(wrapped.layers_.end(), std::make_move_iterator(layers_.begin()),
                         std::make_move_iterator(layers_.end()));
  return wrapped;
}

Error Error::context(localization::LocalizedMessage outer) && {
  Error wrapped(std::move(outer));
  wrapped.layers_.insert(wrapped.layers_.end(), std::make_move_iterator(layers_.begin()),
                         std::make_move_iterator(layers_.end()));
  return wrapped;
}

std::vector<std::string> Error::causes() const {
  std::vector<std::string> out;
  // Starts at 1 because layer 0 is what message() returns.
  for (std::size_t i = 1; i < layers_.size(); ++i) out.push_back(layers_[i].text);
  return out;
}

const RpcError* Error::rpc_error() const {
  for (const auto& layer : layers_)
    if (layer.rpc) return &*layer.rpc;
  return nullptr;
}

const localization::LocalizedMessage* Error::localized() const {
  for (const auto& layer : layers_)
    if (layer.localized) return &*layer.localized;
  return nullptr;
}

std::string Error::report() const {
  std::string out = "Error: " + message() + "\n";
  auto below = causes();
  if (below.empty()) return out;
  out += "\nCaused by:\n";
  for (std::size_t i = 0; i < below.size(); ++i) {
    out += "    ";
    // A single cause is printed without a number; two or more are numbered from 0.
    if (below.size() > 1) out += std::to_string(i) + ": ";
    out += below[i] + "\n";
  }
  return out;
}

}  // namespace tarno::protocol
