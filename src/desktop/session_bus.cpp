// SPDX-License-Identifier: MIT
// What the session bus tells the host: whether Plasma's desktop (plasmashell) runs, asked
// through GDBus with a deadline.
#include <gio/gio.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "desktop/options.h"

namespace desktop {

namespace {

// A bus that hasn't answered within this long is taken for one without plasmashell: the
// host's start is not held up by a frozen bus daemon.
constexpr guint bus_patience_ms = 3000;

// The session bus as libdbus finds it, DBUS_SESSION_BUS_ADDRESS or the user's bus socket,
// and never GIO's own fallback, which on X starts a bus daemon (dbus-launch) where there is
// none. "" for no bus.
std::string session_bus_address() {
  const char *address = getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && address[0] != '\0') {
    return address;
  }
  const char *runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] == '\0') {
    return "";
  }
  std::string path = std::string(runtime) + "/bus";
  struct stat status;
  if (stat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) {
    return "";
  }
  gchar *escaped = g_dbus_address_escape_value(path.c_str());
  std::string unix_address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return unix_address;
}

// One question to the bus daemon on a main context of its own: the connection, then
// NameHasOwner, each step started by the one before; `done` once answered or failed.
struct Question {
  const char *name = nullptr;
  GCancellable *cancellable = nullptr;
  GDBusConnection *connection = nullptr;
  bool done = false;
  bool owned = false;
};

void on_answer(GObject *source, GAsyncResult *result, gpointer data) {
  auto *question = static_cast<Question *>(data);
  GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (reply != nullptr) {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    question->owned = owned;
    g_variant_unref(reply);
  }
  question->done = true;
}

void on_connected(GObject *, GAsyncResult *result, gpointer data) {
  auto *question = static_cast<Question *>(data);
  question->connection = g_dbus_connection_new_for_address_finish(result, nullptr);
  if (question->connection == nullptr) {
    question->done = true;
    return;
  }
  g_dbus_connection_call(
      question->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", question->name), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, int(bus_patience_ms), question->cancellable, on_answer, question);
}

gboolean on_deadline(gpointer data) {
  g_cancellable_cancel(static_cast<Question *>(data)->cancellable);
  return G_SOURCE_REMOVE;
}

// Whether `name` has an owner on the session bus; false without a bus or an answer.
bool bus_name_owned(const char *name) {
  const std::string address = session_bus_address();
  if (address.empty()) {
    return false;
  }
  // GDBus answers on a worker thread of its own that lives as long as the process, and a
  // thread starts with its creator's signal mask: made while every signal is blocked, it
  // never takes the stop signals the back ends read from their loops (else a SIGTERM could
  // land there and end the host by its default action).
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  GMainContext *context = g_main_context_new();
  g_main_context_push_thread_default(context);
  Question question;
  question.name = name;
  question.cancellable = g_cancellable_new();
  // The deadline cancels whichever step is under way; its callback still comes, and ends
  // the loop.
  GSource *deadline = g_timeout_source_new(bus_patience_ms);
  g_source_set_callback(deadline, on_deadline, &question, nullptr);
  g_source_attach(deadline, context);
  g_dbus_connection_new_for_address(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, question.cancellable, on_connected, &question);
  while (!question.done) {
    g_main_context_iteration(context, TRUE);
  }
  g_source_destroy(deadline);
  g_source_unref(deadline);
  if (question.connection != nullptr) {
    g_dbus_connection_close_sync(question.connection, nullptr, nullptr);
    g_object_unref(question.connection);
  }
  g_object_unref(question.cancellable);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return question.owned;
}

} // namespace

bool plasma_desktop_runs() {
  return bus_name_owned("org.kde.plasmashell");
}

} // namespace desktop
