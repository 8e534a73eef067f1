#include "feeds/blocking_pool.hpp"

namespace zv::feeds {

std::shared_ptr<net::Runtime> BlockingPool::threads() {
  std::lock_guard l(mu_);
  if (!threads_) threads_ = net::Runtime::create(kThreads);
  return threads_;
}

void BlockingPool::halt() {
  std::shared_ptr<net::Runtime> threads;
  {
    std::lock_guard l(mu_);
    threads = threads_;
  }
  if (threads) threads->halt();
}

}  // namespace zv::feeds
