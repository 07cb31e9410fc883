#pragma once
// A bounded multi-producer queue: a sender waits while `capacity` values are queued and unread. Built on
// the runtime's unbounded channel with a FIFO semaphore of room: each queued value carries one permit,
// given back when the value is taken (or dropped). Closing fails every waiting and later send.

#include <memory>
#include <optional>
#include <utility>

#include "platform/runtime/channel.h"
#include "platform/runtime/semaphore.h"
#include "platform/runtime/task.h"

namespace ploven::controlplane {

template <class T>
class Bounded {
  struct Room {
    explicit Room(std::size_t capacity) : semaphore(capacity) {}
    rt::Semaphore semaphore;
  };
  struct Slot {
    std::shared_ptr<Room> room;  // declared first: outlives the permit
    std::optional<rt::Permit> permit;
    T value;
  };

 public:
  class Sender {
   public:
    Sender(std::shared_ptr<Room> room, rt::mpsc::Sender<Slot> tx) : room_(std::move(room)), tx_(std::move(tx)) {}
    /// Queues `value`, waiting for room; false when the queue is closed or its receiver is gone.
    rt::Task<bool> send(T value) const {
      if (tx_.is_closed()) co_return false;
      std::optional<rt::Permit> permit = co_await room_->semaphore.acquire();
      if (!permit) co_return false;
      co_return tx_.send(Slot{room_, std::move(permit), std::move(value)});
    }
    bool is_closed() const { return tx_.is_closed() || room_->semaphore.is_closed(); }
    /// Fails every waiting and later send of every sender; values already queued stay readable.
    void close() const { room_->semaphore.close(); }

   private:
    std::shared_ptr<Room> room_;
    rt::mpsc::Sender<Slot> tx_;
  };

  class Receiver {
   public:
    Receiver(std::shared_ptr<Room> room, rt::mpsc::Receiver<Slot> rx) : room_(std::move(room)), rx_(std::move(rx)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (room_) room_->semaphore.close();  // nobody reads any more: waiting senders give up
    }
    /// The next value; nullopt once every sender is gone and the queue is empty.
    rt::Task<std::optional<T>> recv() {
      std::optional<Slot> slot = co_await rx_.recv();
      if (!slot) co_return std::nullopt;
      co_return std::move(slot->value);
    }

    /// The next value if one is queued now.
    std::optional<T> try_recv() {
      std::optional<Slot> slot = rx_.try_recv();
      if (!slot) return std::nullopt;
      return std::move(slot->value);
    }

   private:
    std::shared_ptr<Room> room_;
    rt::mpsc::Receiver<Slot> rx_;
  };

  static std::pair<Sender, Receiver> channel(std::size_t capacity) {
    auto room = std::make_shared<Room>(capacity);
    auto [tx, rx] = rt::mpsc::unbounded<Slot>();
    return {Sender(room, std::move(tx)), Receiver(room, std::move(rx))};
  }
};

}  // namespace ploven::controlplane
