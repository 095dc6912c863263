// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <avahi-common/watch.h>

// Runs Avahi's client library on the Qt event loop of the thread that
// creates it: its descriptors become socket notifiers, its timeouts timers.
// Every watch and timeout must be freed (the client does that when it is
// freed) before the adapter goes, in the same thread.
class QtAvahiPoll {
public:
    QtAvahiPoll();
    QtAvahiPoll(const QtAvahiPoll &) = delete;
    QtAvahiPoll &operator=(const QtAvahiPoll &) = delete;

    const AvahiPoll *poll() const { return &m_poll; }

private:
    AvahiPoll m_poll{};
};
