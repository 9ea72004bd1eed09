#include "events.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <atomic>
#include <deque>
#include <mutex>

namespace detail {
struct AppEventQueue {
  std::mutex lock;
  std::deque<AppEvent> events;
  bool connected = true;
};
}  // namespace detail

namespace {

// The sending end: filled once, then kept until the process ends, so that
// late posts from worker threads never meet a destroyed queue.
std::once_flag sender_once;
std::shared_ptr<detail::AppEventQueue>* sender = nullptr;
std::atomic<bool> sender_filled{false};

thread_local std::function<void()> event_sink;

}  // namespace

AppEventReceiver::AppEventReceiver(std::shared_ptr<detail::AppEventQueue> queue) : queue_(std::move(queue)) {}

AppEventReceiver& AppEventReceiver::operator=(AppEventReceiver&& other) noexcept {
  if (this != &other) {
    disconnect();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

AppEventReceiver::~AppEventReceiver() { disconnect(); }

void AppEventReceiver::disconnect() {
  if (!queue_) return;
  std::deque<AppEvent> discarded;
  {
    std::lock_guard lock(queue_->lock);
    queue_->connected = false;
    discarded.swap(queue_->events);
  }
  queue_.reset();
}

std::optional<AppEvent> AppEventReceiver::try_receive() {
  std::lock_guard lock(queue_->lock);
  if (queue_->events.empty()) return std::nullopt;
  AppEvent event = std::move(queue_->events.front());
  queue_->events.pop_front();
  return event;
}

AppEventReceiver create_app_event_channel() {
  auto queue = std::make_shared<detail::AppEventQueue>();
  std::call_once(sender_once, [&] {
    sender = new std::shared_ptr<detail::AppEventQueue>(queue);
    sender_filled.store(true, std::memory_order_release);
  });
  return AppEventReceiver(std::move(queue));
}

void post_app_event(AppEvent event) {
  if (!sender_filled.load(std::memory_order_acquire)) return;
  detail::AppEventQueue& queue = **sender;
  std::lock_guard lock(queue.lock);
  if (!queue.connected) return;
  queue.events.push_back(std::move(event));
  // Asked under the queue lock: the receiver goes before the application
  // object, so no post can reach an application that is being destroyed.
  // Without an event loop yet the event waits for the next pump run.
  if (QCoreApplication* app = QCoreApplication::instance())
    QMetaObject::invokeMethod(app, &run_event_sink, Qt::QueuedConnection);
}

void install_event_sink(std::function<void()> sink) { event_sink = std::move(sink); }

void run_event_sink() {
  // A copy, so that a sink replaced while it runs stays alive until it returns.
  if (std::function<void()> sink = event_sink) sink();
}
