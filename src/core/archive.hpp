// Unpacking of release archives (gzip-compressed tar, zip) with libarchive,
// confined to the target folder.
#pragma once
#include <stdexcept>
#include <string>

namespace ov::archive {

enum class Kind { none, tar_gz, zip };

// By file name: ".tar.gz" / ".tgz", ".zip", anything else none.
Kind kind_of(const std::string &file_name);

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Checks every member first and refuses the whole archive (Error, nothing
// written) when one would land outside dest: an absolute name, a ".." part, a
// symbolic link that is absolute or leads out of dest, a hard link to such a
// name, a device, a FIFO or a socket. Then extracts every member below dest
// (created when missing) without owners, without set-id bits and without
// writing through links. Kind::none extracts nothing.
void extract(const std::string &archive_path, const std::string &dest, Kind kind);

}  // namespace ov::archive
