#include <webview/task_pool.h>

#include <future>

#include <pthread.h>
#include <spdlog/spdlog.h>

namespace webview {

TaskPool::TaskPool(std::size_t workers) {
  if (workers == 0) workers = 1;
  for (std::size_t i = 0; i < workers; ++i)
    workers_.emplace_back([this, i] {
      std::string name = "shell-task-" + std::to_string(i);
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      work();
    });
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  workers_.clear();
}

void TaskPool::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void TaskPool::block_on(std::function<void()> task) {
  std::promise<void> done;
  auto fut = done.get_future();
  spawn([&] {
    // Set even when the task throws, so the caller never waits forever.
    struct Done {
      std::promise<void>& p;
      ~Done() { p.set_value(); }
    } signal{done};
    task();
  });
  fut.wait();
}

void TaskPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      spdlog::error("a task failed: {}", e.what());
    } catch (...) {
      spdlog::error("a task failed");
    }
  }
}

}  // namespace webview
