#include "rt/task_pool.h"

#include <algorithm>

#include "rt/thread.h"

namespace rt {

TaskPool::TaskPool(std::size_t workers, std::string name, std::function<void()> on_thread_start)
    : name_(std::move(name)), on_thread_start_(std::move(on_thread_start)) {
  const std::size_t n = std::max<std::size_t>(workers, 1);
  workers_.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    workers_.push_back(spawn_thread(name_ + "-" + std::to_string(i), [this] {
      if (on_thread_start_) on_thread_start_();
      worker_loop();
    }));
}

TaskPool::~TaskPool() {
  std::deque<Job> left;
  {
    std::lock_guard lock(m_);
    stopping_ = true;
    left.swap(queue_);
  }
  cv_.notify_all();
  for (auto& job : left) job(false);
  workers_.clear();  // joins
  std::lock_guard lock(blocking_m_);
  blocking_.clear();  // joins
}

void TaskPool::enqueue(Job job) {
  {
    std::lock_guard lock(m_);
    if (!stopping_) {
      queue_.push_back(std::move(job));
      cv_.notify_one();
      return;
    }
  }
  job(false);
}

void TaskPool::worker_loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(m_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job(true);
  }
}

void TaskPool::start_blocking(Job job) {
  std::lock_guard lock(blocking_m_);
  // Reap threads whose task has ended.
  std::erase_if(blocking_, [](const BlockingThread& t) { return t.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  blocking_.push_back(BlockingThread{
      spawn_thread(name_ + "-blk", [this, job = std::move(job), done]() mutable {
        if (on_thread_start_) on_thread_start_();
        job(true);
        done->store(true);
      }),
      done});
}

}  // namespace rt
