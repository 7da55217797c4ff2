// Client of the device information service: the brand properties of the device.
#pragma once

#include <optional>
#include <string>
#include <vector>

// One property as the service returned it.
struct brand_property {
    std::string key;
    std::string value;
};

// The properties in the order of the service's reply; may be empty.
using brand_property_list = std::vector<brand_property>;

// Asks the device information service for the brand properties in one synchronous call on the
// system bus. On failure the cause has been logged and nothing is returned.
std::optional<brand_property_list> brand_info_query();
