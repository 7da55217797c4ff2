// SPDX-License-Identifier: MIT
// Owners for GLib and GIO handles: each releases its handle with the one function GLib pairs with
// it, so no path can leak one.
#pragma once

#include <gio/gio.h>

#include <memory>

template <typename T> struct glib_release;
template <> struct glib_release<GVariant> {
    void operator()(GVariant* p) const { g_variant_unref(p); }
};
template <> struct glib_release<GVariantBuilder> {
    void operator()(GVariantBuilder* p) const { g_variant_builder_unref(p); }
};
template <> struct glib_release<GDBusConnection> {
    void operator()(GDBusConnection* p) const { g_object_unref(p); }
};
template <> struct glib_release<GCancellable> {
    void operator()(GCancellable* p) const { g_object_unref(p); }
};
template <> struct glib_release<GError> {
    void operator()(GError* p) const { g_error_free(p); }
};
template <> struct glib_release<gchar> {
    void operator()(gchar* p) const { g_free(p); }
};

template <typename T> using glib_owned = std::unique_ptr<T, glib_release<T>>;

// Takes over a reference (or allocation) that the caller already holds; adds none.
template <typename T> glib_owned<T> adopt(T* p)
{
    return glib_owned<T>(p);
}

// Serves a T** out-argument: whatever the callee stores is handed to the owner at the end of the
// full expression, so an error record set on any path is released.
template <typename T> class glib_out {
  public:
    explicit glib_out(glib_owned<T>& owner) : owner_(owner) {}
    glib_out(const glib_out&) = delete;
    glib_out& operator=(const glib_out&) = delete;
    ~glib_out() { owner_.reset(raw_); }
    operator T**() { return &raw_; }

  private:
    glib_owned<T>& owner_;
    T* raw_ = nullptr;
};

template <typename T> glib_out<T> out(glib_owned<T>& owner)
{
    owner.reset();
    return glib_out<T>(owner);
}
