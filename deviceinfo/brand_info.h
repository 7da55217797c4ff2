// SPDX-License-Identifier: MIT
// Client of the device information service: the brand properties of the device.
#pragma once

#include "brand_log.h"

#include <cstddef>
#include <optional>

// One property as the service returned it: two UTF-8 texts, released with the list that holds the
// record.
struct brand_property {
    char* key;
    char* value;
};

// The properties in the order of the service's reply; may be empty.
//
// A small array of its own rather than a std::vector of std::strings, because the program links no
// libstdc++ (why: docs/developing.md, "Building"). It allocates with GLib, which aborts when memory
// runs out, as it does for every other allocation of the program.
class brand_property_list {
  public:
    explicit brand_property_list(std::size_t reserved = 0);
    brand_property_list(brand_property_list&& other) noexcept;
    brand_property_list& operator=(brand_property_list&& other) noexcept;
    brand_property_list(const brand_property_list&) = delete;
    brand_property_list& operator=(const brand_property_list&) = delete;
    ~brand_property_list();

    // Appends a record that holds copies of both texts.
    void append(const char* key, const char* value);
    // Releases the texts of one record once they have been used, leaving it without them: a
    // large list need not stay whole while it is copied elsewhere.
    void release_texts(std::size_t index);

    const brand_property* begin() const { return items_; }
    const brand_property* end() const { return items_ + size_; }
    const brand_property& operator[](std::size_t index) const { return items_[index]; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

  private:
    void release();

    brand_property* items_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Asks the device information service for the brand properties in one synchronous call on the
// system bus. On failure nothing is returned and `failure` holds the cause, for the caller to log
// once the response is out.
std::optional<brand_property_list> brand_info_query(brand_failure& failure);
