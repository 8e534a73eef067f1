#include "net/http_async.hpp"

#include <vector>

namespace zv::net::detail {

bool PendingOps::add(std::uint64_t key, std::unique_ptr<PendingOp> op, std::function<void()> abort) {
  std::unique_lock lk(mu_);
  if (!open_) {
    lk.unlock();
    op.reset();
    return false;
  }
  ops_.emplace(key, Entry{std::move(op), std::move(abort)});
  return true;
}

void PendingOps::complete(std::uint64_t key, HttpResult&& result) {
  // Posting under the lock: close() cannot slip in between the look-up and
  // the post and destroy the context the handler is posted to.
  std::lock_guard lk(mu_);
  auto it = ops_.find(key);
  if (it == ops_.end()) return;
  auto op = std::move(it->second.op);
  ops_.erase(it);
  op->post_result(std::move(result));
}

void PendingOps::close() {
  std::unordered_map<std::uint64_t, Entry> ops;
  {
    std::lock_guard lk(mu_);
    open_ = false;
    ops.swap(ops_);
  }
  for (auto& [key, entry] : ops) {
    if (entry.abort) entry.abort();
  }
  // Destroying the handlers here, while the context still accepts their last
  // posts, lets coroutine frames unwind the way Asio expects.
  ops.clear();
}

boost::asio::execution_context::id PendingOpsService::id;

PendingOpsService::PendingOpsService(boost::asio::execution_context& ctx)
    : boost::asio::execution_context::service(ctx), ops_(std::make_shared<PendingOps>()) {}

void PendingOpsService::shutdown() { ops_->close(); }

}  // namespace zv::net::detail
