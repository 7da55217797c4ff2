/* SPDX-License-Identifier: MIT */
/* The floor: the least a program can do to answer as brandinfo.cgi does with the same libraries.
 * The same library calls in the same order as the program, the same log library first, the same
 * bytes out; none of the program's checks, no owners, no list type. Not for use: it trusts the
 * bus, the service and the reply's form. */
#include <quorllog.h>

#include <gio/gio.h>
#include <jansson.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char* const brand_property_names[] = {
    "Brand", "ProdFullName", "ProdShortName", "ProdNbr", "ProdType",
};

/* The program copies each entry into its own list before the copies from the reply are freed;
 * here the list is a fixed stack buffer, which costs no allocation. A reply too long for it is
 * cut short, which the bench's reply of five short entries never is. */
enum { max_properties = 32, text_space = 4096 };

struct property_list {
    const char* key[max_properties];
    const char* value[max_properties];
    size_t count;
    char text[text_space];
    size_t used;
};

/* Copies one entry into the list; an entry that does not fit is left out. */
static void keep(struct property_list* list, const char* key, const char* value)
{
    size_t key_size = strlen(key) + 1;
    size_t value_size = strlen(value) + 1;
    if (list->count == max_properties || key_size + value_size > text_space - list->used)
        return;
    char* copy = list->text + list->used;
    memcpy(copy, key, key_size);
    memcpy(copy + key_size, value, value_size);
    list->key[list->count] = copy;
    list->value[list->count] = copy + key_size;
    list->count++;
    list->used += key_size + value_size;
}

/* The connection attempt is bounded as the program's is: a thread waits beside it and cancels it
 * at the deadline, unless told before that it has finished. */
struct connection_wait {
    GMutex lock;
    GCond finished_signal;
    gboolean finished;
    gint64 deadline;
    GCancellable* cancellable;
};

static gpointer cancel_at_deadline(gpointer data)
{
    struct connection_wait* wait = data;
    g_mutex_lock(&wait->lock);
    while (!wait->finished &&
           g_cond_wait_until(&wait->finished_signal, &wait->lock, wait->deadline))
        ;
    gboolean late = !wait->finished;
    g_mutex_unlock(&wait->lock);
    if (late)
        g_cancellable_cancel(wait->cancellable);
    return NULL;
}

int main(void)
{
    struct property_list list = {.count = 0, .used = 0};
    GError* error = NULL;
    GVariantIter entries;
    gchar* key;
    gchar* value;

    quorl_log_syslog();

    struct connection_wait wait = {.finished = FALSE, .cancellable = g_cancellable_new()};
    g_mutex_init(&wait.lock);
    g_cond_init(&wait.finished_signal);
    wait.deadline = g_get_monotonic_time() + 25 * G_TIME_SPAN_SECOND;
    GThread* waiter = g_thread_new(NULL, cancel_at_deadline, &wait);
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, wait.cancellable, &error);
    g_mutex_lock(&wait.lock);
    wait.finished = TRUE;
    g_cond_signal(&wait.finished_signal);
    g_mutex_unlock(&wait.lock);
    g_thread_join(waiter);
    g_cond_clear(&wait.finished_signal);
    g_mutex_clear(&wait.lock);
    g_object_unref(wait.cancellable);

    GVariantBuilder* names = g_variant_builder_new(G_VARIANT_TYPE("as"));
    for (size_t i = 0; i < G_N_ELEMENTS(brand_property_names); i++)
        g_variant_builder_add(names, "s", brand_property_names[i]);
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "com.quorl.BasicDeviceInfo1", "/com/quorl/BasicDeviceInfo1",
        "com.quorl.BasicDeviceInfo1", "Get", g_variant_new("(as)", names), NULL,
        G_DBUS_CALL_FLAGS_NONE, -1, NULL, &error);
    g_variant_builder_unref(names);
    g_object_unref(connection);

    GVariant* dictionary = g_variant_get_child_value(reply, 0);
    g_variant_iter_init(&entries, dictionary);
    while (g_variant_iter_next(&entries, "{ss}", &key, &value)) {
        keep(&list, key, value);
        g_free(key);
        g_free(value);
    }
    g_variant_unref(dictionary);
    g_variant_unref(reply);

    json_t* document = json_object();
    json_t* brand = json_object();
    json_object_set_new(document, "Brand", brand);
    for (size_t i = 0; i < list.count; i++)
        json_object_set_new(brand, list.key[i], json_string(list.value[i]));
    char* body = json_dumps(document, JSON_INDENT(2) | JSON_PRESERVE_ORDER);
    json_decref(document);

    fputs("Content-Type: application/json\r\n\r\n", stdout);
    fputs(body, stdout);
    free(body);
    return 0;
}
