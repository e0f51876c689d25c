/*
 * Writes a list of entries, in the order given, as one gzip-compressed tar file. Names and link
 * targets are handed to libarchive as they are, so a test can ask for repeated names, climbing
 * paths and special files that an ordinary packing tool would not produce.
 */
#pragma once
// Tar.gz archives built at test time with libarchive's writer: plain shapes and hostile ones.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <string>
#include <vector>

namespace murvelle::managers::model::download::testing {

struct TarEntry {
  enum Kind { File, Folder, Symlink, Hardlink, Fifo, Device };
  TarEntry(Kind kind, std::string name, std::string data = {}) : kind(kind), name(std::move(name)), data(std::move(data)) {}
  Kind kind = File;
  std::string name;
  std::string data;  // File: content; Symlink, Hardlink: target
  // A fixed time, so that a test can check that unpacking restores it.
  long mtime = 1'600'000'000;
  // A File with this length written sparse: `data` at the start, a hole after it (pax).
  la_int64_t sparse_size = -1;
};

// A size of 10 GiB with the data X records the full length but stores a single byte.
inline TarEntry sparse_file(std::string name, std::string data, la_int64_t size) {
  TarEntry t(TarEntry::File, std::move(name), std::move(data));
  t.sparse_size = size;
  return t;
}

inline void write_tgz(const std::filesystem::path& path, const std::vector<TarEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  bool sparse = false;
  // The format applies to the whole archive and must be set before it is opened, so one sparse
  // entry switches all of them to pax.
  for (const auto& t : entries) sparse |= t.sparse_size >= 0;
  if (sparse)
    archive_write_set_format_pax(a);
  else
    archive_write_set_format_gnutar(a);
  archive_write_open_filename(a, path.c_str());
  for (const auto& t : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, t.name.c_str());
    archive_entry_set_mtime(e, t.mtime, 0);
    archive_entry_set_perm(e, 0644);
    switch (t.kind) {
      case TarEntry::File:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(t.data.size()));
        if (t.sparse_size >= 0) {
          // Replaces the size set just above: the header states the full length, and the sparse
          // map marks only the leading bytes as stored.
          archive_entry_set_size(e, t.sparse_size);
          archive_entry_sparse_add_entry(e, 0, static_cast<la_int64_t>(t.data.size()));
        }
        break;
      case TarEntry::Folder: archive_entry_set_filetype(e, AE_IFDIR); break;
      case TarEntry::Symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, t.data.c_str());
        break;
      case TarEntry::Hardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, t.data.c_str());
        break;
      case TarEntry::Fifo: archive_entry_set_filetype(e, AE_IFIFO); break;
      case TarEntry::Device:
        archive_entry_set_filetype(e, AE_IFCHR);
        archive_entry_set_rdev(e, makedev(1, 3));
        break;
    }
    archive_write_header(a, e);
    // For links the same field holds the target, which is already in the header, so only files get
    // a body.
    if (t.kind == TarEntry::File && !t.data.empty()) archive_write_data(a, t.data.data(), t.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace murvelle::managers::model::download::testing
