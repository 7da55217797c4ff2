// SPDX-License-Identifier: MIT
#include "bus_connection.h"

namespace {

// The bus library's default method-call time-out: g_bus_get_sync itself has none, and a bus that
// accepts the connection but never authenticates it (a stopped daemon) would hold the request,
// and its process, for ever.
constexpr gint64 connection_time_out = 25 * G_TIME_SPAN_SECOND;

// A thread that waits beside the connection attempt, and what it shares with the connecting
// thread under the lock.
struct connection_wait {
    GMutex lock;
    GCond finished_signal;
    bool finished = false;
    gint64 deadline = 0;
    GCancellable* cancellable = nullptr;
    GThread* waiter = nullptr;
};

// The waiting thread: cancels the connection attempt once the deadline has passed unless it has
// finished by then.
gpointer cancel_at_deadline(gpointer data)
{
    auto* wait = static_cast<connection_wait*>(data);
    g_mutex_lock(&wait->lock);
    bool waiting = true;
    while (!wait->finished && waiting)
        waiting = g_cond_wait_until(&wait->finished_signal, &wait->lock, wait->deadline);
    const bool late = !wait->finished;
    g_mutex_unlock(&wait->lock);
    if (late)
        g_cancellable_cancel(wait->cancellable);
    return nullptr;
}

// GLib aborts the process when it cannot start a thread, as it does when GDBus cannot start its
// own.
void connection_wait_start(connection_wait* wait, GCancellable* cancellable)
{
    g_mutex_init(&wait->lock);
    g_cond_init(&wait->finished_signal);
    wait->deadline = g_get_monotonic_time() + connection_time_out;
    wait->cancellable = cancellable;
    wait->waiter = g_thread_new(nullptr, cancel_at_deadline, wait);
}

// Wakes the waiting thread, waits for its end and releases what it used.
void connection_wait_end(connection_wait* wait)
{
    g_mutex_lock(&wait->lock);
    wait->finished = true;
    g_cond_signal(&wait->finished_signal);
    g_mutex_unlock(&wait->lock);
    g_thread_join(wait->waiter);
    g_cond_clear(&wait->finished_signal);
    g_mutex_clear(&wait->lock);
}

} // namespace

glib_owned<GDBusConnection> bus_connection_get(GError** error)
{
    auto cancellable = adopt(g_cancellable_new());
    connection_wait wait;
    connection_wait_start(&wait, cancellable.get());
    glib_owned<GError> failure;
    auto connection = adopt(g_bus_get_sync(G_BUS_TYPE_SYSTEM, cancellable.get(), out(failure)));
    connection_wait_end(&wait);
    if (connection)
        return connection;

    // Only the waiting thread cancels: the attempt ran out of time, whatever step it was in. The
    // text is the bus library's own for its time-outs, the one a bus that authenticates and then
    // stays silent gives.
    if (g_cancellable_is_cancelled(cancellable.get()))
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "Timeout was reached");
    else
        g_propagate_error(error, failure.release());
    return nullptr;
}
