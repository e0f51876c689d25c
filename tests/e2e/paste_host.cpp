// The paste road on a real X server: the program's own clipboard and input simulator, a
// target window that reports what it receives (argv[1]: its report file), and xclip as the
// user's other clipboard client, a copy made by this process's own GTK, and a slow foreign
// owner (argv[2]: the program that answers late); argv[3], the target's program, for a target
// that reads late and one that is gone. Prints one line per check and exits non-zero on the
// first failure.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "input_state/input_state.hpp"
#include "clipboard/paste.hpp"
#include "commands/paste/paste_commands.hpp"
#include "lib/log_capture.hpp"
#include "paste_tx/reliable_paste.hpp"
#include "platform/fake/fake_shell.hpp"
#include "platform/linux/gtk_toolkit_clipboard.hpp"
#include "platform/linux/x11_input.hpp"
#include "settings/settings_store.hpp"

using namespace murvelle;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::string report_path;
int failures = 0;

void check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

std::vector<std::string> report() {
  std::ifstream in(report_path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// Lines of the report from `from` on, once `done` accepts them (at most 3 s).
std::vector<std::string> wait_report(size_t from, const std::function<bool(const std::vector<std::string>&)>& done) {
  const auto deadline = Clock::now() + 3s;
  for (;;) {
    auto all = report();
    std::vector<std::string> tail(all.begin() + std::min(from, all.size()), all.end());
    if (done(tail) || Clock::now() > deadline) return tail;
    std::this_thread::sleep_for(10ms);
  }
}

std::string typed(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines)
    if (l.rfind("char ", 0) == 0) out += unhex(l.substr(5));
  return out;
}

std::vector<std::string> reads(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.rfind("read ", 0) == 0) {
      auto sp = l.find(' ', 5);
      out.push_back(sp == std::string::npos ? "" : unhex(l.substr(sp + 1)));
    }
  return out;
}

long field_time(const std::string& line) { return std::stol(line.substr(line.rfind(' ') + 1)); }

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

void own_with_xclip(const std::string& text) {
  std::ofstream("xclip-in.txt") << text;
  std::system("xclip -selection clipboard -i xclip-in.txt");
  std::this_thread::sleep_for(50ms);
}

