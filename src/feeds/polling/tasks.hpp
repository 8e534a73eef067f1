// The task bodies of the polled feeds (listed in dispatch.cpp).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "feeds/config.hpp"
#include "feeds/task.hpp"

namespace zv::feeds {

boost::asio::awaitable<void> run_rest_feed(FeedTaskContext ctx, FeedConfig config);
boost::asio::awaitable<void> run_rest_json_path_feed(FeedTaskContext ctx, FeedConfig config);
boost::asio::awaitable<void> run_kalshi_book_feed(FeedTaskContext ctx, FeedConfig config);
boost::asio::awaitable<void> run_chainlink_feed(FeedTaskContext ctx, FeedConfig config);
boost::asio::awaitable<void> run_mempool_feed(FeedTaskContext ctx, FeedConfig config);
boost::asio::awaitable<void> run_predictit_feed(FeedTaskContext ctx, FeedConfig config);
boost::asio::awaitable<void> run_manifold_feed(FeedTaskContext ctx, FeedConfig config);
boost::asio::awaitable<void> run_treasury_feed(FeedTaskContext ctx, FeedConfig config);
boost::asio::awaitable<void> run_espn_feed(FeedTaskContext ctx, FeedConfig config);
boost::asio::awaitable<void> run_nws_feed(FeedTaskContext ctx, FeedConfig config);
boost::asio::awaitable<void> run_robinhood_feed(FeedTaskContext ctx, FeedConfig config);
boost::asio::awaitable<void> run_ibkr_feed(FeedTaskContext ctx, FeedConfig config);
boost::asio::awaitable<void> run_calendar_feed(FeedTaskContext ctx, FeedConfig config);

}  // namespace zv::feeds
