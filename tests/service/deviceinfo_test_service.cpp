// SPDX-License-Identifier: MIT
// deviceinfo-test-service: a device-information service for tests and demos. It owns
// com.quorl.BasicDeviceInfo1 on the system bus and answers "Get" as its command line says:
// with example values, with any reply body (of any type), with a D-Bus error (its text given or
// read from a file), not at all, or by exiting at once, as a service that crashes on the call;
// an answer may come a while after its call, other calls answered meanwhile, as from a busy
// device.
// Every incoming method call can be recorded to a file, one line each.
#include "glib_owned.h"

#include <gio/gio.h>
#include <glib-unix.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr const char* service_bus_name = "com.quorl.BasicDeviceInfo1";
constexpr const char* service_object_path = "/com/quorl/BasicDeviceInfo1";

// The method's declared types; replies are sent as raw messages, so --reply is not held to the
// declared out-argument.
constexpr const char* introspection_xml = R"(<node>
  <interface name="com.quorl.BasicDeviceInfo1">
    <method name="Get">
      <arg name="names" type="as" direction="in"/>
      <arg name="properties" type="a{ss}" direction="out"/>
    </method>
  </interface>
</node>)";

// Example values, in the order the program asks for them.
constexpr const char* default_reply = "({'Brand': 'Quorl', "
                                      "'ProdFullName': 'Quorl Q-100 Network Camera', "
                                      "'ProdShortName': 'Q-100', "
                                      "'ProdNbr': 'Q100-E', "
                                      "'ProdType': 'Network Camera'},)";

} // namespace

// The program's owners (glib_owned.h), for the handles only the service holds.
template <> struct glib_release<GMainLoop> {
    void operator()(GMainLoop* p) const { g_main_loop_unref(p); }
};
template <> struct glib_release<GDBusNodeInfo> {
    void operator()(GDBusNodeInfo* p) const { g_dbus_node_info_unref(p); }
};
template <> struct glib_release<GDBusMessage> {
    void operator()(GDBusMessage* p) const { g_object_unref(p); }
};
template <> struct glib_release<GOptionContext> {
    void operator()(GOptionContext* p) const { g_option_context_free(p); }
};

namespace {

struct file_close {
    void operator()(FILE* p) const { (void)std::fclose(p); }
};

// How "Get" is answered: one of reply, error, or nothing.
struct answer {
    glib_owned<GVariant> reply;
    std::string error_name;
    std::string error_message;
    bool no_reply = false;
    bool exit_on_call = false;
    // Milliseconds between a call and its answer; 0: at once.
    guint delay_ms = 0;
};

struct service {
    answer how;
    std::unique_ptr<FILE, file_close> record;
    glib_owned<GMainLoop> loop;
};

// Runs in GDBus's worker thread, before any dispatch, so every method call is seen, also those
// GDBus answers on its own (unknown method, wrong arguments, introspection).
GDBusMessage* record_call(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                          gpointer user_data)
{
    auto* self = static_cast<service*>(user_data);
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
        return message;

    GVariant* body = g_dbus_message_get_body(message);
    auto printed = adopt(body ? g_variant_print(body, FALSE) : g_strdup("()"));
    const char* signature = g_dbus_message_get_signature(message);
    // Written and flushed at once, so that a test can read it while the service runs.
    std::fprintf(self->record.get(), "%s (%s) %s\n", g_dbus_message_get_member(message),
                 signature ? signature : "", printed.get());
    (void)std::fflush(self->record.get());
    return message;
}

// Answers the call as the command line says, and releases it.
void answer_call(const service& self, GDBusMethodInvocation* invocation)
{
    GDBusConnection* connection = g_dbus_method_invocation_get_connection(invocation);
    GDBusMessage* call = g_dbus_method_invocation_get_message(invocation);
    if (!self.how.no_reply) {
        glib_owned<GDBusMessage> reply;
        if (!self.how.error_name.empty()) {
            reply = adopt(g_dbus_message_new_method_error_literal(call, self.how.error_name.c_str(),
                                                                  self.how.error_message.c_str()));
        } else {
            reply = adopt(g_dbus_message_new_method_reply(call));
            g_dbus_message_set_body(reply.get(), self.how.reply.get());
        }
        glib_owned<GError> error;
        if (!g_dbus_connection_send_message(connection, reply.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                            nullptr, out(error)))
            g_printerr("deviceinfo-test-service: cannot send the reply: %s\n", error->message);
    }
    // The reply, if any, went out as a message of its own; the invocation is only released.
    g_object_unref(invocation);
}

// A call whose answer waits for --delay, on the main loop, which answers others meanwhile.
struct delayed_call {
    const service* self;
    GDBusMethodInvocation* invocation;
};

gboolean answer_delayed_call(gpointer data)
{
    std::unique_ptr<delayed_call> call(static_cast<delayed_call*>(data));
    answer_call(*call->self, call->invocation);
    return G_SOURCE_REMOVE;
}

void handle_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant*, GDBusMethodInvocation* invocation, gpointer user_data)
{
    auto* self = static_cast<service*>(user_data);
    // Gone with the call unanswered, nothing cleaned up: the bus answers the caller for it. The
    // call's record went out before (record_call, flushed).
    if (self->how.exit_on_call)
        std::_Exit(1);
    if (self->how.delay_ms > 0) {
        g_timeout_add(self->how.delay_ms, answer_delayed_call, new delayed_call{self, invocation});
        return;
    }
    answer_call(*self, invocation);
}

