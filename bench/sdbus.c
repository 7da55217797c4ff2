/* SPDX-License-Identifier: MIT */
/* The lower bound for one round trip: the same call and the same document as brandinfo.cgi, with
 * sd-bus instead of GLib and GIO, and no log library. Failures give the same status 500 response;
 * their causes go to standard error. */
#include <systemd/sd-bus.h>

#include <jansson.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char* brand_names[] = {
    "Brand", "ProdFullName", "ProdShortName", "ProdNbr", "ProdType", NULL,
};

/* Adds each entry of the reply's a{ss} to `brand`, in the reply's order. */
static int read_reply(sd_bus_message* reply, json_t* brand)
{
    int r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "{ss}");
    if (r < 0)
        return r;
    const char* key;
    const char* value;
    while ((r = sd_bus_message_read(reply, "{ss}", &key, &value)) > 0)
        (void)json_object_set_new(brand, key, json_string(value));
    if (r < 0)
        return r;
    return sd_bus_message_exit_container(reply);
}

static char* brand_document(void)
{
    sd_bus* bus = NULL;
    sd_bus_message* call = NULL;
    sd_bus_message* reply = NULL;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    char* text = NULL;

    int r = sd_bus_open_system(&bus);
    if (r < 0) {
        fprintf(stderr, "Failed to get connection: %s\n", strerror(-r));
        return NULL;
    }
    r = sd_bus_message_new_method_call(bus, &call, "com.quorl.BasicDeviceInfo1",
                                       "/com/quorl/BasicDeviceInfo1", "com.quorl.BasicDeviceInfo1",
                                       "Get");
    if (r >= 0)
        r = sd_bus_message_append_strv(call, brand_names);
    if (r >= 0)
        r = sd_bus_call(bus, call, 0, &error, &reply);
    sd_bus_message_unref(call);
    sd_bus_flush_close_unref(bus);
    if (r < 0) {
        fprintf(stderr, "Can not get the Brand Information: %s\n",
                error.message ? error.message : strerror(-r));
        sd_bus_error_free(&error);
        return NULL;
    }

    json_t* document = json_object();
    json_t* brand = json_object();
    (void)json_object_set_new(document, "Brand", brand);
    r = read_reply(reply, brand);
    sd_bus_message_unref(reply);
    if (r >= 0)
        text = json_dumps(document, JSON_INDENT(2) | JSON_PRESERVE_ORDER);
    else
        fprintf(stderr, "Can not get the Brand Information: %s\n", strerror(-r));
    json_decref(document);
    return text;
}

int main(void)
{
    char* body = brand_document();
    if (!body) {
        fputs("Status: 500 Internal Server Error\r\n\r\n", stdout);
        return 0;
    }
    fputs("Content-Type: application/json\r\n\r\n", stdout);
    fputs(body, stdout);
    free(body);
    return 0;
}
