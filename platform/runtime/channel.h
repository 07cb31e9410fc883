#pragma once
// The runtime's channels: unbounded mpsc, oneshot and broadcast.

#include "platform/runtime/broadcast.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/oneshot.h"