gboolean quit_loop(gpointer user_data)
{
    g_main_loop_quit(static_cast<GMainLoop*>(user_data));
    return G_SOURCE_CONTINUE;
}

// Splits NAME:REST of --error or --error-file; false (with a message) when NAME is not a D-Bus
// error name.
bool split_error(const char* option, const char* text, std::string& name, std::string& rest)
{
    const char* colon = std::strchr(text, ':');
    if (!colon || colon == text || !g_dbus_is_error_name(std::string(text, colon).c_str())) {
        g_printerr("deviceinfo-test-service: %s wants a D-Bus error name and a colon first, not "
                   "'%s'\n",
                   option, text);
        return false;
    }
    name.assign(text, colon);
    rest = colon + 1;
    return true;
}

// The D-Bus error of --error-file: a text too long for a command line (a megabyte, say).
bool read_error_file(const char* error_file, answer& how)
{
    std::string path;
    if (!split_error("--error-file", error_file, how.error_name, path))
        return false;
    glib_owned<GError> error;
    glib_owned<gchar> contents;
    gsize length = 0;
    if (!g_file_get_contents(path.c_str(), out(contents), &length, out(error))) {
        g_printerr("deviceinfo-test-service: %s\n", error->message);
        return false;
    }
    how.error_message.assign(contents.get(), length);
    return true;
}

// The reply body of --reply, or the example values.
bool parse_reply(const char* reply_text, answer& how)
{
    glib_owned<GError> error;
    // g_variant_parse gives a reference of our own, not a floating one.
    how.reply = adopt(g_variant_parse(nullptr, reply_text ? reply_text : default_reply, nullptr,
                                      nullptr, out(error)));
    if (!how.reply) {
        g_printerr("deviceinfo-test-service: --reply is not GVariant text: %s\n", error->message);
        return false;
    }
    if (!g_variant_is_of_type(how.reply.get(), G_VARIANT_TYPE_TUPLE)) {
        g_printerr("deviceinfo-test-service: --reply must be a tuple, such as ('x',), not %s\n",
                   g_variant_get_type_string(how.reply.get()));
        return false;
    }
    return true;
}

