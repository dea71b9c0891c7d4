// SPDX-License-Identifier: MIT
// What the X and the Wayland sessions of the tests share: the programs they start, each with
// its output in a log, ended by pid, and what those programs leave behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace xtest {

using namespace std::chrono_literals;

// The programs of one session, in the order of their start. Each writes stdout and stderr
// into a log of its own in the session's log folder; each is ended by its pid (SIGTERM, then
// SIGKILL when it lingers) and reaped here, so its wait status stays known.
class ClientSet {
public:
  explicit ClientSet(std::string log_folder = "") : log_folder_(std::move(log_folder)) {}
  ~ClientSet() { end_all(); }
  ClientSet(const ClientSet &) = delete;
  ClientSet &operator=(const ClientSet &) = delete;

  // The folder the logs go to, set once the session has made it.
  void set_log_folder(const std::string &folder) { log_folder_ = folder; }

  // Starts argv (searched in PATH) with exactly this environment; throws when the log can't
  // be opened or the fork fails.
  pid_t launch(const std::string &name, const std::vector<std::string> &argv,
               const std::map<std::string, std::optional<std::string>> &environment);
  // Whether a program of the set still runs (reaps it when it has ended).
  bool running(pid_t pid);
  // Its wait status once it ended by itself within the timeout (scaled).
  std::optional<int> wait_for_end(pid_t pid, std::chrono::milliseconds timeout = 10s);
  // Ends it now: SIGTERM, then SIGKILL past `patience` (scaled); its wait status, -1 for a
  // pid the set never started.
  int end(pid_t pid, std::chrono::milliseconds patience = 5s);
  // Ends every program still running, the last started first.
  void end_all();
  // The tail of every log, each under the program's name and whether it still runs.
  std::string logs() const;

private:
  struct Launched {
    std::string name;
    pid_t pid;
    std::string log;
    bool ended = false;
    int wait_status = 0;
  };
  Launched *find(pid_t pid);

  std::string log_folder_;
  std::vector<Launched> launched_;
};

// Ends the children of the test process (the subreaper of everything a session starts) that
// `ours` names as the session's, and reaps every zombie among its children: SIGTERM first,
// SIGKILL to those still there after 3 s (scaled). Dbus-activated services and the helpers a
// program forks come back to the test this way once their parents are gone.
void end_leftovers(const std::function<bool(pid_t)> &ours);

// argv run as the user uid:gid through setpriv (with the parent-death signal set again,
// which changing the user clears), or as it is when `switch_user` is false.
std::vector<std::string> as_user(uid_t uid, gid_t gid, bool switch_user,
                                 const std::vector<std::string> &argv);

// The temporary folder of one session and the user its programs run as.
struct SessionFolders {
  std::string folder, home, runtime, programs;
  uid_t uid = 0;
  gid_t gid = 0;
  bool as_other_user = false; // the test runs as root, the session as nobody
};
// /tmp/xpursuit-KIND-test.XXXXXX for a session run as nobody when the test runs as root
// (compositors refuse root), else as the test's user: its home (with .config, .local/share,
// .cache and `home_folders`, relative to it) and its runtime folder (0700) given to that
// user, a folder for the programs it runs that only the test writes. Throws when it can't,
// leaving nothing.
SessionFolders make_session_folders(const std::string &kind,
                                    const std::vector<std::string> &home_folders = {});
// What the clients of every session have: HOME, USER, LOGNAME, SHELL, XDG_RUNTIME_DIR and the
// XDG folders of its home, no XDG_CONFIG_DIRS, no X display or screen saver's window; each
// session sets or unsets more over it.
std::map<std::string, std::optional<std::string>> session_environment(const SessionFolders &paths);
// Files in `folder`, each holding its name, given to the user uid:gid.
void make_named_files(const std::string &folder, const std::vector<std::string> &names, uid_t uid,
                      gid_t gid);

// Gives `path` to the user uid:gid with `mode`; throws when it can't.
void hand_to_user(const std::string &path, uid_t uid, gid_t gid, mode_t mode);
// An empty file `name` in `folder` that the user uid:gid may write, and its path.
std::string user_file(const std::string &folder, const std::string &name, uid_t uid, gid_t gid);
// A copy of `binary` in `folder`, runnable by anyone, made once (it may be running since).
std::string install_copy(const std::string &folder, const std::string &binary);
// The value of NAME in a process's environment, "" when it has none or is gone.
std::string environment_value(pid_t pid, const std::string &name);
// The processes running a file named one of `names` with XDG_RUNTIME_DIR=runtime_dir: a
// session's own, where other sessions run beside. Each with the path of the file it runs;
// zombies run none and are left out.
std::vector<std::pair<pid_t, std::string>>
programs_in_session(const std::string &runtime_dir, const std::vector<std::string> &names);

// Makes the test process the subreaper of what the sessions start, so that their daemons'
// orphans come back to it and can be ended by pid.
void become_subreaper();

} // namespace xtest
