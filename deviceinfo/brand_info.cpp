// SPDX-License-Identifier: MIT
#include "brand_info.h"
#include "brand_reply.h"
#include "bus_connection.h"
#include "glib_owned.h"

#include <gio/gio.h>

#include <array>

namespace {

// Where the device information service lives; fixed at build time.
constexpr const char* service_bus_name = "com.quorl.BasicDeviceInfo1";
constexpr const char* service_object_path = "/com/quorl/BasicDeviceInfo1";
constexpr const char* service_interface_name = "com.quorl.BasicDeviceInfo1";

// The properties asked for, in the order they are sent.
constexpr std::array<const char*, 5> brand_property_names{
    "Brand", "ProdFullName", "ProdShortName", "ProdNbr", "ProdType",
};

glib_owned<GVariant> call_get(GDBusConnection* connection, GError** error)
{
    auto names = adopt(g_variant_builder_new(G_VARIANT_TYPE("as")));
    for (const char* name : brand_property_names)
        g_variant_builder_add(names.get(), "s", name);

    // No expected reply type: the bus library would turn a reply of any other form into an error
    // text of its own, and the reply is checked before it is read instead. No call flags, so the
    // bus may start the service on demand. The call sinks the floating argument tuple.
    return adopt(g_dbus_connection_call_sync(
        connection, service_bus_name, service_object_path, service_interface_name, "Get",
        g_variant_new("(as)", names.get()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error));
}

} // namespace

std::optional<brand_property_list> brand_info_query(brand_failure& failure)
{
    glib_owned<GVariant> reply;
    {
        auto connection = bus_connection_get(out(failure.error));
        if (!connection) {
            failure.step = brand_failure_step::connection;
            return std::nullopt;
        }
        reply = call_get(connection.get(), out(failure.error));
    }
    failure.step = brand_failure_step::call;
    if (!reply)
        return std::nullopt;
    return brand_reply_read(reply.get(), out(failure.error));
}
