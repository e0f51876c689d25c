#include "lib/portable.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <system_error>

#include "utils/text.hpp"

namespace murvelle::portable {
namespace fs = std::filesystem;
namespace {

std::once_flag g_once;
std::optional<fs::path> g_data_dir;  // written once, under g_once
std::atomic<bool> g_detected{false};  // release-published after g_data_dir is written

// An entry of any kind, dangling links included.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The whole file, or nothing when it cannot be read (missing, a folder, an I/O error).
std::optional<std::string> read_all(const fs::path& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::nullopt;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) text.append(buffer, n);
  if (std::ferror(file.get())) return std::nullopt;
  return text;
}

bool marker_has_magic(const fs::path& marker) {
  auto text = read_all(marker);
  return text && utils::is_valid_utf8(*text) && utils::trim_unicode(*text).starts_with(kMagic);
}

}  // namespace

std::optional<fs::path> detect_portable_mode(const fs::path& exe_dir, std::ostream& err) {
  const fs::path marker = exe_dir / "portable";
  const fs::path data = exe_dir / "Data";

  if (!marker_has_magic(marker)) {
    // Older releases wrote an empty marker; one with a Data folder beside it still
    // means portable, so it is upgraded in place.
    if (!entry_exists(marker) || !entry_exists(data)) return std::nullopt;
    err << "[portable] upgrading legacy empty marker to magic string\n";
    std::ofstream out(marker, std::ios::binary | std::ios::trunc);
    out.write(kMagic.data(), static_cast<std::streamsize>(kMagic.size()));
  }

  if (!entry_exists(data)) {
    std::error_code ec;
    fs::create_directories(data, ec);
    if (ec) return std::nullopt;
  }

  const fs::path hub = data / "huggingface";
  // setenv races with getenv on other threads; start-up calls this before it starts
  // any thread but the crash reporter's.
  ::setenv("HF_HOME", hub.c_str(), 1);

  err << "[portable] data dir: " << data.string() << "\n";
  err << "[portable] Hugging Face home: " << hub.string() << "\n";
  err.flush();
  return data;
}

void init_portable_mode() {
  std::call_once(g_once, [] {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path() && exe.parent_path() != exe)
      g_data_dir = detect_portable_mode(exe.parent_path(), std::cerr);
    g_detected.store(true, std::memory_order_release);
  });
}

std::optional<fs::path> portable_data_dir() {
  if (!g_detected.load(std::memory_order_acquire)) return std::nullopt;
  return g_data_dir;
}

}  // namespace murvelle::portable