// The command line, its texts owned.
struct options {
    glib_owned<gchar> reply_text;
    glib_owned<gchar> reply_file;
    glib_owned<gchar> error_text;
    glib_owned<gchar> error_file;
    glib_owned<gchar> record_path;
    gboolean no_reply = FALSE;
    gboolean exit_on_call = FALSE;
    gint delay_ms = 0;
};

// Fills in how "Get" is answered from the options; false (with a message) when they are wrong.
bool parse_answer(const options& given, answer& how)
{
    if ((given.reply_text != nullptr) + (given.error_text != nullptr) +
            (given.error_file != nullptr) + (given.no_reply != FALSE) +
            (given.exit_on_call != FALSE) >
        1) {
        g_printerr("deviceinfo-test-service: --reply, --error, --error-file, --no-reply and "
                   "--exit-on-call exclude each other\n");
        return false;
    }
    if (given.delay_ms < 0) {
        g_printerr("deviceinfo-test-service: --delay wants milliseconds, 0 or more\n");
        return false;
    }
    how.no_reply = given.no_reply;
    how.exit_on_call = given.exit_on_call;
    how.delay_ms = static_cast<guint>(given.delay_ms);
    if (given.error_text)
        return split_error("--error", given.error_text.get(), how.error_name, how.error_message);
    if (given.error_file)
        return read_error_file(given.error_file.get(), how);
    return parse_reply(given.reply_text.get(), how);
}

// Asks the bus for the name, without queueing: another owner is an error of the test setup.
bool own_name(GDBusConnection* connection)
{
    glib_owned<GError> error;
    auto result = adopt(g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", service_bus_name, 4u /* DO_NOT_QUEUE */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, out(error)));
    if (!result) {
        g_printerr("deviceinfo-test-service: cannot own %s: %s\n", service_bus_name,
                   error->message);
        return false;
    }
    guint32 outcome = 0;
    g_variant_get(result.get(), "(u)", &outcome);
    if (outcome != 1 /* PRIMARY_OWNER */) {
        g_printerr("deviceinfo-test-service: cannot own %s: it has another owner\n",
                   service_bus_name);
        return false;
    }
    return true;
}

int serve(service& self)
{
    glib_owned<GError> error;
    auto connection = adopt(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, out(error)));
    if (!connection) {
        g_printerr("deviceinfo-test-service: cannot connect to the system bus: %s\n",
                   error->message);
        return 1;
    }
    // The bus going away ends the service through the SIGTERM handler below.
    g_dbus_connection_set_exit_on_close(connection.get(), TRUE);

    auto node = adopt(g_dbus_node_info_new_for_xml(introspection_xml, nullptr));
    static const GDBusInterfaceVTable vtable{handle_method_call, nullptr, nullptr, {}};
    guint filter = 0;
    if (self.record)
        filter = g_dbus_connection_add_filter(connection.get(), record_call, &self, nullptr);
    guint registration =
        g_dbus_connection_register_object(connection.get(), service_object_path,
                                          node->interfaces[0], &vtable, &self, nullptr, out(error));
    if (registration == 0) {
        g_printerr("deviceinfo-test-service: cannot register the object: %s\n", error->message);
        return 1;
    }

    int status = 1;
    if (own_name(connection.get())) {
        std::fputs("ready\n", stdout);
        (void)std::fflush(stdout);
        g_main_loop_run(self.loop.get());
        status = 0;
    }

    (void)g_dbus_connection_unregister_object(connection.get(), registration);
    if (filter != 0)
        g_dbus_connection_remove_filter(connection.get(), filter);
    // Closing drops the name at once; a failure here (the bus already gone) changes nothing.
    (void)g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
    return status;
}

