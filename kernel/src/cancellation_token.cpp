#include "tarno/kernel/cancellation_token.hpp"

#include "tarno/kernel/notify.hpp"

#include <atomic>
#include <list>
#include <mutex>
#include <vector>

namespace tarno::kernel {

namespace detail {

struct TokenNode {
  std::atomic<bool> cancelled{false};
  Notify notify;

  // Guards `children`, and the `in_parent`/`linked` fields of those children.
  std::mutex mutex;
  std::list<std::weak_ptr<TokenNode>> children;

  // A child keeps its parent alive, so that a token still reaches its
  // descendants when the tokens in between are gone; a parent only knows its
  // children weakly.
  std::shared_ptr<TokenNode> parent;
  std::list<std::weak_ptr<TokenNode>>::iterator in_parent;
  bool linked = false;

  ~TokenNode() {
    if (!parent) return;
    std::lock_guard lk(parent->mutex);
    if (linked) parent->children.erase(in_parent);
  }
};

namespace {

void cancel_node(TokenNode& node) {
  if (node.cancelled.exchange(true)) return;
  node.notify.notify_all();
  std::vector<std::shared_ptr<TokenNode>> children;
  {
    std::lock_guard lk(node.mutex);
    children.reserve(node.children.size());
    for (auto& weak : node.children)
      if (auto c = weak.lock()) children.push_back(std::move(c));
  }
  // Outside the lock: dropping the last reference to a child takes this lock.
  for (auto& c : children) cancel_node(*c);
}

boost::asio::awaitable<void> wait_cancelled(std::shared_ptr<TokenNode> node) {
  if (node->cancelled.load()) co_return;
  auto listener = node->notify.listen();
  if (node->cancelled.load()) co_return;
  co_await listener.wait();
}

boost::asio::awaitable<bool> wait_cancelled_quietly(std::shared_ptr<TokenNode> node) {
  if (node->cancelled.load()) co_return true;
  auto listener = node->notify.listen();
  if (node->cancelled.load()) co_return true;
  auto waiting = listener.wait_quietly();
  co_return co_await std::move(waiting);
}

}  // namespace
}  // namespace detail

CancellationToken::CancellationToken() : node_(std::make_shared<detail::TokenNode>()) {}

void CancellationToken::cancel() const { detail::cancel_node(*node_); }

bool CancellationToken::is_cancelled() const { return node_->cancelled.load(); }

CancellationToken CancellationToken::child() const {
  auto c = std::make_shared<detail::TokenNode>();
  std::lock_guard lk(node_->mutex);
  // cancel_node sets the flag before it takes this lock to collect children,
  // so a child is either seen by it or created cancelled here.
  if (node_->cancelled.load()) {
    c->cancelled.store(true);
  } else {
    c->parent = node_;
    c->in_parent = node_->children.insert(node_->children.end(), c);
    c->linked = true;
  }
  return CancellationToken(std::move(c));
}

boost::asio::awaitable<void> CancellationToken::cancelled() const { return detail::wait_cancelled(node_); }

boost::asio::awaitable<bool> CancellationToken::cancelled_quietly() const {
  return detail::wait_cancelled_quietly(node_);
}

}  // namespace tarno::kernel

namespace tarno::kernel {

std::size_t CancellationToken::child_count() const {
  std::lock_guard lk(node_->mutex);
  return node_->children.size();
}

}  // namespace tarno::kernel
