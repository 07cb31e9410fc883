#pragma once
// The channel types of one run, named once. Every run has an event queue (unbounded, EventEnvelope),
// an event stream (broadcast, capacity 256, shared events), a one-shot result and an unbounded control
// channel; the loop adds a completion channel for step failures.

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "engine/core/error.h"
#include "engine/events/events.h"
#include "platform/runtime/channel.h"

namespace ploven::engine {

/// The capacity of a run's event stream: a reader more than this many events behind loses the oldest.
inline constexpr std::size_t EVENT_STREAM_CAPACITY = 256;

namespace channel_detail {
template <class Pair>
using First = std::remove_cvref_t<decltype(std::get<0>(std::declval<Pair>()))>;
template <class Pair>
using Second = std::remove_cvref_t<decltype(std::get<1>(std::declval<Pair>()))>;
}  // namespace channel_detail

template <class T>
using MpscSender = channel_detail::First<decltype(rt::mpsc::unbounded<T>())>;
template <class T>
using MpscReceiver = channel_detail::Second<decltype(rt::mpsc::unbounded<T>())>;
template <class T>
using OneshotSender = channel_detail::First<decltype(rt::oneshot::channel<T>())>;
template <class T>
using OneshotReceiver = channel_detail::Second<decltype(rt::oneshot::channel<T>())>;
template <class T>
using BroadcastSender = channel_detail::First<decltype(rt::broadcast::channel<T>(1))>;
template <class T>
using BroadcastReceiver = channel_detail::Second<decltype(rt::broadcast::channel<T>(1))>;

using EventQueueSender = MpscSender<EventEnvelope>;
using EventQueueReceiver = MpscReceiver<EventEnvelope>;
using EventStreamSender = BroadcastSender<SharedEvent>;
using EventStreamReceiver = BroadcastReceiver<SharedEvent>;

/// How a run ended: its terminal event (normally a StopEvent) or the error that ended it.
using RunOutcome = std::variant<EventPtr, WorkflowError>;

}  // namespace ploven::engine
