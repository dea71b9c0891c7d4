// SPDX-License-Identifier: MIT
// One host per Wayland compositor, however its display is spelled, and a lock no other user
// can plant: without XDG_RUNTIME_DIR the host keeps to a folder of its own in the temporary
// one, refuses one another user made, and deletes no directory it can't prove its own.
//
// Xlib's macros (None, Bool, Status) would break GoogleTest's headers: Xlib comes second.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "desktop_checks.h"
#include "support/patience.h"
#include "support/wayland_session.h"
#include "wayland/wayland_checks.h"

namespace {

using namespace std::chrono_literals;
using wayland_test::alive;
using wayland_test::install_host;
using wayland_test::private_servers_of;
using xtest::WaylandSession;

namespace fs = std::filesystem;

std::string machine() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

// The host run in the session with its environment changed first: `env -C folder` for a
// working directory, `-u NAME` or `NAME=value` for variables.
std::vector<std::string> host_with(WaylandSession &session, const std::vector<std::string> &env,
                                   const std::vector<std::string> &arguments = {}) {
  std::vector<std::string> command = {"env"};
  command.insert(command.end(), env.begin(), env.end());
  command.push_back(install_host(session));
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

// Starts the host and waits for its private server; its pid, or 0 after a failed check.
pid_t start_host_with(WaylandSession &session, const std::vector<std::string> &env) {
  pid_t host = session.launch("xpursuit-desktop", host_with(session, env));
  bool started = xtest::eventually(
      [&] { return !private_servers_of(host).empty() || !session.running(host); }, 10s, 20ms);
  EXPECT_TRUE(started && session.running(host)) << "the host did not start:\n" << session.logs();
  return started && session.running(host) ? host : 0;
}

// --stop with that environment ends the host: status 0 for both.
void stop_host_with(WaylandSession &session, const std::vector<std::string> &env, pid_t host,
                    const std::string &what) {
  xtest::ProcessResult stop =
      session.run(host_with(session, env, {"--stop"}), desktop_test::stop_command_timeout);
  EXPECT_TRUE(stop.exited && stop.exit_status == 0) << what << ": " << xtest::describe(stop);
  std::optional<int> status = session.wait_for_end(host);
  ASSERT_TRUE(status.has_value()) << what << ": the host did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << what << ": wait status " << *status << "\n"
      << session.logs();
}

// The uid the session's programs run as (nobody when the test runs as root).
uid_t session_uid(const WaylandSession &session) {
  struct stat runtime = {};
  stat(session.runtime_dir().c_str(), &runtime);
  return runtime.st_uid;
}

// ---- Three spellings, one host ----------------------------------------------------------

// "wayland-1", "./wayland-1" (libwayland takes it under XDG_RUNTIME_DIR, whatever the
// working directory), the socket's absolute path and a symbolic link to it all reach one
// compositor: one host runs there, the others refuse naming it, and --stop finds it under
// any of them.
TEST(WaylandLock, OneHostWhateverTheSpellingOfTheDisplay) {
  WaylandSession session;
  const std::string name = session.display_name(), socket = session.runtime_dir() + "/" + name;
  const std::string link = session.folder() + "/link-to-the-socket";
  fs::create_symlink(socket, link);
  const struct {
    const char *spelling;
    std::vector<std::string> env;
  } spellings[] = {
      {"its name", {"WAYLAND_DISPLAY=" + name}},
      {"./ and its name, from the runtime folder",
       {"-C", session.runtime_dir(), "WAYLAND_DISPLAY=./" + name}},
      {"./ and its name, from elsewhere", {"-C", "/", "WAYLAND_DISPLAY=./" + name}},
      {"its absolute path", {"WAYLAND_DISPLAY=" + socket}},
      {"a symbolic link to it", {"WAYLAND_DISPLAY=" + link}},
  };
  for (const auto &first : {spellings[0], spellings[3]}) {
    pid_t host = start_host_with(session, first.env);
    ASSERT_NE(host, 0) << first.spelling;
    for (const auto &other : spellings) {
      xtest::ProcessResult second = session.run(host_with(session, other.env));
      EXPECT_TRUE(second.exited && second.exit_status == 1)
          << first.spelling << ", then " << other.spelling << ": " << xtest::describe(second);
      EXPECT_NE(second.err.find("already running"), std::string::npos)
          << first.spelling << ", then " << other.spelling << ": " << second.err;
      EXPECT_NE(second.err.find("(process " + std::to_string(host) + ")"), std::string::npos)
          << first.spelling << ", then " << other.spelling << ": " << second.err;
    }
    EXPECT_EQ(private_servers_of(host).size(), 1u) << first.spelling;
    // Stopped through another spelling than the one it started with.
    stop_host_with(session, first.env == spellings[0].env ? spellings[2].env : spellings[4].env,
                   host, first.spelling);
    EXPECT_FALSE(fs::exists(wayland_test::lock_file(session)))
        << first.spelling << ": the lock file stays";
  }
}

// ---- Without XDG_RUNTIME_DIR ------------------------------------------------------------

// A temporary folder of the test's own in place of /tmp (TMPDIR), sticky and open to all as
// /tmp is, and what another user, daemon, put there first.
struct SharedTemporary {
  std::string outer, path;
  SharedTemporary() {
    char pattern[] = "/tmp/xpursuit-lock-test.XXXXXX";
    outer = mkdtemp(pattern);
    chmod(outer.c_str(), 0711);
    path = outer + "/tmp";
    fs::create_directory(path);
    chmod(path.c_str(), 01777);
  }
  ~SharedTemporary() {
    std::error_code ignored;
    fs::remove_all(outer, ignored);
  }
};

struct Daemon {
  uid_t uid = 0;
  gid_t gid = 0;
};

std::optional<Daemon> daemon_user() {
  const passwd *user = getpwnam("daemon");
  if (user == nullptr || geteuid() != 0)
    return std::nullopt;
  return Daemon{user->pw_uid, user->pw_gid};
}

void make_owned(const std::string &path, bool directory, uid_t uid, gid_t gid, mode_t mode,
                const std::string &contents = "") {
  if (directory)
    fs::create_directory(path);
  else
    std::ofstream(path) << contents;
  chown(path.c_str(), uid, gid);
  chmod(path.c_str(), mode);
}

// A directory of the private directories' pattern with a file in it: it must stay.
struct Victim {
  std::string directory, file;
};

Victim make_victim(const std::string &parent, uid_t uid, gid_t gid) {
  Victim victim{parent + "/xpursuit-desktop.victim", parent + "/xpursuit-desktop.victim/auth"};
  make_owned(victim.directory, true, uid, gid, 0700);
  make_owned(victim.file, false, uid, gid, 0600, "someone's cookie");
  return victim;
}

// What daemon planted, and what the host must then do.
enum class Planted {
  lock_at_the_old_place, // its lock where hosts kept it before, flocked, naming a directory
  the_hosts_folder,      // the host's own folder, made first, holding a lock naming one
  the_hosts_folder_open, // the host's folder, the user's own but open to every user
  a_link_for_the_folder, // a symbolic link where the host's folder goes
};

struct PlantedCase {
  const char *name;
  Planted planted;
  bool runs;        // the host runs regardless; else it refuses and says why
  const char *said; // in the refusal
};

const PlantedCase planted_cases[] = {
    {"lock_at_the_old_place", Planted::lock_at_the_old_place, true, ""},
    {"the_hosts_folder", Planted::the_hosts_folder, false, "belongs to user"},
    {"the_hosts_folder_open", Planted::the_hosts_folder_open, false, "open to other users"},
    {"a_link_for_the_folder", Planted::a_link_for_the_folder, false, "symbolic link"},
};

class WaylandLockPlanted : public testing::TestWithParam<PlantedCase> {};

// With XDG_RUNTIME_DIR unset and an absolute WAYLAND_DISPLAY the lock and the private
// directories go in TMPDIR/xpursuit-desktop-UID. Whatever daemon planted, the host signals
// nobody and deletes nothing of daemon's: it runs, or refuses with the reason before it
// starts anything.
TEST_P(WaylandLockPlanted, NeitherStopsTheHostNorMakesItDeleteAnything) {
  const PlantedCase &c = GetParam();
  std::optional<Daemon> daemon = daemon_user();
  if (!daemon)
    GTEST_SKIP() << "needs root, to plant files as the user daemon";
  WaylandSession session;
  SharedTemporary temporary;
  const uid_t uid = session_uid(session);
  const std::string socket = session.runtime_dir() + "/" + session.display_name();
  const std::string own = temporary.path + "/xpursuit-desktop-" + std::to_string(uid);
  const std::vector<std::string> env = {"-u", "XDG_RUNTIME_DIR", "TMPDIR=" + temporary.path,
                                        "WAYLAND_DISPLAY=" + socket};
  Victim victim;
  std::string planted_lock;
  int held = -1; // the planted lock, flocked as a running host's would be
  switch (c.planted) {
  case Planted::lock_at_the_old_place: {
    victim = make_victim(temporary.path, daemon->uid, daemon->gid);
    std::string flat = socket;
    std::replace(flat.begin(), flat.end(), '/', '_');
    planted_lock =
        temporary.path + "/xpursuit-desktop-" + std::to_string(uid) + "-" + flat + ".lock";
    make_owned(planted_lock, false, daemon->uid, daemon->gid, 0666,
               "4242\n" + machine() + "\n" + victim.directory + "\n");
    held = open(planted_lock.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    break;
  }
  case Planted::the_hosts_folder:
    make_owned(own, true, daemon->uid, daemon->gid, 0777);
    victim = make_victim(own, daemon->uid, daemon->gid);
    struct stat found;
    ASSERT_EQ(stat(socket.c_str(), &found), 0);
    planted_lock = own + "/xpursuit-desktop-socket-" + std::to_string(uintmax_t(found.st_dev)) +
                   "-" + std::to_string(uintmax_t(found.st_ino)) + ".lock";
    make_owned(planted_lock, false, daemon->uid, daemon->gid, 0666,
               "4242\n" + machine() + "\n" + victim.directory + "\n");
    break;
  case Planted::the_hosts_folder_open:
    make_owned(own, true, uid, gid_t(-1), 0777);
    victim = make_victim(own, uid, gid_t(-1));
    break;
  case Planted::a_link_for_the_folder: {
    std::string elsewhere = temporary.path + "/daemons-folder";
    make_owned(elsewhere, true, daemon->uid, daemon->gid, 0777);
    victim = make_victim(elsewhere, daemon->uid, daemon->gid);
    fs::create_symlink(elsewhere, own);
    lchown(own.c_str(), daemon->uid, daemon->gid);
    break;
  }
  }

  if (c.runs) {
    pid_t host = start_host_with(session, env);
    ASSERT_NE(host, 0) << c.name;
    for (const auto &server : private_servers_of(host)) {
      EXPECT_EQ(fs::path(server.directory).parent_path(), fs::path(own))
          << c.name << ": a private directory outside the host's folder";
    }
    struct stat folder = {};
    ASSERT_EQ(lstat(own.c_str(), &folder), 0) << c.name;
    EXPECT_TRUE(S_ISDIR(folder.st_mode) && folder.st_uid == uid && (folder.st_mode & 0777) == 0700)
        << c.name << ": the host's folder is not its own 0700 directory";
    stop_host_with(session, env, host, c.name);
  } else {
    xtest::ProcessResult refused = session.run(host_with(session, env));
    EXPECT_TRUE(refused.exited && refused.exit_status == 1)
        << c.name << ": " << xtest::describe(refused);
    EXPECT_NE(refused.err.find(own), std::string::npos) << c.name << ": " << refused.err;
    EXPECT_NE(refused.err.find(c.said), std::string::npos) << c.name << ": " << refused.err;
    EXPECT_EQ(refused.err.find("Xvfb"), std::string::npos) << c.name << ": " << refused.err;
    // --stop refuses too, signalling nobody.
    xtest::ProcessResult stop =
        session.run(host_with(session, env, {"--stop"}), desktop_test::stop_command_timeout);
    EXPECT_TRUE(stop.exited && stop.exit_status == 1) << c.name << ": " << xtest::describe(stop);
    EXPECT_NE(stop.err.find(c.said), std::string::npos) << c.name << ": " << stop.err;
  }
  EXPECT_TRUE(fs::exists(victim.file)) << c.name << ": " << victim.file << " was deleted";
  if (!planted_lock.empty()) {
    EXPECT_TRUE(fs::exists(planted_lock)) << c.name << ": the planted lock was deleted";
  }
  if (held >= 0) {
    close(held);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WaylandLockPlanted, testing::ValuesIn(planted_cases),
                         [](const testing::TestParamInfo<PlantedCase> &info) {
                           return std::string(info.param.name);
                         });

// A lock left unlocked in the host's folder, as by a host killed with SIGKILL, that names
// the directory of another running host of the same user: the new host clears what the
// killed one left, but not a directory a running host lists, and that host plays on.
TEST(WaylandLock, ClearsNoDirectoryARunningHostLists) {
  WaylandSession first_session, second_session;
  SharedTemporary temporary;
  const uid_t uid = session_uid(first_session);
  const std::string own = temporary.path + "/xpursuit-desktop-" + std::to_string(uid);
  auto env_of = [&](const WaylandSession &session) {
    return std::vector<std::string>{"-u", "XDG_RUNTIME_DIR", "TMPDIR=" + temporary.path,
                                    "WAYLAND_DISPLAY=" + session.runtime_dir() + "/" +
                                        session.display_name()};
  };
  pid_t first = start_host_with(first_session, env_of(first_session));
  ASSERT_NE(first, 0);
  std::vector<wayland_test::PrivateServer> servers = private_servers_of(first);
  ASSERT_EQ(servers.size(), 1u);
  const std::string listed = servers.front().directory;
  ASSERT_EQ(fs::path(listed).parent_path(), fs::path(own));

  // The second compositor's lock as a killed host left it: the running host's directory in
  // it, and one of the killed host's own, which is cleared.
  struct stat socket = {};
  ASSERT_EQ(
      stat((second_session.runtime_dir() + "/" + second_session.display_name()).c_str(), &socket),
      0);
  const std::string stale = own + "/xpursuit-desktop-socket-" +
                            std::to_string(uintmax_t(socket.st_dev)) + "-" +
                            std::to_string(uintmax_t(socket.st_ino)) + ".lock";
  const std::string left = own + "/xpursuit-desktop.Left01";
  gid_t gid = gid_t(-1);
  make_owned(left, true, uid, gid, 0700);
  make_owned(left + "/auth", false, uid, gid, 0600, "a killed host's cookie");
  make_owned(stale, false, uid, gid, 0600,
             "999999\n" + machine() + "\n" + listed + "\n" + left + "\n");

  pid_t second = start_host_with(second_session, env_of(second_session));
  ASSERT_NE(second, 0);
  EXPECT_FALSE(fs::exists(left)) << "what the killed host left stays";
  EXPECT_TRUE(fs::exists(listed + "/auth")) << "the running host's directory was emptied";
  EXPECT_TRUE(alive(servers.front().xvfb) && alive(servers.front().xpursuit))
      << "the first host's scene ended";
  EXPECT_TRUE(wayland_test::plays_on(first_session, "")) << "the first host's scene stopped";
  stop_host_with(second_session, env_of(second_session), second, "the second host");
  stop_host_with(first_session, env_of(first_session), first, "the first host");
  EXPECT_FALSE(fs::exists(listed)) << "the first host left its directory";
}

} // namespace
