/*
 * Extracts tar.gz and zip archives by reading the file twice. The first read checks every member's
 * name, link target and type, and throws before anything exists on disk. The second read creates
 * the target folder and resolves it with realpath. It then re-checks each member, rewrites its
 * names to absolute paths below that folder and hands it to libarchive's disk writer with its
 * secure-extraction options. Errors carry the archive or member name and libarchive's message.
 */
#include "core/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "core/fs.hpp"

namespace ov::archive {
namespace {

struct ReadCloser {
    void operator()(struct archive *a) const { archive_read_free(a); }
};
struct WriteCloser {
    void operator()(struct archive *a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<struct archive, ReadCloser>;
using Writer = std::unique_ptr<struct archive, WriteCloser>;

std::string error_of(struct archive *a, const std::string &what) {
    const char *s = archive_error_string(a);
    return what + ": " + (s ? s : "unknown archive error");
}

Reader open_reader(const std::string &path, Kind kind) {
    Reader r(archive_read_new());
    if (kind == Kind::tar_gz) {
        archive_read_support_filter_gzip(r.get());
        archive_read_support_format_tar(r.get());
    } else {
        archive_read_support_format_zip(r.get());
    }
    // Read in 64 KiB blocks (1 << 16); an open failure throws here, named by the archive's base
    // name.
    if (archive_read_open_filename(r.get(), path.c_str(), 1 << 16) != ARCHIVE_OK)
        throw Error(error_of(r.get(), files::base_name(path)));
    return r;
}

// Keeps empty parts: "a//b/" gives "a", "", "b", "", and an empty string gives one empty part.
std::vector<std::string_view> split(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= s.size()) {
        std::size_t slash = s.find('/', start);
        if (slash == std::string_view::npos) slash = s.size();
        parts.push_back(s.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

// A member name: relative, without ".." parts. Returns the reason it is not.
const char *bad_name(std::string_view name) {
    if (name.empty()) return "empty name";
    if (name.front() == '/') return "absolute path";
    for (auto part : split(name))
        if (part == "..") return "path leaves the target folder";
    return nullptr;
}

// A link target seen from the member's folder: relative, with ".." parts only
// at its start and never more of them than the folder is deep, so it resolves
// inside the tree even through other such links.
const char *bad_link(std::string_view member, std::string_view target) {
    if (target.empty()) return "empty link target";
    if (target.front() == '/') return "link to an absolute path";
    // Starts at -1 because the last part is the member itself: for "a/b/link" the depth is 2, so
    // "../../x" passes but "../../../x" is refused.
    int depth = -1;  // folders above the member
    for (auto part : split(member))
        if (!part.empty() && part != ".") ++depth;
    bool descended = false;
    for (auto part : split(target)) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." after a named part, as in "x/../y", is refused even when it would stay
            // inside.
            if (descended || --depth < 0) return "link leads out of the target folder";
        } else {
            descended = true;
        }
    }
    return nullptr;
}

void check_member(struct archive_entry *e) {
    const char *raw = archive_entry_pathname(e);
    const std::string name = raw ? raw : "";
    auto refuse = [&](const char *why) {
        throw Error("refused archive member '" + name + "': " + why);
    };
    if (const char *why = bad_name(name)) refuse(why);
    // A hard link is checked by its target name only and returns before the type switch.
    if (const char *hard = archive_entry_hardlink(e)) {
        if (const char *why = bad_name(hard)) refuse(why);
        return;
    }
    switch (archive_entry_filetype(e)) {
        case AE_IFREG:
        case AE_IFDIR:
            return;
        case AE_IFLNK: {
            const char *target = archive_entry_symlink(e);
            if (const char *why = bad_link(name, target ? target : "")) refuse(why);
            return;
        }
        // refuse always throws, so none of these cases falls through into the next.
        case AE_IFCHR:
        case AE_IFBLK:
            refuse("device file");
        case AE_IFIFO:
            refuse("FIFO");
        case AE_IFSOCK:
            refuse("socket");
        default:
            refuse("unknown member type");
    }
}

// Resolves symbolic links in dest, so member paths are joined to the real folder; a failure throws
// with errno's message.
std::string real_dir(const std::string &dest) {
    char buf[PATH_MAX];
    if (!::realpath(dest.c_str(), buf))
        throw Error(dest + ": " + std::strerror(errno));
    return buf;
}

}  // namespace

// Suffixes are matched case-sensitively: "a.TGZ" gives none.
Kind kind_of(const std::string &file_name) {
    auto ends = [&](std::string_view suffix) {
        return file_name.size() >= suffix.size() &&
               file_name.compare(file_name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (ends(".tar.gz") || ends(".tgz")) return Kind::tar_gz;
    if (ends(".zip")) return Kind::zip;
    return Kind::none;
}

void extract(const std::string &archive_path, const std::string &dest, Kind kind) {
    if (kind == Kind::none) return;
    // Pass 1: every member is checked before anything is written.
    {
        Reader r = open_reader(archive_path, kind);
        struct archive_entry *e;
        int rc;
        // Headers read with a warning are still checked; only the end of the archive ends the loop
        // cleanly.
        while ((rc = archive_read_next_header(r.get(), &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN)
            check_member(e);
        // Any other result throws before the target folder is created.
        if (rc != ARCHIVE_EOF) throw Error(error_of(r.get(), files::base_name(archive_path)));
    }

    // make_dirs reports a failure as an errno value, which is turned into its message.
    if (int err = files::make_dirs(dest)) throw Error(dest + ": " + std::strerror(err));
    const std::string root = real_dir(dest);

    // Pass 2: extraction below the resolved folder.
    Reader r = open_reader(archive_path, kind);
    Writer w(archive_write_disk_new());
    archive_write_disk_set_options(w.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_UNLINK);
    struct archive_entry *e;
    int rc;
    while ((rc = archive_read_next_header(r.get(), &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
        // Checked again because this is a second read of the file, and the first pass's verdict is
        // not carried over.
        check_member(e);
        const std::string name = archive_entry_pathname(e);
        // Names become absolute below the resolved folder, so extraction does not depend on the
        // working directory; hard link targets are rewritten the same way.
        archive_entry_copy_pathname(e, files::join(root, name).c_str());
        if (const char *hard = archive_entry_hardlink(e))
            archive_entry_copy_hardlink(e, files::join(root, hard).c_str());
        // Masking with 07000 clears the set-user-ID, set-group-ID and sticky bits of every member.
        archive_entry_set_mode(e, archive_entry_mode(e) & ~static_cast<mode_t>(07000));
        // A result below ARCHIVE_WARN is a failure; warnings are accepted and extraction goes on.
        if (archive_write_header(w.get(), e) < ARCHIVE_WARN)
            throw Error(error_of(w.get(), name));
        // Only regular files carry data; other types are created by the header alone.
        if (archive_entry_filetype(e) == AE_IFREG) {
            const void *buf;
            size_t size;
            la_int64_t offset;
            int d;
            // Blocks are copied at their own offsets until the member's data ends.
            while ((d = archive_read_data_block(r.get(), &buf, &size, &offset)) == ARCHIVE_OK) {
                if (archive_write_data_block(w.get(), buf, size, offset) < ARCHIVE_WARN)
                    throw Error(error_of(w.get(), name));
            }
            // A read failure inside a member throws, naming that member.
            if (d != ARCHIVE_EOF) throw Error(error_of(r.get(), name));
        }
        if (archive_write_finish_entry(w.get()) < ARCHIVE_WARN) throw Error(error_of(w.get(), name));
    }
    if (rc != ARCHIVE_EOF) throw Error(error_of(r.get(), files::base_name(archive_path)));
    // Closing the writer can still fail, and that failure is reported against dest.
    if (archive_write_close(w.get()) < ARCHIVE_WARN) throw Error(error_of(w.get(), dest));
}

}  // namespace ov::archive