// Starts the slow owner with `text`, answering each request after `delay_ms`; returns its pid
// once it owns the clipboard, or -1.
// With `later_delay_ms`, only the first answer waits `delay_ms` and answers are numbered.
pid_t start_slow_owner(const std::string& program, const std::string& text, long delay_ms,
                       std::optional<long> later_delay_ms = std::nullopt) {
  const std::string delay = std::to_string(delay_ms);
  const std::string later = later_delay_ms ? std::to_string(*later_delay_ms) : std::string();
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl(program.c_str(), program.c_str(), text.c_str(), delay.c_str(),
            later_delay_ms ? later.c_str() : static_cast<char*>(nullptr), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[8] = {};
  const bool ready = pid > 0 && ::read(fds[0], buf, 5) == 5 && std::string(buf) == "ready";
  ::close(fds[0]);
  if (pid > 0 && !ready) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

// Starts a target window reading the clipboard at `delays` after each chord, reporting into
// `report_file`; its pid once it is up with the focus, or -1.
pid_t start_target(const std::string& program, const std::string& delays, const std::string& report_file) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(report_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) ::_exit(127);
    ::dup2(fd, STDOUT_FILENO);
    ::execl(program.c_str(), program.c_str(), delays.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid < 0) return -1;
  for (int i = 0; i < 100; ++i) {
    std::ifstream in(report_file);
    for (std::string l; std::getline(in, l);)
      if (l == "ready") return pid;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

bool has_line(testing::LogCapture& log, const std::string& needle) {
  for (const auto& l : log.lines())
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  report_path = argv[1];
  const std::string slow_owner = argv[2];
  char dir_template[] = "/tmp/murvelle-paste.XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  if (::chdir(dir.c_str()) != 0) return 2;
  testing::LogCapture log;
  auto app = platform::FakeShell::create(dir);
  if (auto r = commands::initialize_input_simulation(*app, {}); !r) {
    std::printf("FAIL: %s\n", r.error().c_str());
    return 1;
  }
  auto set = [&](const std::function<void(settings::AppSettings&)>& change) {
    (void)settings::update_settings(*app, change);
  };
  const std::string text = "héllo wörld ✓";
  std::vector<std::string> delivered;

  // Each chord, the legacy way.
  long legacy_overhead = -1;
  for (auto method : {settings::PasteMethod::CtrlV, settings::PasteMethod::ShiftInsert, settings::PasteMethod::CtrlShiftV}) {
    const std::string name = clipboard::method_log_name(method);
    own_with_xclip("SENTINEL");
    set([&](settings::AppSettings& s) { s.paste_method = method; });
    const size_t from = report().size();
    const auto start = Clock::now();
    auto r = clipboard::paste(text, app);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (method == settings::PasteMethod::CtrlV) legacy_overhead = took - (60 + 100 + 60);
    auto lines = wait_report(from, [](auto& l) { return reads(l).size() >= 2; });
    auto got = reads(lines);
    check(r && !got.empty() && got[0] == text, name + " delivers exactly \"" + text + "\"");
    check(run("xclip -selection clipboard -o") == "SENTINEL", name + ": xclip -o prints SENTINEL afterwards");
    if (r && !got.empty() && got[0] == text) delivered.push_back(name);
  }
  check(has_line(log, "Using paste method: CtrlV, delay before: 60ms, delay after: 60ms"),
        "\"Using paste method: CtrlV, delay before: 60ms, delay after: 60ms\"");

  // Submit key after the chord.
  {
    own_with_xclip("SENTINEL");
    set([](settings::AppSettings& s) {
      s.paste_method = settings::PasteMethod::CtrlV;
      s.auto_submit = true;
    });
    const size_t from = report().size();
    (void)clipboard::paste(text, app);
    auto lines = wait_report(from, [](auto& l) {
      for (auto& x : l)
        if (x.rfind("press Return", 0) == 0) return true;
      return false;
    });
    long chord = -1, submit = -1;
    for (auto& l : lines) {
      if (l.rfind("chord ", 0) == 0) chord = field_time(l);
      if (l.rfind("press Return", 0) == 0) submit = field_time(l);
    }
    check(chord >= 0 && submit - chord >= 50,
          "submit key " + std::to_string(submit - chord) + " ms after the paste key (at least 50)");
    set([](settings::AppSettings& s) { s.auto_submit = false; });
  }

  // Direct typing, Tab and Return as keys.
  {
    const std::string direct = "héllo 中文\tend\n";
    set([](settings::AppSettings& s) { s.paste_method = settings::PasteMethod::Direct; });
    const size_t from = report().size();
    auto r = clipboard::paste(direct, app);
    auto lines = wait_report(from, [&](auto& l) { return typed(l) == direct; });
    bool keys = false;
    for (auto& l : lines)
      if (l.rfind("press Tab", 0) == 0) keys = true;
    check(r && typed(lines) == direct && keys, "direct types \"héllo 中文\\tend\\n\" exactly, Tab and Return as keys");
    if (r && typed(lines) == direct) delivered.push_back("Direct");

    // Windows and old Mac line ends are one Return each.
    const size_t from_cr = report().size();
    auto cr = clipboard::paste("a\r\nb\rc\n\r\nd", app);
    const std::string want = "a\nb\nc\n\nd";
    auto cr_lines = wait_report(from_cr, [&](auto& l) { return typed(l).size() >= want.size(); });
    check(cr && typed(cr_lines) == want, "direct types \"a\\r\\nb\\rc\\n\\r\\nd\" as \"a\\nb\\nc\\n\\nd\"");

    std::string mixed;
    for (int i = 0; mixed.size() < 2000 && i < 500; ++i) mixed += std::string(i % 5 == 0 ? "é" : i % 7 == 0 ? "中" : i % 3 == 0 ? "K" : "a");
    const size_t from2 = report().size();
    const auto start = Clock::now();
    (void)clipboard::paste(mixed, app);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    auto lines2 = wait_report(from2, [&](auto& l) { return typed(l) == mixed; });
    check(typed(lines2) == mixed, "500 mixed characters typed (" + std::to_string(took) + " ms to send)");
  }

  // External program.
  {
    const std::string path = dir + "/fails.sh";
    std::ofstream(path) << "#!/bin/sh\necho out-text\necho err-text >&2\nexit 2\n";
    ::chmod(path.c_str(), 0755);
    set([&](settings::AppSettings& s) {
      s.paste_method = settings::PasteMethod::ExternalScript;
      s.external_script_path = path;
    });
    clipboard::paste_on_main_thread({app, "x", Clock::now(), {}});
    const std::string expected =
        "External script '" + path + "' failed with exit code 2. stderr: err-text, stdout: out-text";
    auto events = app->emitted();
    check(!events.empty() && events.back().event == "paste-error" && events.back().payload == platform::Json(expected),
          "script exiting 2: \"" + expected + "\" as the paste-error payload");
    const std::string ok_path = dir + "/ok.sh";
    std::ofstream(ok_path) << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << dir << "/arg\"\n";
    ::chmod(ok_path.c_str(), 0755);
    set([&](settings::AppSettings& s) { s.external_script_path = ok_path; });
    auto r = clipboard::paste(text, app);
    std::ifstream arg(dir + "/arg");
    std::string got((std::istreambuf_iterator<char>(arg)), {});
    if (r && got == text) delivered.push_back("ExternalScript");
    set([](settings::AppSettings& s) { s.paste_method = settings::PasteMethod::None; });
    if (clipboard::paste(text, app)) delivered.push_back("None");
  }

  // An image comes back.
  {
    std::system("python3 -c \"import struct,zlib\n"
                "def c(t,d): return struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d))\n"
                "raw=b''.join(b'\\\\x00'+b'\\\\x10\\\\x80\\\\xf0\\\\xff'*4 for _ in range(4))\n"
                "open('image.png','wb').write(b'\\\\x89PNG\\\\r\\\\n\\\\x1a\\\\n'+c(b'IHDR',struct.pack('>IIBBBBB',4,4,8,6,0,0,0))"
                "+c(b'IDAT',zlib.compress(raw))+c(b'IEND',b''))\"");
    std::system("xclip -selection clipboard -t image/png -i image.png");
    std::this_thread::sleep_for(50ms);
    set([](settings::AppSettings& s) { s.paste_method = settings::PasteMethod::CtrlV; });
    (void)clipboard::paste(text, app);
    const std::string back = run("xclip -selection clipboard -t image/png -o");
    std::ifstream png("image.png", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(png)), {});
    check(!bytes.empty() && back == bytes && has_line(log, "Restoring image to clipboard"),
          "the image comes back (\"Restoring image to clipboard\")");
  }

  // Reliable paste: reads at 40 and 120 ms, then quiet.
  {
    own_with_xclip("SENTINEL");
    set([](settings::AppSettings& s) { s.reliable_paste = true; });
    const size_t from = report().size();
    auto r = clipboard::paste(text, app);
    paste_tx::wait_idle(*app);
    auto got = reads(wait_report(from, [](auto& l) { return reads(l).size() >= 2; }));
    std::smatch m;
    std::string read_line;
    for (const auto& l : log.lines())
      if (std::regex_search(l, m, std::regex("\\[reliable-paste\\] clipboard read (\\d+)ms after chord"))) read_line = m[0];
    check(r && got.size() >= 2 && got[0] == text && got[1] == text, "reliable paste: both reads get the text");
    check(!read_line.empty(), "\"" + read_line + "\"");
    check(has_line(log, "settling: reads went quiet"), "\"settling: reads went quiet\"");
    check(run("xclip -selection clipboard -o") == "SENTINEL", "reliable paste: the sentinel is back");

    // Someone else copies before the paste settles.
    own_with_xclip("SENTINEL");
    (void)clipboard::paste(text, app);
    own_with_xclip("FOREIGN");
    paste_tx::wait_idle(*app);
    check(has_line(log, "clipboard changed externally; leaving it untouched") &&
              run("xclip -selection clipboard -o") == "FOREIGN",
          "a foreign owner: \"clipboard changed externally; leaving it untouched\"");
  }

  // A copy made in a window of this process: GTK would answer it on this thread, which the
  // paste keeps busy, so it is read directly and comes back by either paste.
  if (gtk_init_check(nullptr, nullptr)) {
    app->manage(platform::make_gtk_toolkit_clipboard(std::this_thread::get_id()));
    for (bool reliable : {false, true}) {
      const std::string label = reliable ? "own window copy, reliable paste" : "own window copy, legacy paste";
      const std::string own = "own copy ✓ " + std::to_string(reliable);
      gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), own.c_str(), -1);
      gdk_display_flush(gdk_display_get_default());
      set([&](settings::AppSettings& s) {
        s.paste_method = settings::PasteMethod::CtrlV;
        s.reliable_paste = reliable;
      });
      const size_t from = report().size();
      auto r = clipboard::paste(text, app);
      paste_tx::wait_idle(*app);
      auto got = reads(wait_report(from, [](auto& l) { return reads(l).size() >= 2; }));
      check(r && !got.empty() && got[0] == text, label + ": delivers the text");
      check(run("xclip -selection clipboard -o") == own, label + ": xclip -o prints \"" + own + "\" afterwards");
    }
  } else {
    check(false, "GTK opens the display");
  }

  // A foreign owner that answers late: within the time-out its content comes back; past it the
  // paste still delivers, without waiting longer, and logs why the clipboard was not kept.
  set([](settings::AppSettings& s) {
    s.paste_method = settings::PasteMethod::CtrlV;
    s.reliable_paste = false;
  });
  for (long delay : {150L, 1500L}) {
    const bool in_time = delay < 500;
    const std::string label = "an owner answering after " + std::to_string(delay) + " ms";
    const std::string slow = "slow owner ✓";
    const pid_t owner = start_slow_owner(slow_owner, slow, delay);
    check(owner > 0, label + ": owns the clipboard");
    if (owner <= 0) continue;
    const size_t from = report().size();
    auto r = clipboard::paste(text, app);
    auto got = reads(wait_report(from, [](auto& l) { return reads(l).size() >= 2; }));
    check(r && !got.empty() && got[0] == text, label + ": delivers the text");
    if (in_time)
      check(run("xclip -selection clipboard -o") == slow, label + ": xclip -o prints \"" + slow + "\" afterwards");
    else
      check(has_line(log, "Clipboard content could not be saved: the clipboard owner did not answer in time"),
            label + ": \"Clipboard content could not be saved: the clipboard owner did not answer in time\"");
    ::kill(owner, SIGTERM);
    ::waitpid(owner, nullptr, 0);
  }

  // An answer that comes after its request gave up is not taken for the next request's. With
  // a 1 s limit the first read asks for UTF8_STRING (#1), gives up, asks for STRING (#2) and is
  // refused at 1.4 s; the second read's UTF8_STRING (#3) is answered at 1.8 s, and the late
  // answer to #1 comes between, at 1.6 s.
  {
    const std::string label = "a late answer to an abandoned read";
    const pid_t owner = start_slow_owner(slow_owner, "late", 1600, 400);
    check(owner > 0, label + ": the owner owns the clipboard");
    auto reader = platform::open_x11_clipboard(1000ms);
    check(static_cast<bool>(reader), label + ": the clipboard opens");
    if (owner > 0 && reader) {
      auto first = (*reader)->read_text();
      check(!first, label + ": the first read fails (" + (first ? *first : first.error()) + ")");
      for (const char* want : {"late #3", "late #4"}) {
        auto next = (*reader)->read_text();
        check(next && *next == want,
              label + ": a later read gets \"" + want + "\" (" + (next ? *next : next.error()) + ")");
      }
    }
    if (owner > 0) {
      ::kill(owner, SIGTERM);
      ::waitpid(owner, nullptr, 0);
    }
  }

  // A target that reads long after both delays, as one does on a loaded machine: the user's
  // clipboard comes back only once it has read. Once that window is gone the chord reaches no
  // reader, and the paste is no paste.
  if (argc > 3) {
    set([](settings::AppSettings& s) {
      s.paste_method = settings::PasteMethod::CtrlV;
      s.reliable_paste = false;
    });
    const std::string late_report = dir + "/late-report";
    const pid_t late = start_target(argv[3], "700", late_report);
    check(late > 0, "a target reading 700 ms after the chord starts");
    if (late > 0) {
      const std::string first_report = report_path;
      report_path = late_report;
      own_with_xclip("SENTINEL");
      auto r = clipboard::paste(text, app);
      auto got = reads(wait_report(0, [](auto& l) { return !reads(l).empty(); }));
      check(r && got.size() == 1 && got[0] == text, "a target reading 700 ms after the chord gets the text");
      check(run("xclip -selection clipboard -o") == "SENTINEL", "a late reader: xclip -o prints SENTINEL afterwards");
      // A clipboard manager, another client than the focused target, reads just after the
      // chord: the paste waits for the target's own read all the same.
      own_with_xclip("SENTINEL");
      const size_t from = report().size();
      const size_t logged = log.lines().size();
      std::string managed;
      std::thread manager([&] {
        std::this_thread::sleep_for(60ms + 150ms);
        managed = run("xclip -selection clipboard -o");
      });
      auto m = clipboard::paste(text, app);
      manager.join();
      auto got_late = reads(wait_report(from, [](auto& l) { return !reads(l).empty(); }));
      check(m && managed == text && got_late.size() == 1 && got_late[0] == text,
            "a manager reading before the late target: both get the text");
      bool manager_seen = false, target_seen = false;
      const auto lines = log.lines();
      const std::regex target_read("clipboard read ([0-9]+)ms after chord");
      for (size_t i = logged; i < lines.size(); ++i) {
        std::smatch m;
        manager_seen |= lines[i].find("clipboard read by another application") != std::string::npos;
        if (std::regex_search(lines[i], m, target_read)) target_seen = std::stoi(m[1]) >= 600;
      }
      check(manager_seen && target_seen, "the manager's read and the target's are told apart in the log");
      check(run("xclip -selection clipboard -o") == "SENTINEL", "after the manager's read: SENTINEL afterwards");
      ::kill(late, SIGTERM);
      ::waitpid(late, nullptr, 0);
      report_path = first_report;
      // The focus falls back to the root, so keys go to the window under the pointer: none.
      run("xdotool mousemove 1200 700");
      own_with_xclip("SENTINEL");
      auto gone = clipboard::paste(text, app);
      const std::string expected = "The text was not pasted: no application read it from the clipboard within 5 s";
      check(!gone && gone.error() == expected, "into a window that closed: \"" + expected + "\"");
      check(run("xclip -selection clipboard -o") == "SENTINEL",
            "into a window that closed: xclip -o prints SENTINEL afterwards");
    }
  }

  std::string methods;
  for (const auto& d : delivered) methods += (methods.empty() ? "" : ",") + d;
  if (failures == 0)
    std::printf("paste road: %s delivered, clipboard restored, legacy overhead %ld ms\n", methods.c_str(),
                legacy_overhead);
  std::system(("rm -rf " + dir).c_str());
  return failures == 0 ? 0 : 1;
}