// Reads the command line; false (with a message) when it is wrong.
bool parse_options(int& argc, char**& argv, options& given)
{
    gchar* reply_text = nullptr;
    gchar* reply_file = nullptr;
    gchar* error_text = nullptr;
    gchar* error_file = nullptr;
    gchar* record_path = nullptr;
    const GOptionEntry entries[] = {
        // Taken as bytes (FILENAME): text in another encoding than the locale's is not
        // converted, and GVariant text is UTF-8 in any locale.
        {"reply", 0, 0, G_OPTION_ARG_FILENAME, &reply_text,
         "Answer Get with this reply body, GVariant text of a tuple of any type", "TEXT"},
        {"reply-file", 0, 0, G_OPTION_ARG_FILENAME, &reply_file,
         "Answer Get with the reply body of FILE, as --reply takes it", "FILE"},
        {"error", 0, 0, G_OPTION_ARG_FILENAME, &error_text, "Answer Get with this D-Bus error",
         "NAME:MESSAGE"},
        {"error-file", 0, 0, G_OPTION_ARG_FILENAME, &error_file,
         "Answer Get with the D-Bus error NAME, its message the text of FILE", "NAME:FILE"},
        {"no-reply", 0, 0, G_OPTION_ARG_NONE, &given.no_reply, "Never answer Get", nullptr},
        {"exit-on-call", 0, 0, G_OPTION_ARG_NONE, &given.exit_on_call,
         "Exit at once on a call of Get, leaving it unanswered", nullptr},
        {"delay", 0, 0, G_OPTION_ARG_INT, &given.delay_ms,
         "Answer Get MS milliseconds after the call, answering others meanwhile", "MS"},
        {"record", 0, 0, G_OPTION_ARG_FILENAME, &record_path,
         "Append a line per incoming method call to FILE", "FILE"},
        {},
    };
    auto context = adopt(g_option_context_new(nullptr));
    g_option_context_set_summary(context.get(),
                                 "Serves com.quorl.BasicDeviceInfo1 on the system bus for tests.");
    g_option_context_add_main_entries(context.get(), entries, nullptr);
    glib_owned<GError> error;
    const bool parsed = g_option_context_parse(context.get(), &argc, &argv, out(error));
    // The option texts are the service's to free, whatever the parse did.
    given.reply_text = adopt(reply_text);
    given.reply_file = adopt(reply_file);
    given.error_text = adopt(error_text);
    given.error_file = adopt(error_file);
    given.record_path = adopt(record_path);
    if (!parsed)
        g_printerr("deviceinfo-test-service: %s\n", error->message);
    return parsed;
}

// --reply-file: the reply text of FILE, for one too long for a command line (100,000 entries,
// say), taken as --reply; false (with a message) when it cannot be read or comes with --reply.
bool read_reply_file(options& given)
{
    if (!given.reply_file)
        return true;
    if (given.reply_text) {
        g_printerr("deviceinfo-test-service: --reply and --reply-file exclude each other\n");
        return false;
    }
    glib_owned<GError> error;
    if (!g_file_get_contents(given.reply_file.get(), out(given.reply_text), nullptr, out(error))) {
        g_printerr("deviceinfo-test-service: %s\n", error->message);
        return false;
    }
    return true;
}

// Serves until SIGTERM or SIGINT, recording the calls where asked.
int run(service& self, const char* record_path)
{
    if (record_path)
        self.record.reset(std::fopen(record_path, "a"));
    if (record_path && !self.record) {
        g_printerr("deviceinfo-test-service: cannot open %s: %s\n", record_path, g_strerror(errno));
        return 1;
    }
    self.loop = adopt(g_main_loop_new(nullptr, FALSE));
    guint term = g_unix_signal_add(SIGTERM, quit_loop, self.loop.get());
    guint interrupt = g_unix_signal_add(SIGINT, quit_loop, self.loop.get());
    const int status = serve(self);
    g_source_remove(term);
    g_source_remove(interrupt);
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    options given;
    if (!parse_options(argc, argv, given) || !read_reply_file(given))
        return 1;
    service self;
    if (!parse_answer(given, self.how))
        return 1;
    return run(self, given.record_path.get());
}
