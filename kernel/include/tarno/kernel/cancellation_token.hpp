#pragma once
// CancellationToken: a tree of cancellation flags.
//
// Copies share one flag. cancel() is idempotent and may come from any thread;
// it cancels the token and every token made from it by child(), at any depth.
// Cancelling a child does not touch its parent. A parent does not keep its
// children alive: a child that is dropped leaves the parent's list at once.
// A child keeps its ancestors alive, so it is still cancelled from above when
// the tokens in between are gone.
//
//   co_await token.cancelled();   // returns when cancelled (at once if it is)
//
// cancelled() is itself an Asio operation that can be cancelled (it then
// throws system_error(operation_aborted)), so it can race other operations.
// cancelled_quietly() is the same wait for a race that it mostly loses: it
// returns true once the token is cancelled, and false, without an exception,
// when the wait itself is cancelled.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace tarno::kernel {

namespace detail {
struct TokenNode;
}

class CancellationToken {
 public:
  // A new root token, not cancelled.
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;
  // A token cancelled with this one (or at once, if this one already is).
  CancellationToken child() const;
  boost::asio::awaitable<void> cancelled() const;
  boost::asio::awaitable<bool> cancelled_quietly() const;
  // How many tokens made by child() from this one still exist.
  std::size_t child_count() const;

  friend bool operator==(const CancellationToken& a, const CancellationToken& b) { return a.node_ == b.node_; }

 private:
  explicit CancellationToken(std::shared_ptr<detail::TokenNode> node) : node_(std::move(node)) {}
  std::shared_ptr<detail::TokenNode> node_;
};

}  // namespace tarno::kernel
