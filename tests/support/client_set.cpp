// SPDX-License-Identifier: MIT
// A session's programs: their start with a log each, their end by pid, and what they left.
#include "support/client_set.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>

#include "support/patience.h"
#include "support/process.h"

namespace xtest {

namespace {

// The last lines of a file, indented under its name.
std::string tail_of(const std::string &path, size_t lines = 12) {
  // Keeps a sliding window of the last lines, dropping the oldest each time it grows past the
  // limit. A file that cannot be opened yields an empty string.
  std::ifstream in(path);
  std::vector<std::string> kept;
  for (std::string line; std::getline(in, line);) {
    kept.push_back(line);
    if (kept.size() > lines)
      kept.erase(kept.begin());
  }
  std::string text;
  for (const std::string &line : kept)
    text += "    " + line + "\n";
  return text;
}

} // namespace

pid_t ClientSet::launch(const std::string &name, const std::vector<std::string> &argv,
                        const std::map<std::string, std::optional<std::string>> &environment) {
  // The count of earlier launches is part of the log name, so the same name launched twice writes
  // name.0.log and then name.1.log.
  std::string log = log_folder_ + "/" + name + "." + std::to_string(launched_.size()) + ".log";
  // O_CLOEXEC keeps this descriptor from leaking into children started later, and O_TRUNC drops
  // any old contents.
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    throw std::runtime_error("cannot open " + log);
  ChildSetup setup;
  setup.stdout_fd = setup.stderr_fd = fd;
  setup.environment = environment;
  pid_t pid = -1;
  // On a failed start the descriptor is still closed before the exception goes on; on success the
  // parent closes its copy.
  try {
    pid = start_child(argv, setup);
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
  // A program is recorded only once it has started.
  launched_.push_back({name, pid, log});
  return pid;
}

ClientSet::Launched *ClientSet::find(pid_t pid) {
  for (Launched &l : launched_)
    if (l.pid == pid)
      return &l;
  return nullptr;
}

// Returns false for an unknown pid or one already seen to end. WNOHANG returns 0 while the child
// runs. A return of the pid gives its status, and ECHILD, meaning someone else reaped it, records
// -1.
bool ClientSet::running(pid_t pid) {
  Launched *l = find(pid);
  if (l == nullptr || l->ended)
    return false;
  int status = 0;
  pid_t got = waitpid(pid, &status, WNOHANG);
  if (got == pid || (got < 0 && errno == ECHILD)) {
    l->ended = true;
    l->wait_status = got == pid ? status : -1;
    return false;
  }
  return true;
}

std::optional<int> ClientSet::wait_for_end(pid_t pid, std::chrono::milliseconds timeout) {
  // Polls running() every 5 ms. The result is nullopt on timeout or an unknown pid, and otherwise
  // the recorded status.
  if (!eventually([&] { return !running(pid); }, timeout, 5ms))
    return std::nullopt;
  Launched *l = find(pid);
  return l != nullptr ? std::optional(l->wait_status) : std::nullopt;
}

int ClientSet::end(pid_t pid, std::chrono::milliseconds patience) {
  // SIGTERM first. Only if the program outlasts the patience does SIGKILL follow, with a second
  // wait of the same length.
  if (running(pid)) {
    kill(pid, SIGTERM);
    if (!wait_for_end(pid, patience)) {
      kill(pid, SIGKILL);
      wait_for_end(pid, patience);
    }
  }
  Launched *l = find(pid);
  // The stored wait status, or -1 when the pid is unknown or was never reaped.
  return l != nullptr ? l->wait_status : -1;
}

void ClientSet::end_all() {
  // Programs are ended newest first.
  for (auto l = launched_.rbegin(); l != launched_.rend(); ++l)
    end(l->pid);
}

std::string ClientSet::logs() const {
  std::string text;
  for (const Launched &l : launched_)
    text += "  " + l.name + (l.ended ? " (ended)" : " (running)") + ", " + l.log + ":\n" +
            tail_of(l.log);
  return text;
}

// Repeats until no child that ours accepts is left. Zombies are reaped at once, and each other
// child is sent SIGTERM once, which the warned set ensures. After the deadline every remaining one
// gets SIGKILL and a blocking wait, and between rounds the loop pauses 5 ms.
void end_leftovers(const std::function<bool(pid_t)> &ours) {
  std::set<pid_t> warned;
  auto deadline = std::chrono::steady_clock::now() + patience(3s);
  for (;;) {
    std::vector<pid_t> left;
    for (auto [pid, state] : children_of_process(getpid())) {
      if (state == 'Z')
        waitpid(pid, nullptr, WNOHANG);
      else if (ours(pid))
        left.push_back(pid);
    }
    if (left.empty())
      return;
    const bool late = std::chrono::steady_clock::now() >= deadline;
    for (pid_t pid : left) {
      if (late) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      } else if (warned.insert(pid).second) {
        kill(pid, SIGTERM);
      }
    }
    pause_for(5ms);
  }
}

void become_subreaper() {
  // Orphaned descendants are then re-parented to this process rather than to init, so
  // end_leftovers sees them among its children.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
}

std::vector<std::string> as_user(uid_t uid, gid_t gid, bool switch_user,
                                 const std::vector<std::string> &argv) {
  std::vector<std::string> command;
  if (switch_user) {
    // setpriv switches the real and effective ids and clears the supplementary groups. It also
    // makes the child get SIGKILL when its parent dies, and the "--" stops it reading argv as its
    // own options. Without switch_user, argv is returned unchanged.
    command = {"setpriv",
               "--reuid=" + std::to_string(uid),
               "--regid=" + std::to_string(gid),
               "--clear-groups",
               "--pdeathsig=KILL",
               "--"};
  }
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

SessionFolders make_session_folders(const std::string &kind,
                                    const std::vector<std::string> &home_folders) {
  std::string pattern = "/tmp/xpursuit-" + kind + "-test.XXXXXX";
  // mkdtemp fills in the XXXXXX in place, so pattern becomes the created folder's path.
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  SessionFolders made;
  made.folder = pattern;
  try {
    // As root the session runs as nobody; otherwise it runs as the current user.
    made.as_other_user = geteuid() == 0;
    const passwd *user = made.as_other_user ? getpwnam("nobody") : getpwuid(geteuid());
    if (user == nullptr)
      throw std::runtime_error("no user to run the " + kind + " session as");
    made.uid = user->pw_uid;
    made.gid = user->pw_gid;
    // The user passes through the folder to its own parts, and reads none of the rest.
    chmod(made.folder.c_str(), 0711);
    made.home = made.folder + "/home";
    made.runtime = made.folder + "/runtime";
    made.programs = made.folder + "/programs";
    std::vector<std::string> homes = {made.home, made.home + "/.config", made.home + "/.local",
                                      made.home + "/.local/share", made.home + "/.cache"};
    for (const std::string &folder : home_folders)
      homes.push_back(made.home + "/" + folder);
    for (const std::string &path : homes) {
      std::filesystem::create_directories(path);
      hand_to_user(path, made.uid, made.gid, 0755);
    }
    std::filesystem::create_directories(made.runtime);
    hand_to_user(made.runtime, made.uid, made.gid, 0700);
    std::filesystem::create_directories(made.programs);
    // The programs folder stays with its creator, readable and runnable by all, so the session's
    // user can run the copies but not replace them.
    chmod(made.programs.c_str(), 0755);
  } catch (...) {
    // Any failure removes the whole tree, ignoring errors, and then rethrows.
    std::error_code ignored;
    std::filesystem::remove_all(made.folder, ignored);
    throw;
  }
  return made;
}

std::map<std::string, std::optional<std::string>> session_environment(const SessionFolders &paths) {
  const passwd *user = getpwuid(paths.uid);
  // Falls back to nobody when the uid has no passwd entry.
  const std::string name = user != nullptr ? user->pw_name : "nobody";
  return {{"HOME", paths.home},
          {"USER", name},
          {"LOGNAME", name},
          // nobody's login shell is nologin, which a terminal would run and close at once
          {"SHELL", "/bin/sh"},
          {"XDG_RUNTIME_DIR", paths.runtime},
          {"XDG_CONFIG_HOME", paths.home + "/.config"},
          {"XDG_DATA_HOME", paths.home + "/.local/share"},
          {"XDG_CACHE_HOME", paths.home + "/.cache"},
          {"XDG_CONFIG_DIRS", std::nullopt},
          {"DISPLAY", std::nullopt},
          {"XAUTHORITY", std::nullopt},
          {"XSCREENSAVER_WINDOW", std::nullopt}};
}

void make_named_files(const std::string &folder, const std::vector<std::string> &names, uid_t uid,
                      gid_t gid) {
  for (const std::string &name : names) {
    std::string path = folder + "/" + name;
    // Each file holds its own name and a newline.
    std::ofstream(path) << name << "\n";
    hand_to_user(path, uid, gid, 0644);
  }
}

void hand_to_user(const std::string &path, uid_t uid, gid_t gid, mode_t mode) {
  // chown runs first; if it fails, chmod is skipped and both failures throw the same error.
  if (chown(path.c_str(), uid, gid) != 0 || chmod(path.c_str(), mode) != 0)
    throw std::runtime_error("cannot hand " + path + " to the session's user");
}

std::string user_file(const std::string &folder, const std::string &name, uid_t uid, gid_t gid) {
  std::string path = folder + "/" + name;
  // Creates the file empty, or truncates one that already exists.
  std::ofstream(path).close();
  hand_to_user(path, uid, gid, 0644);
  return path;
}

std::string install_copy(const std::string &folder, const std::string &binary) {
  std::string copy = folder + "/" + std::filesystem::path(binary).filename().string();
  // Once a copy exists it is returned as it is, even if the binary has changed since.
  if (std::filesystem::exists(copy))
    return copy; // perhaps running: a copy is made once
  std::filesystem::copy_file(binary, copy);
  chmod(copy.c_str(), 0755);
  return copy;
}

std::string environment_value(pid_t pid, const std::string &name) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/environ");
  std::string entry;
  // environ is NUL-separated. Matching "NAME=" rather than the bare name keeps HOME from matching
  // a variable such as HOMEDIR. A missing variable or unreadable file returns "", the same as an
  // empty value.
  while (std::getline(file, entry, '\0'))
    if (entry.compare(0, name.size() + 1, name + "=") == 0)
      return entry.substr(name.size() + 1);
  return "";
}

std::vector<std::pair<pid_t, std::string>>
programs_in_session(const std::string &runtime_dir, const std::vector<std::string> &names) {
  std::vector<std::pair<pid_t, std::string>> found;
  for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::error_code gone;
    // Reading exe fails for processes that are gone or not readable to this one; the error_code
    // turns that into a skip instead of an exception.
    const std::filesystem::path program = std::filesystem::read_symlink(entry.path() / "exe", gone);
    const pid_t pid = std::stoi(name);
    // A process counts only if its executable's file name is in names and its XDG_RUNTIME_DIR is
    // this session's runtime folder.
    if (!gone &&
        std::find(names.begin(), names.end(), program.filename().string()) != names.end() &&
        environment_value(pid, "XDG_RUNTIME_DIR") == runtime_dir)
      found.emplace_back(pid, program.string());
  }
  return found;
}

} // namespace xtest
