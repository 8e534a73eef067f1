// The asynchronous face of the HTTP layer, for tasks running on a runtime
// (feeds, collector): the exchange runs on the HTTP I/O thread and the
// completion is posted to the handler's executor, so no runtime worker ever
// waits on the network.
//
//   // in a coroutine on a Runtime:
//   HttpResult r = co_await zv::net::async_send(http, req, rt->executor(),
//                                                boost::asio::use_awaitable);
//   // or with a callback, run on rt's workers:
//   zv::net::async_send(http, req, rt->executor(), [](HttpResult r) { ... });
//
// Completion signature: void(HttpResult). The executor is the fallback for a
// handler without an associated executor. Per-operation cancellation (for
// example racing the request against a shutdown signal with the awaitable
// operators) aborts the transfer; the operation then completes with
// ErrorKind::Cancelled. When the executor's context is destroyed while a
// request is in flight, the handler is destroyed without being called and
// the transfer is abandoned.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "net/http.hpp"

namespace zv::net {

namespace detail {

// An operation waiting for its transfer; owns the user's handler.
struct PendingOp {
  virtual ~PendingOp() = default;
  // Queues the handler with the result on its executor.
  virtual void post_result(HttpResult&& result) = 0;
};

// Pending operations of one execution context. Shared with the transfers'
// completions, which may arrive after the context is gone.
class PendingOps {
 public:
  // False once the context has shut down (the op is then dropped).
  bool add(std::uint64_t key, std::unique_ptr<PendingOp> op, std::function<void()> abort);
  // Posts the op's handler, unless the op is gone (context shut down).
  void complete(std::uint64_t key, HttpResult&& result);
  // Called as the context shuts down: aborts every transfer and destroys the
  // handlers while the context can still take their last posts.
  void close();

 private:
  struct Entry {
    std::unique_ptr<PendingOp> op;
    std::function<void()> abort;
  };
  std::mutex mu_;
  bool open_ = true;
  std::unordered_map<std::uint64_t, Entry> ops_;
};

class PendingOpsService : public boost::asio::execution_context::service {
 public:
  using key_type = PendingOpsService;
  static boost::asio::execution_context::id id;

  explicit PendingOpsService(boost::asio::execution_context& ctx);
  const std::shared_ptr<PendingOps>& ops() const { return ops_; }

 private:
  void shutdown() override;
  std::shared_ptr<PendingOps> ops_;
};

template <class Handler, class WorkExecutor>
class HttpOp final : public PendingOp {
 public:
  HttpOp(Handler&& h, WorkExecutor work) : handler_(std::move(h)), work_(std::move(work)) {}

  void post_result(HttpResult&& result) override {
    auto ex = work_;
    boost::asio::post(ex, [h = std::move(handler_), r = std::move(result), w = std::move(work_)]() mutable {
      // The slot must be free before the handler runs.
      boost::asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(std::move(r));
      (void)w;
    });
  }

 private:
  Handler handler_;
  WorkExecutor work_;  // keeps the context's run() alive while we wait
};

struct CancelTransfer {
  HttpClient client;
  HttpClient::TransferId id;
  void operator()(boost::asio::cancellation_type type) const {
    if (type != boost::asio::cancellation_type::none) client.cancel(id);
  }
};

template <class Executor>
struct InitiateSend {
  HttpClient client;  // a copy: deferred tokens may initiate after the caller's full-expression
  Executor ex;

  template <class Handler>
  void operator()(Handler&& handler, Request req) const {
    using H = std::decay_t<Handler>;
    auto handler_ex = boost::asio::get_associated_executor(handler, ex);
    auto work = boost::asio::prefer(handler_ex, boost::asio::execution::outstanding_work.tracked);
    auto& ctx = boost::asio::query(handler_ex, boost::asio::execution::context);
    auto ops = boost::asio::use_service<PendingOpsService>(static_cast<boost::asio::execution_context&>(ctx)).ops();

    const auto id = client.next_transfer_id();
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<CancelTransfer>(CancelTransfer{client, id});

    auto op = std::make_unique<HttpOp<H, decltype(work)>>(std::forward<Handler>(handler), std::move(work));
    if (!ops->add(id, std::move(op), [abort_client = client, id] { abort_client.cancel(id); })) {
      // The context is shutting down: the handler is gone, never to be called.
      if (slot.is_connected()) slot.clear();
      return;
    }
    client.start(id, std::move(req), [ops, id](HttpResult r) { ops->complete(id, std::move(r)); });
  }
};

}  // namespace detail

template <class Executor, class CompletionToken>
auto async_send(const HttpClient& client, Request req, const Executor& ex, CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void(HttpResult)>(
      detail::InitiateSend<Executor>{client, ex}, token, std::move(req));
}

}  // namespace zv::net
