// SPDX-License-Identifier: MIT
#include "brand_info.h"

#include <glib.h>

#include <utility>

// Keeps the records in one GLib array and owns both texts of each record below size_; the reserved
// room beyond is uninitialised. A move leaves the source empty with capacity 0, fit for
// destruction or new appends.
brand_property_list::brand_property_list(std::size_t reserved)
    : items_(g_new(brand_property, reserved)), capacity_(reserved)
{
}

brand_property_list::brand_property_list(brand_property_list&& other) noexcept
    : items_(std::exchange(other.items_, nullptr)), size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0))
{
}

brand_property_list& brand_property_list::operator=(brand_property_list&& other) noexcept
{
    // Moving a list onto itself would otherwise free the array and then keep the dangling pointer.
    if (this != &other) {
        release();
        items_ = std::exchange(other.items_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

brand_property_list::~brand_property_list()
{
    release();
}

// Leaves the members stale, so the caller must overwrite them or be the destructor.
void brand_property_list::release()
{
    for (std::size_t i = 0; i < size_; ++i) {
        g_free(items_[i].key);
        g_free(items_[i].value);
    }
    g_free(items_);
}

void brand_property_list::release_texts(std::size_t index)
{
    // The null left behind makes the later g_free in release() a no-op; size_ and the other
    // indexes stay as they are.
    g_free(std::exchange(items_[index].key, nullptr));
    g_free(std::exchange(items_[index].value, nullptr));
}

void brand_property_list::append(const char* key, const char* value)
{
    // The reply's walk reserves room for every entry; other lists grow by doubling.
    if (size_ == capacity_) {
        // From an empty list the capacity goes 8, 16, 32; g_renew on a null array simply
        // allocates.
        capacity_ = capacity_ == 0 ? 8 : 2 * capacity_;
        items_ = g_renew(brand_property, items_, capacity_);
    }
    items_[size_++] = {g_strdup(key), g_strdup(value)};
}
